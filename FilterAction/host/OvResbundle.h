#pragma once
#include <string>

namespace KOLM {

// A resource bundle: the strings of one group in one locale.
class OvResbundle {
public:
    OvResbundle(const char* group, const char* locale);
    virtual ~OvResbundle();
    // True when the string exists.
    virtual bool getString(const char* key, std::string& out);

    // Where bundles are read from; set once by the host at start-up.
    static void setResourceDirectory(const std::string& dir);
    static const std::string& resourceDirectory();

private:
    std::string _group;
    std::string _locale;
};

// A bundle of the process's locale, cached by the common library.
class OvCachedResbundle {
public:
    explicit OvCachedResbundle(const char* group);
    virtual ~OvCachedResbundle();
    virtual bool getString(const char* key, std::string& out);

    // The locale used by cached bundles; set once by the host at start-up.
    static void setLocale(const std::string& locale);

private:
    std::string _group;
};

}  // namespace KOLM
