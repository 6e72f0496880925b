/*
 * At start-up, this reads whether a handoff strips the leading Message-ID. A read that does not
 * return 0 keeps the earlier value, which is false at first.
 */
#include "ActHandoff.h"

namespace {
bool g_removeKolmMsgId = false;
}

bool ActHandoff::init(KOLM::GlobalSetting& settings, KOLM::LogMsg&) {
    int value = 0;
    if (settings.getInt("RemoveKolmMsgID", &value, "MessageModule", 0) == 0) g_removeKolmMsgId = value != 0;
    return true;
}

bool ActHandoff::removeKolmMsgId() { return g_removeKolmMsgId; }
