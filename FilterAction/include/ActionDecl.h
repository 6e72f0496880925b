/*
 * Two macros give each action class its takeAction override and, for actions without named
 * objects, fixed answers. The second one's using declaration keeps KolmAction's other
 * getNamedObjectIds overloads visible beside the override, which would otherwise hide them.
 */
#pragma once
// Declaration helpers shared by the action headers.
#include <string>
#include <vector>

#include "GlobalSetting.h"
#include "KolmAction.h"
#include "LogMsg.h"
#include "NamedObjMgrForScanner.h"
#include "OvGwAdapter.h"
#include "TokenMap.h"

// Only a forward declaration: the macro's signature takes the message by pointer.
class OvMsgMailMessage;

// Ends in override without a semicolon, so a class writes "KOLM_TAKE_ACTION_DECL;" and must still
// define takeAction in its own source.
#define KOLM_TAKE_ACTION_DECL                                                                             \
    bool takeAction(OvMsgMailMessage* msg, const OvMsgMailMessage* original, bool& msgConsumed,          \
                    KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& adapter,                              \
                    const NamedObjMgrForScanner& namedObjects) override

// The answers of every action without named objects.
#define KOLM_NO_NAMED_OBJECTS                                                                             \
    bool hasNamedObjects() override { return false; }                                                    \
    using KolmAction::getNamedObjectIds;                                                                  \
    bool getNamedObjectIds(const char*, int, std::vector<unsigned>&) override { return true; }
