/*
 * Reads two switches from the MessageModule settings at init into file-level flags that the
 * subject tagger queries; each flag changes only when getInt returns zero, otherwise it keeps its
 * current value.
 */
#include "ActTagSubject.h"

namespace {
bool g_tagNotEncoding = false;
bool g_tagDirectly = false;
}  // namespace

bool ActTagSubject::init(KOLM::GlobalSetting& settings, KOLM::LogMsg&) {
    int value = 0;
    if (settings.getInt("TagNotEncoding", &value, "MessageModule", 0) == 0) g_tagNotEncoding = value != 0;
    if (settings.getInt("TagDirectly", &value, "MessageModule", 0) == 0) g_tagDirectly = value != 0;
    return true;
}

bool ActTagSubject::tagNotEncoding() { return g_tagNotEncoding; }
bool ActTagSubject::tagDirectly() { return g_tagDirectly; }
