// Writes a subject-tag setting string through the installed library and reads it back.
#include <cstdio>
#include <string>

#include "uiTagSubject.h"

int main() {
    uiTagSubject writer;
    if (writer.setTagSubjectAction(true, "[SPAM]") != 0) return 1;
    std::string setting = writer.serialize();
    uiTagSubject reader;
    if (!reader.construct(setting.c_str(), static_cast<unsigned>(setting.size()))) return 1;
    bool tagSigned = false;
    std::string tag;
    if (reader.getTagSubjectAction(tagSigned, tag) != 0 || !tagSigned || tag != "[SPAM]") return 1;
    std::printf("consumer: %s\n", setting.c_str());
    return 0;
}
