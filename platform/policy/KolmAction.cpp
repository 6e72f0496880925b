/*
 * Gives KolmAction its default behaviour and its display text for actions. The named-object
 * members do nothing, report no named objects, and accept any id text without producing ids.
 * getActionName maps each action type to a display name. CreateActionTokenString uses
 * getActionName to turn a host's list of action numbers into readable text.
 */
#include "KolmAction.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

KolmAction::~KolmAction() = default;

void KolmAction::fillInTokenMap(KOLM::TokenMap<ScanToken>&, const NamedObjMgrForScanner&) {}

bool KolmAction::hasNamedObjects() { return false; }

// The text is not parsed: ids is left as it is and success is reported.
bool KolmAction::getNamedObjectIds(const char*, int, std::vector<unsigned>&) { return true; }

bool KolmAction::getNamedObjectIds(const std::string& text, std::vector<unsigned>& ids) {
    return getNamedObjectIds(text.c_str(), static_cast<int>(text.size()), ids);
}

const char* KolmAction::getActionName(ActionType type) {
    switch (type) {
        case ACTION_ARCHIVE: return "Archive";
        case ACTION_DELETE: return "Delete";
        case ACTION_QUARANTINE: return "Quarantine";
        case ACTION_READDRESS: return "Readdress";
        case ACTION_DELETE_ATTACHMENT: return "Delete Attachment";
        case ACTION_VIRUS_CLEAN: return "Virus Clean";
        case ACTION_TAG_SUBJECT: return "Tag Subject";
        case ACTION_STAMP: return "Stamp";
        case ACTION_BCC: return "Bcc";
        case ACTION_NOTIFY: return "Notify";
        case ACTION_HANDOFF: return "Handoff";
        case ACTION_POSTPONE: return "Postpone";
        case ACTION_LUREWATCHER: return "Lurewatcher";
    }
    // Any value outside the listed cases, such as a number cast from host text, falls through to
    // "Unknown".
    return "Unknown";
}

// The host writes the actions a rule took as type numbers separated by "," or ";".
// Numbers become display names; anything else is shown as written.
bool KolmAction::CreateActionTokenString(const char* token, std::string& out) {
    out.clear();
    if (token == nullptr) return false;
    const char* p = token;
    while (*p != '\0') {
        const char* end = p;
        while (*end != '\0' && *end != ',' && *end != ';') ++end;
        const char* b = p;
        const char* e = end;
        while (b < e && std::isspace(static_cast<unsigned char>(*b))) ++b;
        while (e > b && std::isspace(static_cast<unsigned char>(e[-1]))) --e;
        if (b < e) {
            std::string item(b, e);
            // At most 9 digits keeps strtoul well inside 32 bits; a longer run of digits is shown
            // as written.
            bool numeric = item.size() <= 9;
            for (char c : item) numeric = numeric && std::isdigit(static_cast<unsigned char>(c));
            if (!out.empty()) out += ", ";
            if (numeric) {
                out += getActionName(static_cast<ActionType>(std::strtoul(item.c_str(), nullptr, 10)));
            } else {
                out += item;
            }
        }
        // Steps over the separator. Empty or blank items, as in "a;;b" or "a, ,b", add nothing, so
        // both give "a, b".
        p = (*end == '\0') ? end : end + 1;
    }
    return true;
}
