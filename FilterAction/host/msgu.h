#pragma once
#include <list>
#include <string>

class OvMsgEntity;
class OvMsgMailMessage;

// Message utilities of the common library.
class msgu {
public:
    static OvMsgEntity* getRootEntity(OvMsgMailMessage* msg);
    static const char* getHeader(OvMsgEntity* entity, const char* name, std::string& buffer);
    static bool setHeader(OvMsgEntity* entity, const char* name, const char* value, const char* charset);
    // Replaces (append false) or extends the envelope recipients with a ";"-separated list.
    // Empty entries and entries holding CR, LF or NUL are refused.
    static bool setRcpt(OvMsgMailMessage* msg, const char* list, bool append);
    static const char* getCharset(OvMsgMailMessage* msg);
    static void getHeaders(OvMsgMailMessage* msg, std::string& out);
    static bool getSubject(OvMsgMailMessage* msg, const char* localCharset, const char* mailCharset,
                           std::string& out);
    static const char* getXMailId(OvMsgMailMessage* msg);
    // Result released with OvMsg_FreeHeaderValue.
    static const char* genRfc2047(const char* text, const char* charset, int& error);
    static bool conv(const char* text, const char* from, const char* to, std::string& out, int& error,
                     bool substitute);
    // Result is `buffer`, `text` itself, or memory to release with free().
    static const char* conv(const char* text, const char* from, const char* to, char* buffer,
                            unsigned long& length, int& error, bool substitute);
    static bool findContentType(OvMsgMailMessage* msg, const char* contentType, std::list<OvMsgEntity*>& out,
                                bool subtypeOnly);
    static bool existEntity(OvMsgMailMessage* msg, OvMsgEntity* entity);
    static bool isBody(OvMsgMailMessage* msg, OvMsgEntity* entity);
    static bool removeEntityAndDummyParent(OvMsgEntity* entity, const char* reserved);
};

class OVMSGERR {
public:
    static const char* I2A(int code);
};

int platform_icasencmp(const char* a, const char* b, unsigned n);
