/*
 * Runs the `setting` command: CLI11 parses one of two subcommands, the action type is resolved,
 * and `gw::makeSettingTwin` builds an action object for it. Decode hands the string to the
 * object's `construct` and prints what it loaded as JSON. Encode checks that each given flag
 * belongs to the type, sets those fields on the object and prints `serialize()`. Both subcommands
 * write into the same `typeText`, and `require_subcommand(1)` means only one fills it.
 */
#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "ActDeleteAttachment.h"
#include "ActionFactory.h"
#include "Blob.h"
#include "Commands.h"
#include "ExitStatus.h"
#include "ParseArguments.h"
#include "KolmActionN.h"
#include "uiHandoff.h"
#include "uiPostpone.h"
#include "uiReaddress.h"
#include "uiTagSubject.h"

// `filteraction setting decode TYPE SETTING` prints the fields a setting string holds, as JSON;
// `filteraction setting encode TYPE [field flags]` writes the setting string for the fields.
// Both go through the same classes the gateway's admin side uses, so what encode writes is what
// a rule action loads.
namespace {

using Type = KolmAction::ActionType;

// Forwards to the shared usage-error helper with "setting" as the command name, so every message
// names this command.
int usageError(const std::string& reason) { return ::usageError("setting", reason); }

// These four types carry only a list of named-object ids, so they take `--ids` alone, and
// `rejectionReason` explains their format without parsing a blob.
bool isNamedObjectType(Type type) {
    return type == KolmAction::ACTION_ARCHIVE || type == KolmAction::ACTION_QUARANTINE ||
           type == KolmAction::ACTION_STAMP || type == KolmAction::ACTION_NOTIFY;
}

// The encode flags that carry a field of each type.
std::set<std::string> fieldFlagsOf(Type type) {
    // Named-object types are caught before the switch; any other type falls to the empty set, so
    // every encode flag given for it is refused.
    if (isNamedObjectType(type)) return {"--ids"};
    switch (type) {
        case KolmAction::ACTION_HANDOFF: return {"--ip", "--port"};
        case KolmAction::ACTION_POSTPONE: return {"--hour", "--min"};
        case KolmAction::ACTION_READDRESS:
        case KolmAction::ACTION_BCC: return {"--rcpt"};
        case KolmAction::ACTION_TAG_SUBJECT: return {"--flag", "--tag"};
        case KolmAction::ACTION_DELETE_ATTACHMENT: return {"--all-delete"};
        default: return {};
    }
}

// A plain unsigned decimal that fits 32 bits.
bool parseUnsigned(const std::string& text, unsigned& value) {
    // The 10-digit cap keeps `stoull` from throwing out_of_range, and the digits-only test rules
    // out signs and blanks; "4294967296" passes both checks and is refused by the range test
    // below.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long long v = std::stoull(text);
    if (v > 4294967295ull) return false;
    value = static_cast<unsigned>(v);
    return true;
}

// Appends the ids of a comma-separated list to `ids`. An empty item, as in "5,,12", "5," or "",
// fails because `parseUnsigned` refuses empty text. Trace of "5,12": the first comma is at 1, so
// the first item is "5"; the second is "12" with no comma after it, giving {5,12}.
bool parseIds(const std::string& text, std::vector<unsigned>& ids) {
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        unsigned id = 0;
        if (!parseUnsigned(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start), id)) {
            return false;
        }
        ids.push_back(id);
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

// Why a twin refused a setting string, as far as the family's format tells.
std::string rejectionReason(Type type, const std::string& setting) {
    const std::string name = gw::actionTypeName(type);
    if (isNamedObjectType(type)) {
        return name + " needs an id list: the count and at least one id, joined by '-' (e.g. 2-5-12)";
    }
    if (type == KolmAction::ACTION_TAG_SUBJECT) {
        return name + " needs the flag character (T or F) followed by at least one character of tag text";
    }
    Blob::Fields fields;
    const char* cursor = setting.c_str();
    if (!Blob::readBlob(cursor, fields)) return name + " setting is not a field blob (e.g. blob1;key=value)";
    std::string missing;
    for (const std::string& flag : fieldFlagsOf(type)) {
        // The blob key is the flag without its leading "--": "--port" gives "port".
        std::string key = flag.substr(2);
        if (fields.count(key) == 0) missing += (missing.empty() ? "" : ", ") + key;
    }
    if (!missing.empty()) return name + " setting lacks the field(s): " + missing;
    // Reached when the blob parses and every expected key is present, so a value of the wrong kind
    // is the remaining explanation.
    return name + " setting holds a field of the wrong kind (a number is expected for port, hour and min)";
}

// The first `dynamic_cast` that succeeds picks the fields; an object of none of these classes
// prints as "{}". The JSON key is "all_delete", while the flag is spelled `--all-delete`.
nlohmann::json fieldsOf(KolmAction& twin) {
    nlohmann::json fields = nlohmann::json::object();
    if (auto* named = dynamic_cast<KolmActionN*>(&twin)) {
        fields["ids"] = named->namedObjectIds();
    } else if (auto* handoff = dynamic_cast<uiHandoff*>(&twin)) {
        fields["ip"] = handoff->getIp();
        fields["port"] = handoff->getPort();
    } else if (auto* postpone = dynamic_cast<uiPostpone*>(&twin)) {
        fields["hour"] = postpone->hour();
        fields["min"] = postpone->minute();
    } else if (auto* readdress = dynamic_cast<uiReaddress*>(&twin)) {
        fields["rcpt"] = readdress->getRcpt();
    } else if (auto* tag = dynamic_cast<uiTagSubject*>(&twin)) {
        bool flag = false;
        std::string text;
        tag->getTagSubjectAction(flag, text);
        fields["flag"] = flag;
        fields["tag"] = text;
    } else if (auto* deleteAttachment = dynamic_cast<ActDeleteAttachment*>(&twin)) {
        fields["all_delete"] = deleteAttachment->allDelete();
    }
    return fields;
}

// Holds the raw text of each encode option as CLI11 bound it; numbers are parsed in `applyFields`,
// so only flags that were given get validated.
struct EncodeFlags {
    std::string ids, ip, port, hour, min, rcpt, flag, tag;
    bool allDelete = false;
};

// Sets the given fields on the twin; false with a reason for a value that is not valid.
bool applyFields(const EncodeFlags& f, const std::set<std::string>& given, KolmAction& twin, std::string& error) {
    if (auto* named = dynamic_cast<KolmActionN*>(&twin)) {
        std::vector<unsigned> ids;
        // `runSettingCommand` has already required `--ids` for these types, so an empty `f.ids`
        // does not reach this check.
        if (!parseIds(f.ids, ids)) {
            error = "--ids wants decimal ids separated by ',' (e.g. 5,12)";
            return false;
        }
        named->setNamedObjectIds(ids);
    } else if (auto* handoff = dynamic_cast<uiHandoff*>(&twin)) {
        unsigned port = 0;
        if (given.count("--port") && !parseUnsigned(f.port, port)) {
            error = "--port wants a number from 0 to 4294967295";
            return false;
        }
        handoff->setIp(f.ip.c_str());
        handoff->setPort(port);
    } else if (auto* postpone = dynamic_cast<uiPostpone*>(&twin)) {
        unsigned hour = 0, minute = 0;
        if ((given.count("--hour") && !parseUnsigned(f.hour, hour)) ||
            (given.count("--min") && !parseUnsigned(f.min, minute))) {
            error = "--hour and --min want numbers";
            return false;
        }
        postpone->setTime(hour, minute);
    } else if (auto* readdress = dynamic_cast<uiReaddress*>(&twin)) {
        readdress->setRcpt(f.rcpt.c_str());
    } else if (auto* tag = dynamic_cast<uiTagSubject*>(&twin)) {
        if (given.count("--flag") && f.flag != "T" && f.flag != "F") {
            error = "--flag wants T or F";
            return false;
        }
        // An absent `--flag` leaves `f.flag` empty, which counts as F.
        tag->setTagSubjectAction(f.flag == "T", f.tag.c_str());
    } else if (auto* deleteAttachment = dynamic_cast<ActDeleteAttachment*>(&twin)) {
        deleteAttachment->setAllDelete(f.allDelete);
    }
    return true;
}

}  // namespace

int runSettingCommand(int argc, char** argv) {
    CLI::App app{"Decode or encode the setting string of a rule action", "filteraction setting"};
    // Exactly one of decode or encode must be given.
    app.require_subcommand(1);

    std::string typeText, setting;
    CLI::App* decode = app.add_subcommand("decode", "print the fields of a setting string as JSON");
    decode->add_option("TYPE", typeText, "action name or type number")->required();
    decode->add_option("SETTING", setting, "the setting string")->required();

    EncodeFlags f;
    CLI::App* encode = app.add_subcommand("encode", "write the setting string for the given fields");
    encode->add_option("TYPE", typeText, "action name or type number")->required();
    // Each flag name is paired with its option so that, after parsing, `count()` can tell which
    // flags were actually given.
    std::vector<std::pair<std::string, CLI::Option*>> flagOptions = {
        {"--ids", encode->add_option("--ids", f.ids, "named-object ids, e.g. 5,12 (archive, quarantine, stamp, notify)")},
        {"--ip", encode->add_option("--ip", f.ip, "destination address (handoff)")},
        {"--port", encode->add_option("--port", f.port, "destination port (handoff)")},
        {"--hour", encode->add_option("--hour", f.hour, "hour (postpone)")},
        {"--min", encode->add_option("--min", f.min, "minute (postpone)")},
        {"--rcpt", encode->add_option("--rcpt", f.rcpt, "recipients separated by ';' (readdress, bcc)")},
        {"--flag", encode->add_option("--flag", f.flag, "T or F: whether signed and encrypted messages are tagged too; others are tagged either way (tagsubject)")},
        {"--tag", encode->add_option("--tag", f.tag, "tag text (tagsubject)")},
        {"--all-delete", encode->add_flag("--all-delete", f.allDelete, "delete every attachment (deleteattachment)")},
    };

    int status = 0;
    // When `parseArguments` returns false, it has handled the run itself, as for help or a parse
    // error, and has set `status`.
    if (!parseArguments(app, argc, argv, "setting", status)) return status;

    Type type{};
    if (!gw::parseActionType(typeText, type)) return usageError("unknown action type '" + typeText + "'");
    std::unique_ptr<KolmAction> twin = gw::makeSettingTwin(type);
    // A recognised type can still have no twin, which is why this check comes after the name
    // lookup.
    if (!twin) return usageError("no setting string for action type '" + typeText + "'");

    if (decode->parsed()) {
        // The length is passed explicitly, so `construct` is given the whole string's size.
        if (!twin->construct(setting.c_str(), static_cast<unsigned>(setting.size()))) {
            std::fprintf(stderr, "filteraction setting: %s\n", rejectionReason(type, setting).c_str());
            return 1;
        }
        const std::string out =
            fieldsOf(*twin).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        std::printf("%s\n", out.c_str());
        // A failed flush, as on a closed pipe or a full disk, exits with 1 so the caller knows the
        // output was lost.
        return std::fflush(stdout) == 0 ? 0 : 1;
    }

    std::set<std::string> given;
    for (const auto& option : flagOptions) {
        if (option.second->count() > 0) given.insert(option.first);
    }
    const std::set<std::string> allowed = fieldFlagsOf(type);
    for (const std::string& flag : given) {
        if (allowed.count(flag) == 0) {
            return usageError(flag + " does not apply to " + gw::actionTypeName(type));
        }
    }
    // An empty id list would be written as "0-0", which no action loads.
    if (isNamedObjectType(type) && given.count("--ids") == 0) {
        return usageError(std::string(gw::actionTypeName(type)) + " needs --ids");
    }
    std::string error;
    if (!applyFields(f, given, *twin, error)) return usageError(error);
    // The printed string is whatever the object's `serialize` writes for the fields just set.
    std::printf("%s\n", twin->serialize().c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}
