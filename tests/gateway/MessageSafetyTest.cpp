// Guards the host's first promise through the real command: every input ends delivered,
// consumed or held, or is named as unplaced (exit 75) with nothing of it left behind; hostile
// envelopes, refusing relays, failing consuming actions, kills and a full disk included.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "DoneLog.h"
#include "support/CliRun.h"
#include "support/MilterProcess.h"
#include "support/SmtpSink.h"
#include "support/StatusCheck.h"

namespace fs = std::filesystem;
using clitest::readFile;
using clitest::runCli;

extern char** environ;

namespace {

std::string message(const std::string& headers, const std::string& body = "body\n") {
    return headers + "\n" + body;
}

// A message whose body names it, so a copy can be traced to its input.
std::string numbered(int n, size_t padding = 0) {
    return "From: a@example.org\nTo: b@example.org\nSubject: m" + std::to_string(n) + "\n\nid=" + std::to_string(n) +
           ";\n" + std::string(padding, 'x') + "\n";
}

class MessageSafety : public clitest::CliTest {
protected:
    // Files under var/ whose name ends in `ext`, with their content.
    std::vector<fs::path> spoolFiles(const std::string& sub, const std::string& ext) const {
        std::vector<fs::path> out;
        if (!fs::is_directory(dir / sub)) return out;
        for (const auto& e : fs::recursive_directory_iterator(dir / sub)) {
            std::string name = e.path().filename().string();
            if (e.is_regular_file() && name.size() >= ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
                out.push_back(e.path());
            }
        }
        return out;
    }
    // No staged or temporary file, and every sidecar beside its message.
    void expectNoDebris() const {
        if (!fs::exists(dir / "var")) return;
        for (const auto& e : fs::recursive_directory_iterator(dir / "var")) {
            std::string p = e.path().string();
            EXPECT_EQ(p.find(".tmp"), std::string::npos) << p;
            if (e.path().extension() == ".json") {
                fs::path base = e.path();
                EXPECT_TRUE(fs::exists(base.replace_extension(".eml")) || fs::exists(base.replace_extension(".DF")))
                    << "orphan sidecar " << p;
            }
        }
    }
    // How many copies of each numbered message a folder holds.
    std::map<int, int> copiesById(const std::vector<std::string>& bodies) const {
        std::map<int, int> count;
        std::regex id("id=([0-9]+);");
        for (const auto& b : bodies) {
            std::smatch m;
            if (std::regex_search(b, m, id)) ++count[std::stoi(m[1])];
        }
        return count;
    }
    std::vector<std::string> bodiesIn(const std::string& sub) const {
        std::vector<std::string> out;
        for (const auto& f : spoolFiles(sub, ".eml")) out.push_back(readFile(f));
        return out;
    }
    // The messages kept anywhere in these folders, together.
    std::vector<std::string> bodiesIn(std::initializer_list<const char*> subs) const {
        std::vector<std::string> out;
        for (const char* sub : subs) {
            std::vector<std::string> kept = bodiesIn(sub);
            out.insert(out.end(), kept.begin(), kept.end());
        }
        return out;
    }
    void writeConfig(const std::string& extra) {
        write("gw.ini", "[gateway]\nspool = var/spool\nstore =\nlog_level = 1\n" + extra);
    }
    // Starts the command in the background; returns its pid.
    pid_t spawnCli(const std::string& args) {
        std::string cmd = "cd '" + dir.string() + "' && exec '" FA_CLI_BINARY "' " + args + " >'" +
                          (dir / "bg.out").string() + "' 2>'" + (dir / "bg.err").string() + "'";
        const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
        pid_t pid = -1;
        posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ);
        return pid;
    }
    // Records of finished inputs: a line a kill cut short is no record (the reader passes over it).
    size_t doneLines() const {
        std::istringstream log(readFile(dir / "var/spool/done.log"));
        size_t records = 0;
        for (std::string line; std::getline(log, line);) {
            nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
            records += j.is_object() && j.contains("digest");
        }
        return records;
    }
};

// Holds the spool's lock shared, as a milter or a batch running beside the test's commands does:
// no command started meanwhile has the spool to itself.
class SharedSpool {
public:
    explicit SharedSpool(const fs::path& spool) {
        fs::create_directories(spool);
        _fd = ::open((spool / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
        if (_fd >= 0 && ::flock(_fd, LOCK_SH) != 0) {
            ::close(_fd);
            _fd = -1;
        }
    }
    ~SharedSpool() {
        if (_fd >= 0) ::close(_fd);
    }
    SharedSpool(const SharedSpool&) = delete;
    SharedSpool& operator=(const SharedSpool&) = delete;
    bool ok() const { return _fd >= 0; }

private:
    int _fd = -1;
};

// What a writer killed between its done-log line and its renames leaves in the outbox: each
// message and sidecar under its staged name, the done-log lines that committed them, and the
// writer's lease, which nobody holds any more. `uncommitted` more are staged without a line.
std::vector<std::string> leaveKilledWriter(const fs::path& dir, const std::string& writer, int committed,
                                           int uncommitted) {
    fs::create_directories(dir / "var/spool/outbox");
    fs::create_directories(dir / "var/spool/writers");
    std::ofstream(dir / "var/spool/writers" / writer).flush();
    std::vector<std::string> ids;
    std::ofstream done(dir / "var/spool/done.log", std::ios::app);
    for (int i = 0; i < committed + uncommitted; ++i) {
        char id[37];
        std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%s", 0x7000 + i, writer.substr(4).c_str());
        std::string base = std::string("var/spool/outbox/") + id;
        std::ofstream(dir / (base + ".eml." + writer + ".tmp")) << numbered(9000 + i);
        std::ofstream(dir / (base + ".json." + writer + ".tmp")) << "{\"v\":1}";
        if (i < committed) {
            done << nlohmann::json{{"v", 1}, {"digest", std::string(64, 'a' + static_cast<char>(i % 6))},
                                   {"queue_id", id}, {"input", "killed.eml"}, {"outcome", "delivered"},
                                   {"files", {base + ".eml", base + ".json"}}}
                        .dump()
                 << "\n";
            ids.push_back(id);
        }
    }
    return ids;
}

size_t countLines(const std::string& text, const std::string& start) {
    size_t n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) n += line.rfind(start, 0) == 0;
    return n;
}

TEST_F(MessageSafety, HostileEnvelopesAndHeadersEndDeliveredOrHeld) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* fate;
    } cases[] = {
        {"plain", message("From: a@example.org\nTo: b@example.org\nSubject: hi\n"), "delivered"},
        {"from-not-utf8", message("From: \xFF\xFE@example.org\nTo: b@example.org\n"), "held"},
        {"to-not-utf8", message("From: a@example.org\nTo: b@exa\xE9mple.org\n"), "held"},
        {"to-esmtp-params", message("From: a@example.org\nTo: bob@example.com> NOTIFY=SUCCESS ORCPT=rfc822\n"), "held"},
        // The line break ends the To field here: what follows is a header line of its own, never
        // a recipient. The unterminated address names b, as mail programs read it.
        {"to-two-commands", message("From: a@example.org\nTo: \"b\" <b@example.org\r\nRCPT TO:<eve@example.org>>\n"),
         "delivered"},
        {"charset-not-utf8", message("From: a@example.org\nTo: b@example.org\nContent-Type: text/plain; charset=\"\xFF\xFE\"\n"),
         "delivered"},
        {"media-type-not-utf8", message("From: a@example.org\nTo: b@example.org\nContent-Type: te\xFFxt/pl\xFE" "ain\n"),
         "delivered"},
        {"subject-raw-8bit", message("From: a@example.org\nTo: b@example.org\nSubject: \xC0\xC1\xFF\n"), "delivered"},
        {"nul-in-header", message(std::string("From: a@example.org\nTo: b@example.org\nX-A: a\0b\n", 45)), "delivered"},
    };
    std::string args = "scan --jobs 2 --json --action virusclean";
    for (const auto& c : cases) {
        write(std::string(c.name) + ".eml", c.bytes);
        args += std::string(" ") + c.name + ".eml";
    }
    clitest::CliRun r = runCli(dir, args);
    EXPECT_EQ(r.status, 1) << r.err;  // some were held
    auto report = nlohmann::json::parse(r.out);
    ASSERT_EQ(report["messages"].size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto& m = report["messages"][i];
        EXPECT_EQ(m["disposition"]["fate"], cases[i].fate) << m["disposition"].dump();
        std::string queue = std::string(cases[i].fate) == "held" ? "hold" : "outbox";
        fs::path copy = dir / "var/spool" / queue / (m["queue_id"].get<std::string>() + ".eml");
        ASSERT_TRUE(fs::exists(copy));
        EXPECT_EQ(readFile(copy), cases[i].bytes);
        auto sidecar = nlohmann::json::parse(readFile(fs::path(copy).replace_extension(".json")));
        for (const auto& rcpt : sidecar["recipients"]) {
            EXPECT_EQ(rcpt.get<std::string>().find_first_of(" <>\r\n"), std::string::npos) << rcpt;
            EXPECT_EQ(rcpt.get<std::string>().find("eve@"), std::string::npos) << rcpt;
        }
    }
    EXPECT_EQ(doneLines(), std::size(cases));
    expectNoDebris();
}

TEST_F(MessageSafety, HostileCommandLineAddressesAreRefusedBeforeAnythingRuns) {
    write("m.eml", numbered(1));
    struct Case {
        const char* args;
        const char* reason;
    } cases[] = {
        {"--to 'bob@example.com> NOTIFY=SUCCESS ORCPT=rfc822'", "holds an angle bracket"},
        {"--to \"$(printf 'b@example.org\\r\\nDATA')\"", "holds a line break"},
        {"--from \"$(printf 'a\\377@example.org')\"", "is not valid UTF-8"},
        {"--to 'a b@example.org'", "holds a space outside a quoted local part"},
        {"--to \"$(printf '%070d@example.org' 0)\"", "has a local part longer than 64 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        clitest::CliRun r = runCli(dir, std::string("scan --action virusclean ") + c.args + " m.eml");
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "var"));
    }
}

TEST_F(MessageSafety, EachFateOfTheHoldQueue) {
    // Nothing listens on port 1: the handoff fails. A file where a spool folder belongs blocks it.
    const std::string failingHandoff = " --action 'handoff:blob1;ip=127.0.0.1;port=1'";
    struct Case {
        const char* name;
        std::string actions;
        std::vector<const char*> blocked;  // spool paths made into something unwritable
        int status;
        const char* fate;
        const char* heldReason;  // the start of the hold reason; nullptr: nothing held
        const char* queue = "var/spool/hold";  // where it is held: a failure that may pass waits in retry
    } cases[] = {
        {"a failing handoff", failingHandoff, {}, 1, "held", "handoff (action 1) failed"},
        {"an action that keeps the message, then a failing delete", " --action virusclean --action delete",
         {"deleted.log/"}, 1, "held", "delete (action 2) failed"},
        {"a delete, then a failing handoff", " --action delete" + failingHandoff, {}, 1, "consumed", nullptr},
        {"a delete alone", " --action delete", {}, 0, "consumed", nullptr},
        {"normal delivery blocked", " --action virusclean", {"outbox"}, 1, "held", "normal delivery failed: ",
         "var/spool/retry"},
        {"normal delivery and retry blocked", " --action virusclean", {"outbox", "retry"}, 1, "held",
         "normal delivery failed: "},
        {"neither delivered nor held", " --action virusclean", {"outbox", "retry", "hold"}, 75, "unplaced", nullptr},
    };
    const std::string input = numbered(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "var");
        fs::create_directories(dir / "var/spool");
        for (const std::string b : c.blocked) {
            if (b.back() == '/') fs::create_directories(dir / "var/spool" / b);
            else write("var/spool/" + b, "not a directory");
        }
        write("m.eml", input);
        clitest::CliRun r = runCli(dir, "scan --json" + c.actions + " m.eml");
        EXPECT_EQ(r.status, c.status) << r.err;
        auto m = nlohmann::json::parse(r.out, nullptr, false)["messages"][0];
        EXPECT_EQ(m["disposition"]["fate"], c.fate) << m["disposition"].dump();
        EXPECT_EQ(readFile(dir / "m.eml"), input);  // the input is never touched
        if (c.status == 75) {
            EXPECT_NE(r.err.find("m.eml: unplaced"), std::string::npos) << r.err;
        }
        if (m["disposition"]["fate"] == "consumed") {
            EXPECT_NE(readFile(dir / "var/spool/deleted.log").find(m["queue_id"].get<std::string>()), std::string::npos);
        }
        auto held = spoolFiles(c.queue, ".eml");
        if (c.heldReason == nullptr) {
            EXPECT_TRUE(held.empty());
            EXPECT_TRUE(spoolFiles("var/spool/retry", ".eml").empty());
            continue;
        }
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(held[0].filename(), m["queue_id"].get<std::string>() + ".eml");
        EXPECT_EQ(readFile(held[0]), input);
        auto sidecar = nlohmann::json::parse(readFile(fs::path(held[0]).replace_extension(".json")));
        EXPECT_EQ(sidecar["reason"].get<std::string>().rfind(c.heldReason, 0), 0u) << sidecar["reason"];
        EXPECT_EQ(m["disposition"]["reason"], sidecar["reason"]);
        EXPECT_TRUE(spoolFiles("var/spool/outbox", ".eml").empty());
    }
    expectNoDebris();
}

TEST_F(MessageSafety, RecipientsTheRelayRefusesAreHeldWithTheirReplies) {
    smtptest::SmtpSink sink(std::map<std::string, std::string>{{"later@example.net", "451 4.2.0 try later"},
                                                                {"bad@example.net", "550 5.1.1 no such user"}});
    ASSERT_TRUE(sink.ok()) << sink.error();
    writeConfig("smtp_relay = 127.0.0.1:" + std::to_string(sink.port()) + "\n");
    write("m.eml", numbered(1));

    clitest::CliRun r = runCli(dir, "scan --config gw.ini --json --action virusclean --to ok@example.net "
                                    "--to later@example.net --to bad@example.net m.eml");
    EXPECT_EQ(r.status, 1) << r.err;  // delivered, but not to everyone
    auto m = nlohmann::json::parse(r.out)["messages"][0];
    EXPECT_EQ(m["disposition"]["fate"], "delivered");
    ASSERT_EQ(m["disposition"]["refused"].size(), 2u);

    auto got = sink.messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].recipients, std::vector<std::string>{"ok@example.net"});

    // The recipient refused for good has a copy in hold, the one refused for now a copy in retry.
    auto held = spoolFiles("var/spool/hold", ".json");
    ASSERT_EQ(held.size(), 1u);
    auto sidecar = nlohmann::json::parse(readFile(held[0]));
    EXPECT_EQ(sidecar["recipients"], (nlohmann::json{"bad@example.net"}));
    ASSERT_EQ(sidecar["refused"].size(), 1u);
    EXPECT_EQ(sidecar["refused"][0]["code"], 550);
    EXPECT_FALSE(sidecar["refused"][0]["temporary"].get<bool>());
    EXPECT_FALSE(sidecar["temporary"].get<bool>());
    EXPECT_NE(sidecar["reason"].get<std::string>().find("no such user"), std::string::npos);
    auto retried = spoolFiles("var/spool/retry", ".json");
    ASSERT_EQ(retried.size(), 1u);
    sidecar = nlohmann::json::parse(readFile(retried[0]));
    EXPECT_EQ(sidecar["recipients"], (nlohmann::json{"later@example.net"}));
    ASSERT_EQ(sidecar["refused"].size(), 1u);
    EXPECT_EQ(sidecar["refused"][0]["code"], 451);
    EXPECT_TRUE(sidecar["refused"][0]["temporary"].get<bool>());
    EXPECT_NE(sidecar["refused"][0]["reply"].get<std::string>().find("try later"), std::string::npos);
    EXPECT_EQ(sidecar["attempts"], 1);

    // A relay that takes no recipient at all, for now: the whole message waits in retry.
    fs::remove_all(dir / "var");
    r = runCli(dir, "scan --config gw.ini --json --action virusclean --to later@example.net m.eml");
    EXPECT_EQ(r.status, 1) << r.err;
    m = nlohmann::json::parse(r.out)["messages"][0];
    EXPECT_EQ(m["disposition"]["fate"], "held");
    EXPECT_TRUE(m["disposition"]["temporary"].get<bool>());
    EXPECT_NE(m["disposition"]["reason"].get<std::string>().find("451"), std::string::npos);
    EXPECT_EQ(spoolFiles("var/spool/retry", ".eml").size(), 1u);
    EXPECT_TRUE(spoolFiles("var/spool/hold", ".eml").empty());
    EXPECT_EQ(sink.messages().size(), 1u);
}

TEST_F(MessageSafety, AMessageNeitherDeliveredNorHeldExits75AndIsNamed) {
    // Nothing listens on the relay's port, and the retry and hold queues are files.
    writeConfig("smtp_relay = 127.0.0.1:1\n");
    fs::create_directories(dir / "var/spool");
    write("var/spool/hold", "not a directory");
    write("var/spool/retry", "not a directory");
    write("a.eml", numbered(1));
    write("b.eml", numbered(2));
    clitest::CliRun r = runCli(dir, "scan --config gw.ini --json --action virusclean a.eml b.eml");
    EXPECT_EQ(r.status, 75) << r.err;
    EXPECT_NE(r.err.find("a.eml: unplaced"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("b.eml: unplaced"), std::string::npos) << r.err;
    auto m = nlohmann::json::parse(r.out)["messages"][0];
    EXPECT_EQ(m["disposition"]["fate"], "unplaced");
    EXPECT_EQ(doneLines(), 0u);  // a rerun with --skip-done tries them again
    expectNoDebris();
}

TEST_F(MessageSafety, AnUnusableRelaySettingStopsTheStart) {
    writeConfig("smtp_relay = mail.example.org:99999\n");
    write("m.eml", numbered(1));
    clitest::CliRun r = runCli(dir, "scan --config gw.ini --action virusclean m.eml");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("smtp_relay"), std::string::npos) << r.err;
}

TEST_F(MessageSafety, AKilledBatchRerunWithSkipDoneDeliversEachMessageOnce) {
    const int count = 300;
    std::string inputs;
    for (int i = 0; i < count; ++i) {
        write("m" + std::to_string(i) + ".eml", numbered(i));
        inputs += " m" + std::to_string(i) + ".eml";
    }
    pid_t pid = spawnCli("scan --jobs 2 --action virusclean" + inputs);
    ASSERT_GT(pid, 0);
    for (int waited = 0; waited < 30000 && doneLines() < 40; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);

    clitest::CliRun r = runCli(dir, "scan --skip-done --jobs 2 --action virusclean" + inputs);
    EXPECT_EQ(r.status, 0) << r.err;
    auto copies = copiesById(bodiesIn("var/spool/outbox"));
    EXPECT_EQ(copies.size(), static_cast<size_t>(count));
    for (const auto& c : copies) EXPECT_EQ(c.second, 1) << "message " << c.first;
    EXPECT_EQ(doneLines(), static_cast<size_t>(count));
    expectNoDebris();
}

TEST_F(MessageSafety, SigtermFinishesTheMessagesInProgressAndARerunSendsTheRestOnce) {
    smtptest::SmtpSink sink;
    ASSERT_TRUE(sink.ok()) << sink.error();
    writeConfig("smtp_relay = 127.0.0.1:" + std::to_string(sink.port()) + "\n");
    const int count = 120;
    std::string inputs;
    for (int i = 0; i < count; ++i) {
        write("m" + std::to_string(i) + ".eml", numbered(i));
        inputs += " m" + std::to_string(i) + ".eml";
    }
    pid_t pid = spawnCli("scan --config gw.ini --action virusclean" + inputs);
    ASSERT_GT(pid, 0);
    for (int waited = 0; waited < 30000 && doneLines() < 10; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (doneLines() < static_cast<size_t>(count)) {
        // Stopped early: the caller is told to come back for the rest.
        EXPECT_EQ(WEXITSTATUS(status), 75) << readFile(dir / "bg.err");
        EXPECT_NE(readFile(dir / "bg.err").find("not-started"), std::string::npos);
    }
    clitest::CliRun r = runCli(dir, "scan --config gw.ini --skip-done --action virusclean" + inputs);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> bodies;
    for (const auto& m : sink.messages()) bodies.push_back(m.data);
    auto copies = copiesById(bodies);
    EXPECT_EQ(copies.size(), static_cast<size_t>(count));
    for (const auto& c : copies) EXPECT_EQ(c.second, 1) << "message " << c.first;
}

TEST_F(MessageSafety, AKilledWritersCommittedMessagesArePlacedByTheNextRunWhileTheSpoolIsShared) {
    SharedSpool other(dir / "var/spool");
    ASSERT_TRUE(other.ok());
    const std::string writer = "0123456789abcdef";
    std::vector<std::string> ids = leaveKilledWriter(dir, writer, 3, 1);

    // Committed, not yet in place: the administrator sees them.
    clitest::CliRun r = runCli(dir, "queue list");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(countLines(r.out, "staged\t"), 3u) << r.out;
    for (const auto& id : ids) EXPECT_NE(r.out.find("staged\t" + id + "\t"), std::string::npos) << r.out;
    r = runCli(dir, "queue list --json");
    auto listed = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(listed.contains("staged")) << r.out;
    EXPECT_EQ(listed["staged"].size(), 3u);
    EXPECT_EQ(listed["staged"][0]["queue"], "outbox");
    EXPECT_EQ(listed["staged"][0]["writer"], writer);

    write("m.eml", numbered(1));
    r = runCli(dir, "scan --action virusclean m.eml");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("renamed=6 removed_staged=2"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("writers_gone=1"), std::string::npos) << r.err;
    auto copies = copiesById(bodiesIn("var/spool/outbox"));
    EXPECT_EQ(copies, (std::map<int, int>{{1, 1}, {9000, 1}, {9001, 1}, {9002, 1}}));
    for (const auto& id : ids) EXPECT_TRUE(fs::exists(dir / "var/spool/outbox" / (id + ".json"))) << id;
    EXPECT_FALSE(fs::exists(dir / "var/spool/writers" / writer));
    expectNoDebris();
    r = runCli(dir, "queue list");
    EXPECT_EQ(countLines(r.out, "staged\t"), 0u) << r.out;
}

TEST_F(MessageSafety, AMilterPlacesAKilledWritersCommittedMessagesWhileItRuns) {
    SharedSpool other(dir / "var/spool");
    ASSERT_TRUE(other.ok());
    unsigned port = miltertest::freePort();
    write("gw.ini", "[gateway]\nspool = var/spool\nstore =\nlog_level = 2\n[milter]\nsocket = inet:" +
                        std::to_string(port) + "@127.0.0.1\nrecovery_interval = 1\n");
    miltertest::MilterProcess milter(FA_CLI_BINARY, dir.string(), "gw.ini", port);
    ASSERT_TRUE(milter.ok()) << milter.log();

    // Killed after the milter started: only its periodic pass can place them.
    leaveKilledWriter(dir, "fedcba9876543210", 2, 1);
    for (int waited = 0; waited < 100 && bodiesIn("var/spool/outbox").size() < 2; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(copiesById(bodiesIn("var/spool/outbox")), (std::map<int, int>{{9000, 1}, {9001, 1}}));
    EXPECT_FALSE(fs::exists(dir / "var/spool/writers/fedcba9876543210"));
    expectNoDebris();
    EXPECT_TRUE(miltertest::canConnect(port));
    EXPECT_NE(milter.log().find("writers_gone=1"), std::string::npos) << milter.log();
    EXPECT_EQ(milter.stop(), 0) << milter.log();
}

TEST_F(MessageSafety, ABatchKilledBesideAnotherRunIsFinishedByTheRerun) {
    SharedSpool other(dir / "var/spool");
    ASSERT_TRUE(other.ok());
    const int count = 300;
    std::string inputs;
    for (int i = 0; i < count; ++i) {
        write("m" + std::to_string(i) + ".eml", numbered(i));
        inputs += " m" + std::to_string(i) + ".eml";
    }
    pid_t pid = spawnCli("scan --jobs 2 --action virusclean" + inputs);
    ASSERT_GT(pid, 0);
    for (int waited = 0; waited < 30000 && doneLines() < 40; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);

    // Every committed message is either in place or listed as staged.
    clitest::CliRun r = runCli(dir, "queue list --json");
    auto listed = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(listed.contains("staged")) << r.out << r.err;
    EXPECT_EQ(bodiesIn("var/spool/outbox").size() + listed["staged"].size(), doneLines());

    r = runCli(dir, "scan --skip-done --jobs 2 --action virusclean" + inputs);
    EXPECT_EQ(r.status, 0) << r.err;
    auto copies = copiesById(bodiesIn("var/spool/outbox"));
    EXPECT_EQ(copies.size(), static_cast<size_t>(count));
    for (const auto& c : copies) EXPECT_EQ(c.second, 1) << "message " << c.first;
    EXPECT_EQ(doneLines(), static_cast<size_t>(count));
    expectNoDebris();
    EXPECT_EQ(fs::directory_iterator(dir / "var/spool/writers"), fs::directory_iterator());
}

// The spool on a small tmpfs that fills up part-way through the batch.
// The spool on a tmpfs of `size` (a mount option such as "256k"), mounted for the test.
class TinySpool : public MessageSafety {
protected:
    explicit TinySpool(const char* size) : _size(size) {}
    void SetUp() override {
        MessageSafety::SetUp();
        fs::create_directories(dir / "var");
        const std::string options = std::string("size=") + _size;
        if (::geteuid() != 0 || ::mount("tmpfs", (dir / "var").c_str(), "tmpfs", 0, options.c_str()) != 0) {
            GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root): the full-disk case is not run";
        }
        mounted = true;
    }
    void TearDown() override {
        if (mounted) ::umount((dir / "var").c_str());
        MessageSafety::TearDown();
    }
    bool mounted = false;

private:
    const char* _size;
};

class FullDisk : public TinySpool {
protected:
    FullDisk() : TinySpool("256k") {}
};

TEST_F(FullDisk, EveryInputIsDeliveredOrNamedAndNothingHalfWrittenRemains) {
    const int count = 40;
    std::string inputs;
    for (int i = 0; i < count; ++i) {
        write("m" + std::to_string(i) + ".eml", numbered(i, 16 * 1024));
        inputs += " m" + std::to_string(i) + ".eml";
    }
    clitest::CliRun r = runCli(dir, "scan --action virusclean" + inputs);
    EXPECT_EQ(r.status, 75) << r.err;
    // A copy the full outbox refused may still have found room in the retry queue or in hold.
    auto copies = copiesById(bodiesIn({"var/spool/outbox", "var/spool/retry", "var/spool/hold"}));
    int named = 0;
    for (int i = 0; i < count; ++i) {
        bool reported = r.err.find("m" + std::to_string(i) + ".eml: unplaced") != std::string::npos;
        SCOPED_TRACE(i);
        // Each input is either kept, whole, or named on stderr: never both, never neither.
        EXPECT_NE(copies.count(i) == 1, reported);
        named += reported;
    }
    EXPECT_GT(named, 1);  // not only the first failure is named
    for (const char* queue : {"var/spool/outbox", "var/spool/retry", "var/spool/hold"}) {
        for (const auto& f : spoolFiles(queue, ".eml")) EXPECT_GT(fs::file_size(f), 16u * 1024);
    }
    expectNoDebris();
}

// A done log that is there but cannot be read: a rerun cannot tell what it would repeat, so it
// touches no input at all (nothing reaches the relay) and says why.
TEST_F(MessageSafety, AnUnreadableDoneLogStopsASkipDoneRunBeforeAnyInput) {
    smtptest::SmtpSink sink;
    ASSERT_TRUE(sink.ok()) << sink.error();
    writeConfig("smtp_relay = 127.0.0.1:" + std::to_string(sink.port()) + "\n");
    fs::create_directories(dir / "var/spool/done.log");
    write("a.eml", numbered(1));
    write("b.eml", numbered(2));
    clitest::CliRun r = runCli(dir, "scan --config gw.ini --skip-done --action virusclean a.eml b.eml");
    EXPECT_EQ(r.status, 75) << r.err;
    EXPECT_NE(r.err.find("a.eml: not-started (cannot read done log"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("b.eml: not-started"), std::string::npos) << r.err;
    EXPECT_EQ(sink.count(), 0u);
    EXPECT_TRUE(spoolFiles("var/spool", ".eml").empty());
}

// Kills at random points of a batch to a relay: each peer acceptance is in the done log as soon
// as the peer says so, so a rerun resends at most the messages that were in flight.
TEST_F(MessageSafety, RepeatedKillsOfABatchToARelayResendAtMostTheMessagesInFlight) {
    smtptest::SmtpSink sink;
    ASSERT_TRUE(sink.ok()) << sink.error();
    writeConfig("smtp_relay = 127.0.0.1:" + std::to_string(sink.port()) + "\n");
    const int count = 500, jobs = 2;
    std::string inputs;
    for (int i = 0; i < count; ++i) {
        write("m" + std::to_string(i) + ".eml", numbered(i));
        inputs += " m" + std::to_string(i) + ".eml";
    }
    const std::string args = "scan --config gw.ini --skip-done --jobs " + std::to_string(jobs) + " --action virusclean" + inputs;
    int kills = 0;
    for (size_t step : {7, 40, 3, 60, 25, 90}) {
        size_t before = sink.count();
        pid_t pid = spawnCli(args);
        ASSERT_GT(pid, 0);
        for (int waited = 0; waited < 20000 && sink.count() < before + step; ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        kills += WIFSIGNALED(status);
    }
    clitest::CliRun r = runCli(dir, args);
    EXPECT_EQ(r.status, 0) << r.err;

    std::vector<std::string> bodies;
    for (const auto& m : sink.messages()) bodies.push_back(m.data);
    auto copies = copiesById(bodies);
    EXPECT_EQ(copies.size(), static_cast<size_t>(count));
    int duplicates = 0;
    for (const auto& c : copies) duplicates += c.second - 1;
    RecordProperty("duplicates", duplicates);
    EXPECT_LE(duplicates, jobs * kills) << kills << " kills";
    expectNoDebris();
}

// The same for --out copies: a rerun writes an unfinished input's copy under the name it had,
// never "<name>-2" beside it, every copy has its report, and no temporary file of a killed run
// stays in the folder.
TEST_F(MessageSafety, RepeatedKillsOfABatchWritingCopiesLeaveOneCopyEachAndNoTemporaries) {
    const int count = 500;
    std::string inputs;
    for (int i = 0; i < count; ++i) {
        write("m" + std::to_string(i) + ".eml", numbered(i, 4096));
        inputs += " m" + std::to_string(i) + ".eml";
    }
    const std::string args = "scan --skip-done --jobs 2 --out out --action 'tagsubject:F[K]'" + inputs;
    auto copiesOut = [&] {
        size_t n = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir / "out", ec)) n += e.path().extension() == ".eml";
        return n;
    };
    for (size_t step : {5, 60, 30, 100}) {
        size_t before = copiesOut();
        pid_t pid = spawnCli(args);
        ASSERT_GT(pid, 0);
        for (int waited = 0; waited < 20000 && copiesOut() < before + step; ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    clitest::CliRun r = runCli(dir, args);
    EXPECT_EQ(r.status, 0) << r.err;

    std::vector<std::string> bodies;
    for (const auto& e : fs::directory_iterator(dir / "out")) {
        std::string name = e.path().filename().string();
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
        EXPECT_EQ(name.find("-2."), std::string::npos) << name;
        if (e.path().extension() == ".eml") {
            bodies.push_back(readFile(e.path()));
            // A report whose rename a kill cut off is put in place by the rerun.
            EXPECT_TRUE(fs::exists(fs::path(e.path()).replace_extension(".json"))) << name;
        }
    }
    auto copies = copiesById(bodies);
    EXPECT_EQ(copies.size(), static_cast<size_t>(count));
    for (const auto& c : copies) EXPECT_EQ(c.second, 1) << "message " << c.first;
}

// A 2 MB spool fills up run after run; the outbox is taken away between runs, as a mail system
// would empty it. A group's done-log append that the full disk cuts short must not leave lines
// saying "delivered" for messages that were rolled back: in the end every message is in the
// outbox once.
class SmallSpool : public TinySpool {
protected:
    SmallSpool() : TinySpool("2m") {}
};

TEST_F(SmallSpool, RerunsUntilDoneDeliverEveryMessageOnceThoughTheDiskFillsUp) {
    const int count = 500;
    std::string inputs;
    for (int i = 0; i < count; ++i) {
        write("m" + std::to_string(i) + ".eml", numbered(i));
        inputs += " m" + std::to_string(i) + ".eml";
    }
    std::vector<std::string> bodies;
    int status = -1, runs = 0, full = 0;
    while (status != 0 && runs < 30) {
        clitest::CliRun r = runCli(dir, "scan --skip-done --jobs 2 --action 'tagsubject:F[K]'" + inputs);
        status = r.status;
        ++runs;
        ASSERT_TRUE(status == 0 || status == 75 || status == 1) << status << " " << r.err;
        full += status == 75;
        std::vector<std::string> taken = bodiesIn("var/spool/outbox");
        bodies.insert(bodies.end(), taken.begin(), taken.end());
        fs::remove_all(dir / "var/spool/outbox");
    }
    EXPECT_EQ(status, 0) << runs << " runs";
    EXPECT_GT(full, 0);  // the disk did fill up
    // A message whose outbox copy the full disk refused may wait in the retry queue instead.
    std::vector<std::string> kept = bodiesIn({"var/spool/hold", "var/spool/retry"});
    bodies.insert(bodies.end(), kept.begin(), kept.end());
    auto copies = copiesById(bodies);
    EXPECT_EQ(copies.size(), static_cast<size_t>(count));
    for (const auto& c : copies) EXPECT_EQ(c.second, 1) << "message " << c.first;
}

// What a rerun does with a send that the done log says a peer took before the run that made it
// was cut short: not made again when it is the same send to the same peer and envelope, its
// refused recipients queued as the peer answered then; made again when anything differs.
TEST_F(MessageSafety, ARerunDoesNotRepeatASendAPeerAlreadyTook) {
    smtptest::SmtpSink sink;
    ASSERT_TRUE(sink.ok()) << sink.error();
    const std::string relay = "127.0.0.1:" + std::to_string(sink.port());
    writeConfig("smtp_relay = " + relay + "\n");
    const std::string input = numbered(1);
    write("m.eml", input);
    gw::RecipientOutcome later;
    later.address = "later@example.net";
    later.code = 451;
    later.reply = "451 4.2.0 try later";
    later.temporary = true;
    struct Case {
        const char* name;
        std::string peer;
        std::vector<std::string> envelope;  // recipients of the recorded send
        size_t sent;                        // messages the sink gets on the rerun
    } cases[] = {
        {"the same send", "relay " + relay, {"ok@example.net", "later@example.net"}, 0},
        {"another envelope", "relay " + relay, {"ok@example.net"}, 1},
        {"another peer", "relay 127.0.0.1:1", {"ok@example.net", "later@example.net"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "var");
        fs::create_directories(dir / "var/spool");
        size_t before = sink.count();
        gw::SentRecord sent{gw::inputDigest(input), 1, c.peer, gw::envelopeKey("a@example.org", c.envelope),
                            "250 2.0.0 OK", {later}};
        ASSERT_TRUE(spooltest::isOk(gw::appendSentRecord((dir / "var/spool/done.log").string(), sent)));
        clitest::CliRun r = runCli(dir, "scan --config gw.ini --skip-done --json --action virusclean "
                                        "--to ok@example.net --to later@example.net m.eml");
        EXPECT_EQ(r.status, c.sent == 0 ? 1 : 0) << r.err;
        EXPECT_EQ(sink.count() - before, c.sent);
        auto m = nlohmann::json::parse(r.out)["messages"][0];
        EXPECT_EQ(m["disposition"]["fate"], "delivered") << m["disposition"].dump();
        if (c.sent == 0) {
            // The recipient the peer refused for now then has its copy in the retry queue, with
            // that reply.
            auto held = spoolFiles("var/spool/retry", ".json");
            ASSERT_EQ(held.size(), 1u);
            auto sidecar = nlohmann::json::parse(readFile(held[0]));
            EXPECT_EQ(sidecar["recipients"], nlohmann::json{"later@example.net"});
            EXPECT_NE(sidecar["reason"].get<std::string>().find("try later"), std::string::npos);
        }
        // Finished now: a further rerun skips it.
        r = runCli(dir, "scan --config gw.ini --skip-done --action virusclean --to ok@example.net m.eml");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(sink.count() - before, c.sent);
    }
}

}  // namespace
