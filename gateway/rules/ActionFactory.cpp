/*
 * Turns the command line's action names and decimal type numbers into action types, and builds the
 * objects for a type. One table, kTypes, serves both parseActionType and actionTypeName, so a name
 * and its type always convert both ways alike. makeAction and makeSettingTwin each switch over the
 * same thirteen types: one builds the message-side action, the other the admin-side object for the
 * type's setting.
 */
#include "ActionFactory.h"

#include <cstdlib>

#include "ActArchive.h"
#include "ActBcc.h"
#include "ActDelete.h"
#include "ActDeleteAttachment.h"
#include "ActHandoff.h"
#include "ActLurewatcher.h"
#include "ActNotify.h"
#include "ActPostpone.h"
#include "ActQuarantine.h"
#include "ActReaddress.h"
#include "ActStamp.h"
#include "ActTagSubject.h"
#include "ActVirusClean.h"
#include "KolmActionN.h"
#include "uiBcc.h"
#include "uiDelete.h"
#include "uiHandoff.h"
#include "uiLurewatcher.h"
#include "uiPostpone.h"
#include "uiReaddress.h"
#include "uiTagSubject.h"
#include "uiVirusClean.h"

namespace gw {
namespace {

// One row of kTypes: the exact, lower-case command-line name and the type it stands for.
struct NamedType {
    const char* name;
    KolmAction::ActionType type;
};

// A type added here also needs a case in both factory switches; otherwise it parses, but the
// factories return nullptr for it.
const NamedType kTypes[] = {
    {"archive", KolmAction::ACTION_ARCHIVE},
    {"delete", KolmAction::ACTION_DELETE},
    {"quarantine", KolmAction::ACTION_QUARANTINE},
    {"readdress", KolmAction::ACTION_READDRESS},
    {"deleteattachment", KolmAction::ACTION_DELETE_ATTACHMENT},
    {"virusclean", KolmAction::ACTION_VIRUS_CLEAN},
    {"tagsubject", KolmAction::ACTION_TAG_SUBJECT},
    {"stamp", KolmAction::ACTION_STAMP},
    {"bcc", KolmAction::ACTION_BCC},
    {"notify", KolmAction::ACTION_NOTIFY},
    {"handoff", KolmAction::ACTION_HANDOFF},
    {"postpone", KolmAction::ACTION_POSTPONE},
    {"lurewatcher", KolmAction::ACTION_LUREWATCHER},
};

}  // namespace

bool parseActionType(const std::string& text, KolmAction::ActionType& type) {
    for (const auto& t : kTypes) {
        // Names match exactly and case-sensitively: "Delete" fails here and, not being digits,
        // fails below too.
        if (text == t.name) {
            type = t.type;
            return true;
        }
    }
    // Only one to three decimal digits count as a number, so strtoul cannot overflow. For example,
    // "7" and "007" pass; "0007" fails the length check; "-1" and "+7" fail the digit check.
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long n = std::strtoul(text.c_str(), nullptr, 10);
    for (const auto& t : kTypes) {
        // A number is accepted only when it equals a listed type's value; any other number returns
        // false, and `type` is left untouched.
        if (static_cast<unsigned long>(t.type) == n) {
            type = t.type;
            return true;
        }
    }
    return false;
}

const char* actionTypeName(KolmAction::ActionType type) {
    for (const auto& t : kTypes) {
        if (t.type == type) return t.name;
    }
    // Reached only for a value that names no row of kTypes.
    return "unknown";
}

std::unique_ptr<KolmAction> makeAction(KolmAction::ActionType type) {
    // Each action comes back default-constructed; the caller owns it.
    switch (type) {
        case KolmAction::ACTION_ARCHIVE: return std::make_unique<ActArchive>();
        case KolmAction::ACTION_DELETE: return std::make_unique<ActDelete>();
        case KolmAction::ACTION_QUARANTINE: return std::make_unique<ActQuarantine>();
        case KolmAction::ACTION_READDRESS: return std::make_unique<ActReaddress>();
        case KolmAction::ACTION_DELETE_ATTACHMENT: return std::make_unique<ActDeleteAttachment>();
        case KolmAction::ACTION_VIRUS_CLEAN: return std::make_unique<ActVirusClean>();
        case KolmAction::ACTION_TAG_SUBJECT: return std::make_unique<ActTagSubject>();
        case KolmAction::ACTION_STAMP: return std::make_unique<ActStamp>();
        case KolmAction::ACTION_BCC: return std::make_unique<ActBcc>();
        case KolmAction::ACTION_NOTIFY: return std::make_unique<ActNotify>();
        case KolmAction::ACTION_HANDOFF: return std::make_unique<ActHandoff>();
        case KolmAction::ACTION_POSTPONE: return std::make_unique<ActPostpone>();
        case KolmAction::ACTION_LUREWATCHER: return std::make_unique<ActLurewatcher>();
    }
    // Reached only for a type value that no case names, such as a number cast into the enum.
    return nullptr;
}

std::unique_ptr<KolmAction> makeSettingTwin(KolmAction::ActionType type) {
    switch (type) {
        case KolmAction::ACTION_ARCHIVE:
        case KolmAction::ACTION_QUARANTINE:
        case KolmAction::ACTION_STAMP:
        // These four share KolmActionN, built with the type itself.
        case KolmAction::ACTION_NOTIFY: return std::make_unique<KolmActionN>(type, false);
        case KolmAction::ACTION_DELETE: return std::make_unique<uiDelete>();
        case KolmAction::ACTION_READDRESS: return std::make_unique<uiReaddress>();
        // Delete-attachment has no separate twin, so the message-side action itself carries its
        // setting.
        case KolmAction::ACTION_DELETE_ATTACHMENT: return std::make_unique<ActDeleteAttachment>();
        case KolmAction::ACTION_VIRUS_CLEAN: return std::make_unique<uiVirusClean>();
        case KolmAction::ACTION_TAG_SUBJECT: return std::make_unique<uiTagSubject>();
        case KolmAction::ACTION_BCC: return std::make_unique<uiBcc>();
        case KolmAction::ACTION_HANDOFF: return std::make_unique<uiHandoff>();
        case KolmAction::ACTION_POSTPONE: return std::make_unique<uiPostpone>();
        case KolmAction::ACTION_LUREWATCHER: return std::make_unique<uiLurewatcher>();
    }
    return nullptr;
}

}  // namespace gw
