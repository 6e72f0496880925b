// `filteraction admin` end to end: records, fields, codes and exit status, id-list settings,
// and the demo store seed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "NameObjectAccess.h"
#include "NamedObjectLoader.h"
#include "RdbmsInterface.h"
#include "policy/StoreTempDir.h"
#include "support/CliRun.h"

namespace {

using clitest::CliRun;
using clitest::runProgram;

// Each test gets a fresh temporary folder whose store.db does not exist until something writes it.
// Commands run with that folder as their working directory.
class AdminCli : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.ok());
        store = tmp.path("store.db");
    }

    CliRun admin(std::vector<std::string> args) {
        // A case that passes its own "--store" puts it after this one. The failure table expects
        // 1404 for a broken store given that way, so the later option is the one that takes
        // effect.
        args.insert(args.begin(), {FA_CLI_BINARY, "admin", "--store", store});
        return runProgram(tmp.dir(), args);
    }

    unsigned add(std::vector<std::string> args) {
        args.insert(args.begin(), "add");
        CliRun r = admin(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // An empty stdout is read as id 0, so a failed add yields 0 instead of making stoul throw.
        // On "1\n", stoul stops at the newline and returns 1.
        return static_cast<unsigned>(std::stoul(r.out.empty() ? "0" : r.out));
    }

    nlohmann::json getJson(unsigned id) {
        CliRun r = admin({"get", std::to_string(id), "--json"});
        EXPECT_EQ(r.status, 0) << r.err;
        // Parsing with exceptions off turns malformed output into a discarded value, so the field
        // checks that follow fail instead of the test aborting.
        return nlohmann::json::parse(r.out, nullptr, false);
    }

    // The content text as stored, read through the library rather than the command.
    std::string storedContent(unsigned id) {
        // The store path is process-wide, so it is swapped in only for this one read and put back
        // afterwards. An EXPECT failure does not return early, so the restore always runs.
        std::string saved = KOLM::RdbmsInterface::storePath();
        KOLM::RdbmsInterface::setStorePath(store);
        std::string name, content;
        EXPECT_EQ(NameObjectAccess(NAOBJ_STAMP).get(id, name, content), KOLM_OK);
        KOLM::RdbmsInterface::setStorePath(saved);
        return content;
    }

    storetest::TempDir tmp;
    std::string store;
};

TEST_F(AdminCli, EachKindIsAddedListedAndShownWithItsFields) {
    unsigned q = add({"quarantine", "--name", "Default", "--aging-days", "14"});
    unsigned a = add({"archive", "--name", "Keep", "--no-aging"});
    unsigned s = add({"stamp", "--name", "Footer", "--text", "Scanned.", "--placement", "1", "--signed-tnef", "2"});
    unsigned n = add({"notify", "--name", "Virus", "--subject", "Hi", "--body", "Body text", "--notify-sender"});
    // Ids come from one sequence shared by all kinds. The quarantine added first gets 1, and the
    // notify added fourth gets 4.
    EXPECT_EQ(q, 1u);
    EXPECT_EQ(n, 4u);

    EXPECT_EQ(admin({"list", "quarantine"}).out, "1\tDefault\n");
    auto list = nlohmann::json::parse(admin({"list", "archive", "--json"}).out);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], a);
    EXPECT_EQ(list[0]["name"], "Keep");
    EXPECT_EQ(list[0]["changed"], false);

    // The content texts are exactly those of the record classes.
    EXPECT_EQ(getJson(q)["content"], "14:7:Default:");
    EXPECT_EQ(getJson(a)["content"], "0:4:Keep:");
    // The first two numbers follow --placement 1 and --signed-tnef 2. Then come the 8-byte text
    // "Scanned." and the 6-byte name "Footer".
    EXPECT_EQ(getJson(s)["content"], "1:2:8:Scanned.:6:Footer:");
    auto notify = getJson(n);
    // Name, subject and body appear here as "5:Virus", "2:Hi" and "9:Body text". Fields that were
    // not given are stored as "0:" or as empty texts with length 0.
    EXPECT_EQ(notify["content"], "5:Virus:0::0::2:Hi:9:Body text:0::1:0:0:0:0:0:0:");
    EXPECT_EQ(notify["kind"], "notify");
    EXPECT_EQ(notify["fields"]["notify_sender"], true);
    EXPECT_EQ(notify["fields"]["subject"], "Hi");

    CliRun plain = admin({"get", std::to_string(q)});
    // The plain form prints one "key: value" line per field, in a fixed order that starts with id,
    // kind, store-key and name.
    EXPECT_EQ(plain.out, "id: 1\nkind: quarantine\nstore-key: 0\nname: Default\naging: yes\naging-days: 14\n");
}

TEST_F(AdminCli, UpdateChangesTheGivenFieldsAndKeepsTheOthers) {
    unsigned n = add({"notify", "--name", "Virus", "--subject", "Hi", "--body", "Body", "--notify-sender",
                      "--send-snmp", "--trap-code", "5"});
    // Only the subject, the notify-sender flag and the name are given here. Everything else must
    // keep the values from the add.
    CliRun r = admin({"update", std::to_string(n), "--subject", "New", "--notify-sender=false", "--name", "Virus 2"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto j = getJson(n);
    EXPECT_EQ(j["name"], "Virus 2");
    EXPECT_EQ(j["fields"]["subject"], "New");
    EXPECT_EQ(j["fields"]["body"], "Body");
    EXPECT_EQ(j["fields"]["notify_sender"], false);
    EXPECT_EQ(j["fields"]["send_snmp"], true);
    EXPECT_EQ(j["fields"]["trap_code"], 5);
    // The trap code given at add time, together with its other_trap_code flag, survives an update
    // that does not mention it.
    EXPECT_EQ(j["fields"]["other_trap_code"], true);
    // Right after an add, "changed" reads false (see the first test); an update sets it to true.
    EXPECT_EQ(nlohmann::json::parse(admin({"list", "notify", "--json"}).out)[0]["changed"], true);
}

TEST_F(AdminCli, StampLineBreaksAreStoredAs0x03AndShownAsNewlines) {
    unsigned s = add({"stamp", "--name", "S", "--text", "a\r\nb\nc"});
    // CRLF and a bare LF each become a single 0x03 byte, so "a\r\nb\nc" is stored as 5 bytes. The
    // literal is split after each \x03 because C++ would otherwise read "\x03b" as one longer hex
    // escape.
    EXPECT_EQ(storedContent(s), "2:1:5:a\x03" "b\x03" "c:1:S:");
    EXPECT_EQ(getJson(s)["fields"]["text"], "a\nb\nc");
    EXPECT_NE(admin({"get", std::to_string(s)}).out.find("text: a\nb\nc\n"), std::string::npos);

    std::ofstream(tmp.path("stamp.txt"), std::ios::binary) << "one\r\ntwo\n";
    ASSERT_EQ(admin({"update", std::to_string(s), "--text-file", "stamp.txt"}).status, 0);
    // "one\r\ntwo\n" becomes "one", 0x03, "two", 0x03: 8 bytes. The trailing line break is kept as
    // a final 0x03.
    EXPECT_EQ(storedContent(s), "2:1:8:one\x03two\x03:1:S:");
}

TEST_F(AdminCli, RawContentMustLoadAndIsStoredAsGiven) {
    // With raw content, the name comes from the content. Length 3 takes "a:b", colon included, so
    // names are not split at colons.
    unsigned id = add({"quarantine", "--content", "7:3:a:b:"});
    auto j = getJson(id);
    EXPECT_EQ(j["name"], "a:b");
    EXPECT_EQ(j["content"], "7:3:a:b:");
    CliRun r = admin({"update", std::to_string(id), "--content", "0:3:a:b:"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The update rewrites the first field to 0, which reads back as aging false.
    EXPECT_EQ(getJson(id)["fields"]["aging"], false);
}

// Status 1 rows carry a library code at the start of stderr. Status 2 rows are refused as bad
// usage: an unknown kind, an option that does not belong to the kind, a placement or day count out
// of range, content whose declared length does not match, content that clashes with --name or
// --no-aging, a missing text file, or an id or setting that does not parse.
TEST_F(AdminCli, FailuresGiveTheirExitStatusAndCode) {
    unsigned q = add({"quarantine", "--name", "Taken"});
    std::string bad = tmp.notADatabase();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string errStart;  // for status 1: "error CODE:"
    } cases[] = {
        {{"add", "quarantine", "--name", "OPP:x"}, 1, "error 1015:"},
        {{"add", "quarantine", "--name", ""}, 1, "error 1004:"},
        {{"add", "quarantine", "--name", "Taken"}, 1, "error 1401:"},
        {{"update", "99", "--name", "x"}, 1, "error 1402:"},
        {{"update", std::to_string(q), "--name", "OPP:y"}, 1, "error 1015:"},
        {{"remove", "99"}, 1, "error 1403:"},
        {{"get", "99"}, 1, "error 1405:"},
        {{"bindings", "0-0"}, 1, "error 1004:"},
        {{"--store", bad, "list", "stamp"}, 1, "error 1404:"},
        {{"add", "bogus", "--name", "x"}, 2, ""},
        {{"add", "quarantine", "--name", "x", "--text", "a"}, 2, ""},
        {{"add", "stamp", "--name", "x", "--placement", "3"}, 2, ""},
        {{"add", "quarantine", "--name", "x", "--aging-days", "-1"}, 2, ""},
        {{"add", "quarantine", "--content", "7:8:Default:"}, 2, ""},
        {{"add", "quarantine", "--name", "Other", "--content", "7:7:Default:"}, 2, ""},
        {{"add", "quarantine", "--content", "7:7:Default:", "--no-aging"}, 2, ""},
        {{"add", "stamp", "--name", "x", "--text-file", "missing.txt"}, 2, ""},
        {{"get", "x1"}, 2, ""},
        {{"bind", "2-5", "1"}, 2, ""},
        {{"bind", "0-0", "one"}, 2, ""},
        {{"list"}, 2, ""},
    };
    for (const Case& c : cases) {
        CliRun r = admin(c.args);
        std::string shown = c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_EQ(r.status, c.status) << shown << ": " << r.err;
        if (c.status == 1) {
            EXPECT_EQ(r.err.rfind(c.errStart, 0), 0u) << shown << ": " << r.err;
        }
        // Every failure, status 2 included, must explain itself on stderr.
        EXPECT_FALSE(r.err.empty()) << shown;
    }
    EXPECT_EQ(admin({"list", "quarantine"}).out, std::to_string(q) + "\tTaken\n");  // nothing else was written
}

TEST_F(AdminCli, RemovedRecordIsGone) {
    unsigned q = add({"quarantine", "--name", "Q"});
    EXPECT_EQ(admin({"remove", std::to_string(q)}).status, 0);
    EXPECT_EQ(admin({"list", "quarantine"}).out, "");
    // The second remove finds no record, so it fails with status 1.
    EXPECT_EQ(admin({"remove", std::to_string(q)}).status, 1);
}

TEST_F(AdminCli, BindWritesTheIdListSettingAndBindingsReadsIt) {
    unsigned a = add({"quarantine", "--name", "A"});
    unsigned b = add({"quarantine", "--name", "B"});
    CliRun r = admin({"bind", "0-0", std::to_string(b), std::to_string(a)});
    ASSERT_EQ(r.status, 0) << r.err;
    // The setting starts with the number of ids and keeps them in the order given: b before a.
    EXPECT_EQ(r.out, "2-" + std::to_string(b) + "-" + std::to_string(a) + "\n");
    // The setting "1-a" holds one id, a, which is still in the store at this point, so the bind
    // goes through.
    r = admin({"bind", "1-" + std::to_string(a), "12", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["setting"], "1-12");
    EXPECT_EQ(j["ids"], nlohmann::json::array({12}));

    // Reading the setting "2-5-12" needs no store records: it just splits the count off and prints
    // the ids.
    EXPECT_EQ(admin({"bindings", "2-5-12"}).out, "5\n12\n");
    EXPECT_EQ(admin({"bindings", "2-5-12", "--json"}).out, "{\"ids\":[5,12]}\n");

    // The ids an action held must still be in the store.
    ASSERT_EQ(admin({"remove", std::to_string(a)}).status, 0);
    r = admin({"bind", "1-" + std::to_string(a), std::to_string(b)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("error 1405:", 0), 0u) << r.err;
}

TEST_F(AdminCli, StoreDefaultsToVarUnderTheWorkingDirectory) {
    CliRun r = runProgram(tmp.dir(), {FA_CLI_BINARY, "admin", "add", "archive", "--name", "A"});
    ASSERT_EQ(r.status, 0) << r.err;
    // With no --store, the command writes var/filteraction.db under the working directory and
    // creates the var folder for it.
    EXPECT_EQ(r.out, "1\n");
    std::ifstream db(tmp.path("var/filteraction.db"));
    EXPECT_TRUE(db.good());
}

// Reading must never leave a store behind: a mistyped path would otherwise look like an empty
// store, and `list` at "/" would create a file at the filesystem root.
TEST_F(AdminCli, ReadOnlySubCommandsNeverCreateAStore) {
    const std::string missing = tmp.path("no/such/folder/store.db");
    struct Case {
        std::vector<std::string> args;
    } cases[] = {
        {{"--store", missing, "list", "stamp"}},
        {{"--store", missing, "get", "1"}},
        {{"--store", missing, "bindings", "1-5"}},
        {{"list", "archive"}},  // the default var/filteraction.db of the working directory
        {{"--store", tmp.dir(), "list", "stamp"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {FA_CLI_BINARY, "admin"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        CliRun r = runProgram(tmp.dir(), argv);
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("filteraction admin: ", 0), 0u) << r.err;
        const std::string named = c.args[0] == "--store" ? c.args[1] : "var/filteraction.db";
        // The message names the path exactly as it was given, in single quotes.
        EXPECT_NE(r.err.find("'" + named + "'"), std::string::npos) << r.err;
    }
    // Neither the missing folders nor the default var folder may appear afterwards.
    EXPECT_FALSE(std::ifstream(tmp.path("no")).good());
    EXPECT_FALSE(std::ifstream(tmp.path("var")).good());
}

TEST_F(AdminCli, ConfigNamesTheStoreRelativeToItsFolder) {
    // The relative path in the settings file is resolved against the file's own folder. The
    // command runs from "work", yet the store must appear beside gw.ini.
    std::ofstream(tmp.path("gw.ini")) << "[gateway]\nstore = data/fa.db\n";
    const std::string config = tmp.path("gw.ini");
    const std::string work = tmp.path("work");  // another working directory
    ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
    CliRun r = runProgram(work, {FA_CLI_BINARY, "admin", "--config", config, "add", "archive", "--name", "A"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::ifstream(tmp.path("data/fa.db")).good());
    r = runProgram(work, {FA_CLI_BINARY, "admin", "--config", config, "list", "archive"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1\tA\n");
    // --store wins over the settings file.
    r = runProgram(work, {FA_CLI_BINARY, "admin", "--config", config, "--store", store, "list", "archive"});
    // The fixture's store.db has never been written, so naming it with --store gives "no store at"
    // instead of the archive just listed.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no store at '" + store + "'"), std::string::npos) << r.err;
    r = runProgram(work, {FA_CLI_BINARY, "admin", "--config", tmp.dir(), "list", "archive"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("is a directory"), std::string::npos) << r.err;
}

TEST_F(AdminCli, SeedScriptBuildsALoadableDemoStoreAndCanRunAgain) {
    const std::string script = FA_TEST_DATA "/../../examples/seed-store.sh";
    for (int run = 0; run < 2; ++run) {
        // The script runs twice on the same store. The second run must succeed and must still
        // leave exactly one record of each kind.
        CliRun r = runProgram(tmp.dir(), {"/bin/bash", script, FA_CLI_BINARY, store});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    for (const char* kind : {"quarantine", "archive", "stamp", "notify"})
        EXPECT_EQ(nlohmann::json::parse(admin({"list", kind, "--json"}).out).size(), 1u) << kind;

    NamedObjMgrForScanner mgr;
    std::string error;
    std::vector<gw::SkippedNamedObject> skipped;
    // The scanner's own loader must accept every seeded record: four loaded and none skipped.
    ASSERT_TRUE(gw::loadNamedObjects(store, mgr, error, nullptr, &skipped)) << error;
    EXPECT_EQ(mgr.size(), 4u);
    EXPECT_TRUE(skipped.empty());
}

}  // namespace
