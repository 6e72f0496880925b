// filteraction admin: the named objects of the store and the id lists of actions.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "AdminFields.h"
#include "Commands.h"
#include "ExitStatus.h"
#include "GatewaySettings.h"
#include "InstalledLayout.h"
#include "ParseArguments.h"
#include "KolmActionN.h"
#include "NameObjectAccess.h"
#include "NamedObjectLoader.h"
#include "NamedObjectTable.h"
#include "RdbmsInterface.h"
#include "StoreLocation.h"

namespace {

using admincli::FieldFlags;

const char kDefaultStore[] = "var/filteraction.db";

struct Options {
    std::string store = kDefaultStore;
    // Kept as text until parsing is done, so that a value such as "x" or "-1" becomes a usage
    // error at startup rather than a CLI11 conversion failure; storeKey receives the number.
    std::string key = "0";
    bool json = false;
    unsigned storeKey = 0;
};

// A failure of bad usage or unreadable input (exit status 2).
int usageError(const std::string& reason) { return ::usageError("admin", reason); }

// Maps each store code to the sentence printed after "error CODE:"; a code outside these cases,
// such as one the store adds later, prints "unknown error" instead of nothing.
const char* describe(KolmErrC code) {
    switch (code) {
        case KOLM_OK: return "success";
        case KOLM_ERR_MISSING_ARGUMENT: return "a required argument is missing or empty";
        case KOLM_ERR_RESERVED_NAME: return "names beginning with \"OPP:\" are reserved";
        case KOLM_ERR_STORE_ADD: return "the store refused to add the record";
        case KOLM_ERR_STORE_MODIFY: return "the store refused to change the record";
        case KOLM_ERR_STORE_NO_RECORD: return "no such record";
        case KOLM_ERR_STORE_LIST: return "the store failed to list the records";
        case KOLM_ERR_STORE_READ: return "the store failed to read the record";
        case KOLM_ERR_STORE_REMOVE: return "the store failed to remove the record";
    }
    return "unknown error";
}

// Exit status of a store code: 0 for success, else 1 with "error CODE: reason" on stderr.
int finish(KolmErrC code) {
    if (code == KOLM_OK) return 0;
    // A detail the store has recorded for the failure, such as the note findRecord leaves for an
    // unknown id, is appended in parentheses; with none the message is the bare description.
    const std::string& detail = KOLM::RdbmsInterface::lastFailure();
    if (detail.empty())
        std::fprintf(stderr, "error %u: %s\n", static_cast<unsigned>(code), describe(code));
    else
        std::fprintf(stderr, "error %u: %s (%s)\n", static_cast<unsigned>(code), describe(code), detail.c_str());
    return 1;
}

// fwrite writes the string's exact bytes and length, so names or contents holding '%' or an
// embedded NUL are printed whole, which printf-style output would not do.
void writeOut(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Names and texts may hold bytes that are not UTF-8: JSON shows them as U+FFFD.
void writeJson(const nlohmann::json& j) {
    // Indent -1 gives one compact line; with the replace handler, bytes that are not valid UTF-8
    // become U+FFFD instead of making dump throw, and ensure_ascii false keeps other non-ASCII
    // text as UTF-8.
    writeOut(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

// The kind and store key of a stored record; a store code when it cannot be found.
KolmErrC findRecord(unsigned id, NaObjType& kind, unsigned& storeKey) {
    KOLM::RdbmsInterface db;
    unsigned stored = 0;
    // `stored` receives the raw kind number and `storeKey` the record's key; `kind` is written
    // only on success.
    KOLM::Lookup found = KOLM::getNamedObjectKind(db, id, stored, storeKey);
    if (found == KOLM::Lookup::Failed) return KOLM_ERR_STORE_READ;
    if (found == KOLM::Lookup::Missing) {
        db.noteFailure("no record with id " + std::to_string(id));
        return KOLM_ERR_STORE_NO_RECORD;
    }
    // The range is checked before the cast, so `kind` never holds a number that is not a known
    // kind, and a damaged row is reported as a read failure rather than passed on.
    if (stored < NAOBJ_NOTIFY || stored > NAOBJ_ARCHIVE) {
        db.noteFailure("record " + std::to_string(id) + " has the unknown kind " + std::to_string(stored));
        return KOLM_ERR_STORE_READ;
    }
    kind = static_cast<NaObjType>(stored);
    return KOLM_OK;
}

// The content text of --content, taken whole into `content`: it excludes the field flags, must
// load as a record of the kind, and its name must agree with --name when both are given.
int takeRawContent(NaObjType kind, const std::string& raw, const FieldFlags& fields, bool nameGiven,
                   std::string& name, std::string& content) {
    // The field flags are refused before anything is loaded, so mixing them with --content fails
    // the same way whether or not the text is valid.
    if (fields.anyGiven()) return usageError("--content excludes the field flags");
    std::unique_ptr<KolmNamedObj> record = gw::makeNamedObject(kind);
    // Loading the text into a fresh record of the requested kind is only a check; the record
    // itself is then used just to read its name.
    if (!record->construct(raw.c_str(), static_cast<unsigned>(raw.size())))
        return usageError(std::string("--content does not load as a ") + KOLM::namedObjectKindName(kind) +
                          " record");
    const std::string& inner = admincli::recordName(*record);
    if (nameGiven && inner != name)
        return usageError("--name differs from the name in --content ('" + inner + "')");
    // The name stored beside the content is always the one inside it, so the store's name column
    // and the record cannot disagree.
    name = inner;
    // The raw text is kept as given rather than re-serialised from the loaded record, so the store
    // receives it byte for byte.
    content = raw;
    return 0;
}

int runAdd(const Options& o, const std::string& kindText, bool nameGiven, std::string name, bool contentGiven,
           const std::string& rawContent, const FieldFlags& fields) {
    NaObjType kind;
    if (!admincli::parseKind(kindText, kind)) return usageError("unknown kind '" + kindText + "'");
    std::string content;
    if (contentGiven) {
        if (int rc = takeRawContent(kind, rawContent, fields, nameGiven, name, content)) return rc;
    } else {
        // Without --content, a name is the only thing add cannot default.
        if (!nameGiven) return usageError("add needs --name (or a whole record with --content)");
        std::unique_ptr<KolmNamedObj> record = gw::makeNamedObject(kind);
        // Defaults are set first, then the name, then the given fields, so any field flag
        // overrides a default.
        admincli::setCommandLineDefaults(*record);
        admincli::recordName(*record) = name;
        std::string error;
        if (!admincli::applyFields(fields, *record, error)) return usageError(error);
        content = record->serialize();
    }
    unsigned id = 0;
    // On success `id` holds the id the store assigned, which is the command's only output.
    KolmErrC code = NameObjectAccess(kind).add(o.storeKey, name.c_str(), content.c_str(), id);
    if (code != KOLM_OK) return finish(code);
    if (o.json)
        writeJson({{"id", id}});
    else
        writeOut(std::to_string(id) + "\n");
    return 0;
}

int runUpdate(const Options& o, unsigned id, bool nameGiven, std::string name, bool contentGiven,
              const std::string& rawContent, const FieldFlags& fields) {
    NaObjType kind;
    unsigned storedKey = 0;
    // A missing record is the change that the store refuses.
    if (KolmErrC code = findRecord(id, kind, storedKey))
        return finish(code == KOLM_ERR_STORE_NO_RECORD ? KOLM_ERR_STORE_MODIFY : code);
    std::string content;
    if (contentGiven) {
        if (int rc = takeRawContent(kind, rawContent, fields, nameGiven, name, content)) return rc;
    } else {
        std::string storedName;
        std::string storedContent;
        NameObjectAccess access(kind);
        // Without --content, the stored record is the starting point: fields that were not given
        // keep their stored values.
        if (KolmErrC code = access.get(id, storedName, storedContent)) return finish(code);
        std::unique_ptr<KolmNamedObj> record = gw::makeNamedObject(kind);
        // A stored text that no longer loads cannot be edited field by field; only a whole
        // replacement with --content gets past this.
        if (!record->construct(storedContent.c_str(), static_cast<unsigned>(storedContent.size())))
            return usageError("record " + std::to_string(id) + " does not load as a " +
                              KOLM::namedObjectKindName(kind) + " record; replace it whole with --content");
        if (nameGiven)
            admincli::recordName(*record) = name;
        else
            name = storedName;
        std::string error;
        if (!admincli::applyFields(fields, *record, error)) return usageError(error);
        content = record->serialize();
    }
    KolmErrC code = NameObjectAccess(kind).update(o.storeKey, id, name.c_str(), content.c_str());
    if (code != KOLM_OK) return finish(code);
    // In text mode a successful update prints nothing, and the exit status 0 is the only sign.
    if (o.json) writeJson({{"id", id}, {"updated", true}});
    return 0;
}

int runList(const Options& o, const std::string& kindText) {
    NaObjType kind;
    if (!admincli::parseKind(kindText, kind)) return usageError("unknown kind '" + kindText + "'");
    std::vector<NameObjectSummary> rows;
    // Only records under the given store key are listed.
    KolmErrC code = NameObjectAccess(kind).getList(o.storeKey, rows);
    if (code != KOLM_OK) return finish(code);
    if (o.json) {
        nlohmann::json list = nlohmann::json::array();
        for (const NameObjectSummary& r : rows)
            list.push_back({{"id", r.id}, {"name", r.name}, {"changed", r.storeFlag1}, {"flag2", r.storeFlag2}});
        writeJson(list);
    } else {
        for (const NameObjectSummary& r : rows) writeOut(std::to_string(r.id) + "\t" + r.name + "\n");
    }
    return 0;
}

int runGet(const Options& o, unsigned id) {
    NaObjType kind;
    unsigned storedKey = 0;
    if (KolmErrC code = findRecord(id, kind, storedKey))
        return finish(code == KOLM_ERR_STORE_NO_RECORD ? KOLM_ERR_STORE_READ : code);
    std::string name;
    std::string content;
    if (KolmErrC code = NameObjectAccess(kind).get(id, name, content)) return finish(code);
    std::unique_ptr<KolmNamedObj> record = gw::makeNamedObject(kind);
    // A record whose content does not load is still shown: JSON sets "loads" to false and leaves
    // out "fields", and text mode prints the raw content.
    bool loads = record->construct(content.c_str(), static_cast<unsigned>(content.size()));
    if (o.json) {
        nlohmann::json j = {{"id", id},
                            {"kind", KOLM::namedObjectKindName(kind)},
                            {"store_key", storedKey},
                            {"name", name},
                            {"content", content},
                            {"loads", loads}};
        if (loads) j["fields"] = admincli::fieldsAsJson(*record);
        writeJson(j);
        return 0;
    }
    std::string out = "id: " + std::to_string(id) + "\nkind: " + KOLM::namedObjectKindName(kind) +
                      "\nstore-key: " + std::to_string(storedKey) + "\nname: " + name + "\n";
    if (loads)
        out += admincli::fieldsAsText(*record);
    else
        out += "content (does not load): " + content + "\n";
    writeOut(out);
    return 0;
}

int runRemove(const Options& o, unsigned id) {
    // The store's removal does not look at the kind.
    KolmErrC code = NameObjectAccess(NAOBJ_QUARANTINE).remove(o.storeKey, id);
    if (code != KOLM_OK) return finish(code);
    // In text mode success prints nothing, as with update.
    if (o.json) writeJson({{"id", id}, {"removed", true}});
    return 0;
}

// An action holding the id list of a setting string; "" and "0-0" stand for an empty list.
bool loadSetting(const std::string& setting, KolmActionN& action) {
    // Both spellings of an empty list leave the action as it was constructed, with no ids, instead
    // of trying to load them.
    if (setting.empty() || setting == "0-0") return true;
    return action.construct(setting.c_str(), static_cast<unsigned>(setting.size()));
}

// Stops at the first text that is not an unsigned number and returns it in `bad` for the message;
// duplicates are kept as given.
bool parseIds(const std::vector<std::string>& texts, std::vector<unsigned>& ids, std::string& bad) {
    for (const std::string& t : texts) {
        unsigned id = 0;
        if (!admincli::parseUnsigned(t, id)) {
            bad = t;
            return false;
        }
        ids.push_back(id);
    }
    return true;
}

int runBind(const Options& o, const std::string& setting, const std::vector<std::string>& idTexts) {
    // The action type only serves as a carrier for the id list; the setting string loaded into it
    // supplies the ids it starts with.
    KolmActionN action(KolmAction::ACTION_QUARANTINE, false);
    if (!loadSetting(setting, action)) return usageError("'" + setting + "' is not an id-list setting string");
    std::vector<unsigned> ids;
    std::string bad;
    if (!parseIds(idTexts, ids, bad)) return usageError("'" + bad + "' is not a record id");
    // Bind replaces the action's id list with `ids`; the new setting string printed is the action
    // serialised afterwards.
    KolmErrC code = NameObjectAccess(NAOBJ_QUARANTINE).bind(action, ids);
    if (code != KOLM_OK) return finish(code);
    std::string result = action.serialize();
    // JSON reports both the new setting string and the id list the action now holds.
    if (o.json)
        writeJson({{"setting", result}, {"ids", action.namedObjectIds()}});
    else
        writeOut(result + "\n");
    return 0;
}

int runBindings(const Options& o, const std::string& setting) {
    KolmActionN action(KolmAction::ACTION_QUARANTINE, false);
    if (!loadSetting(setting, action)) return usageError("'" + setting + "' is not an id-list setting string");
    std::vector<unsigned> ids;
    // The ids are read from the loaded action; an empty or "0-0" setting gives an empty list,
    // which prints nothing in text mode.
    KolmErrC code = NameObjectAccess(NAOBJ_QUARANTINE).getBindings(action, ids);
    if (code != KOLM_OK) return finish(code);
    if (o.json) {
        writeJson({{"ids", ids}});
    } else {
        for (unsigned id : ids) writeOut(std::to_string(id) + "\n");
    }
    return 0;
}

// For a sub-command that changes the store, its folder is made when missing, so that the default
// store under ./var works in a fresh directory. One that only reads must not leave a store (or a
// folder) behind where there was none: a missing store is then a mistake in the path.
int prepareStore(const std::string& path, bool readOnly) {
    if (KOLM::isServerStore(path)) {
        // A server store is there or not when it is connected to; nothing to make beforehand.
    } else if (readOnly) {
        struct stat st {};
        // A read-only command on a missing file stops here, so no empty store is created by the
        // later open.
        if (::stat(path.c_str(), &st) != 0) return usageError("no store at '" + path + "'");
        // A directory or device at the path is refused the same way.
        if (!S_ISREG(st.st_mode)) return usageError("the store '" + path + "' is not a file");
    } else {
        std::filesystem::path parent = std::filesystem::path(path).parent_path();
        std::error_code ignored;
        // Errors making the folder are ignored here; if the path still cannot be used, the store
        // access that follows fails instead.
        if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
    }
    // Every later store access in the process that does not name its own path uses this one.
    KOLM::RdbmsInterface::setStorePath(path);
    return 0;
}

// Moves every record, ids kept, from one store to another (of either back end).
int runCopy(const Options& o, const std::string& from, const std::string& to) {
    // Only identical texts are caught; one store named two ways, such as a relative and an
    // absolute path, passes this check.
    if (from == to) return usageError("--from and --to name the same store");
    // The source is prepared as read-only, so a mistyped --from is a usage error rather than an
    // empty store that copies nothing.
    if (int rc = prepareStore(from, true)) return rc;
    if (int rc = prepareStore(to, false)) return rc;
    KOLM::RdbmsInterface source(from);
    KOLM::RdbmsInterface target(to);
    std::size_t copied = 0;
    std::string error;
    if (!KOLM::copyNamedObjects(source, target, copied, error)) {
        std::fprintf(stderr, "filteraction admin: copy from '%s' to '%s' failed: %s\n",
                     KOLM::displayStore(from).c_str(), KOLM::displayStore(to).c_str(), error.c_str());
        return 1;
    }
    // `copied` is the number of records moved, printed alone or as {"copied": N}.
    if (o.json)
        writeJson({{"copied", copied}});
    else
        writeOut(std::to_string(copied) + "\n");
    return 0;
}

}  // namespace

int runAdminCommand(int argc, char** argv) {
    CLI::App app{"Named objects of the store and the id lists of actions", "filteraction admin"};
    Options o;
    std::string config;
    // The last --store or --key counts, so that a script can override one it was given.
    CLI::Option* storeOption =
        app.add_option("--store", o.store, "the store: a file, or a postgresql:// URI (default: [gateway] store of --config, else var/filteraction.db)")
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--config", config, "settings file (INI) whose [gateway] store is used (default: the installed gateway.ini)")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--key", o.key, "the store key (default 0)")->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_flag("--json", o.json, "print the result as JSON");
    // Exactly one subcommand must be given; this is why the dispatch at the end can fall back to
    // bindings without testing it.
    app.require_subcommand(1);

    std::string kindText, idText, name, content, setting;
    std::vector<std::string> idTexts;
    // add and update each register their own copy of the field flags, since an option belongs to a
    // single subcommand.
    FieldFlags addFields, updateFields;

    CLI::App* add = app.add_subcommand("add", "add a record; prints the new id");
    add->add_option("KIND", kindText, "notify, stamp, quarantine or archive")->required();
    CLI::Option* addName = add->add_option("--name", name, "the record's name");
    CLI::Option* addContent = add->add_option("--content", content, "a whole content text instead of fields");
    addFields.addTo(*add);

    CLI::App* update = app.add_subcommand("update", "change a record");
    update->add_option("ID", idText, "the record's id")->required();
    CLI::Option* updateName = update->add_option("--name", name, "a new name");
    CLI::Option* updateContent = update->add_option("--content", content, "a whole content text instead of fields");
    updateFields.addTo(*update);

    CLI::App* list = app.add_subcommand("list", "list the records of a kind");
    list->add_option("KIND", kindText, "notify, stamp, quarantine or archive")->required();
    CLI::App* get = app.add_subcommand("get", "show a record");
    get->add_option("ID", idText, "the record's id")->required();
    CLI::App* remove = app.add_subcommand("remove", "remove a record");
    remove->add_option("ID", idText, "the record's id")->required();
    CLI::App* bind = app.add_subcommand("bind", "replace the id list of an action's setting string");
    bind->add_option("SETTING", setting, "the setting string (\"0-0\" or \"\" for none)")->required();
    bind->add_option("ID", idTexts, "the ids to bind")->required();
    CLI::App* bindings = app.add_subcommand("bindings", "the ids of an action's setting string");
    bindings->add_option("SETTING", setting, "the setting string")->required();

    std::string copyFrom, copyTo;
    CLI::App* copy = app.add_subcommand("copy", "copy every record, ids kept, into an empty store; prints the count");
    copy->add_option("--from", copyFrom, "the store to copy (a file, or a postgresql:// URI)")->required();
    copy->add_option("--to", copyTo, "the store to fill (a file, or a postgresql:// URI)")->required();

    // Fallthrough lets the main options, such as --json or --store, also be given after the
    // subcommand's name.
    for (CLI::App* sub : {add, update, list, get, remove, bind, bindings, copy}) sub->fallthrough();

    int status = 0;
    // On --help or a parse error, `status` holds the exit status to return.
    if (!parseArguments(app, argc, argv, "admin", status)) return status;

    // --key is checked for every subcommand, copy included, although copy does not use it.
    if (!admincli::parseUnsigned(o.key, o.storeKey)) return usageError("--key takes a number, not '" + o.key + "'");
    // copy names both of its stores itself, so it runs before the settings file is read and before
    // --store is applied.
    if (copy->parsed()) return runCopy(o, copyFrom, copyTo);
    // When no --config is given and there is no installed settings file, the path stays empty and
    // the default store applies.
    if (config.empty()) config = gw::defaultSettingsPath();
    if (!config.empty()) {
        gw::GatewaySettings settings;
        std::string error;
        if (!gw::GatewaySettings::loadFile(config, settings, error)) return usageError(error);
        // An explicit --store always wins; otherwise the file's [gateway] store replaces the
        // default, even when that value is empty.
        if (storeOption->count() == 0) o.store = settings.gateway("store");
    }
    if (o.store.empty()) return usageError("no store is configured ([gateway] store is empty)");
    // list, get and bindings only read the store, so they require an existing file; the other
    // subcommands may create its folder.
    if (int rc = prepareStore(o.store, list->parsed() || get->parsed() || bindings->parsed())) return rc;

    unsigned id = 0;
    bool needsId = update->parsed() || get->parsed() || remove->parsed();
    // One id is parsed for the three subcommands that take one, so each of them rejects a bad id
    // with the same message.
    if (needsId && !admincli::parseUnsigned(idText, id)) return usageError("'" + idText + "' is not a record id");

    if (add->parsed())
        return runAdd(o, kindText, addName->count() > 0, name, addContent->count() > 0, content, addFields);
    if (update->parsed())
        return runUpdate(o, id, updateName->count() > 0, name, updateContent->count() > 0, content, updateFields);
    if (list->parsed()) return runList(o, kindText);
    if (get->parsed()) return runGet(o, id);
    if (remove->parsed()) return runRemove(o, id);
    if (bind->parsed()) return runBind(o, setting, idTexts);
    // With exactly one subcommand required and every other one tested above, only bindings can
    // remain.
    return runBindings(o, setting);
}
