// Guards the message arguments of a scan: what is refused before anything runs (and why), that a
// file is read whole only when its turn comes, the --out names that never replace one another,
// and the progress line's text.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "ActionUtils.h"
#include "HostStartup.h"
#include "ScanInputs.h"
#include "ScanJob.h"
#include "ScanProgress.h"
#include "support/FaultyFileEnv.h"
#include "support/StatusCheck.h"

namespace fs = std::filesystem;

namespace {

// Gives each test its own temp directory, named by process id and test name, emptied before and
// removed after. Concurrent runs and reruns thus never see one another's files.
class ScanInputs : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("fa-inputs-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    // Builds the full path string that checkInput receives and quotes back, so expected error
    // texts are built with it too.
    std::string path(const std::string& name) const { return (dir / name).string(); }
    // Binary mode writes the bytes exactly, including CR, NUL and high bytes.
    void write(const std::string& name, const std::string& bytes) const {
        std::ofstream(dir / name, std::ios::binary) << bytes;
    }
    fs::path dir;
};

// Each case must fail checkInput with an error containing its reason, and must leave bytes empty.
TEST_F(ScanInputs, WhatIsNoMessageIsRefusedWithItsReason) {
    write("empty.eml", "");
    write("blank-first.eml", "\nFrom: a@example.org\n\nbody\n");
    write("random.eml", std::string("\x8f\x01\xfe\x00\x7f zz", 8));
    // 2000 bytes with neither a colon nor a line end.
    write("no-colon.eml", std::string(2000, 'A'));
    // A field name containing spaces does not make a header line, so this file is refused like the
    // others.
    write("space-in-name.eml", "Not a header: value\n\nbody\n");
    fs::create_directory(dir / "folder");
    // The FIFO inside dir reaches the "not a regular file" refusal for a named pipe; /dev/null
    // reaches it for a device.
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string reason;
    } cases[] = {
        {path("missing.eml"), "cannot read '" + path("missing.eml") + "': No such file or directory"},
        {path("folder"), "'" + path("folder") + "' is a directory"},
        {path("fifo"), "'" + path("fifo") + "' is not a regular file"},
        {"/dev/null", "'/dev/null' is not a regular file"},
        {path("empty.eml"), "'" + path("empty.eml") + "' is empty"},
        {path("blank-first.eml"), "has no header block"},
        {path("random.eml"), "has no header block"},
        {path("no-colon.eml"), "has no header block"},
        {path("space-in-name.eml"), "has no header block"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string bytes, error;
        // bytes and error are fresh for each case, so a leftover from an earlier case cannot hide
        // a failure.
        EXPECT_FALSE(gw::checkInput(c.path, bytes, error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        // A refused input must never hand back partial bytes.
        EXPECT_TRUE(bytes.empty());
    }
}

TEST_F(ScanInputs, AFileIsCheckedWithoutBeingReadAndReadWhole) {
    // About 300 KB of body, so the read is checked for returning the whole file, not one buffer's
    // worth.
    std::string message = "Return-Path: <a@example.org>\r\nFrom: a@example.org\r\n\r\n" + std::string(300000, 'x');
    write("m.eml", message);
    std::string bytes, error;
    ASSERT_TRUE(gw::checkInput(path("m.eml"), bytes, error)) << error;
    EXPECT_TRUE(bytes.empty());  // only standard input is taken at check time
    ASSERT_TRUE(gw::readInput(path("m.eml"), bytes, error)) << error;
    EXPECT_EQ(bytes, message);

    // Changed between the check and its turn: refused the same way, with the system's reason.
    write("m.eml", "");
    // Emptied after its check, the file is refused by readInput with the same "is empty" wording
    // that checkInput uses.
    EXPECT_FALSE(gw::readInput(path("m.eml"), bytes, error));
    EXPECT_NE(error.find("is empty"), std::string::npos) << error;
    fs::remove(dir / "m.eml");
    // Once the file is removed, the error ends in the system's text for a missing file.
    EXPECT_FALSE(gw::readInput(path("m.eml"), bytes, error));
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

TEST_F(ScanInputs, PermissionDeniedCarriesTheSystemsReason) {
    // Running as root would let the read succeed despite the permissions, so the test is skipped
    // there.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    write("secret.eml", "From: a@example.org\n\nx\n");
    fs::permissions(dir / "secret.eml", fs::perms::none);
    std::string bytes, error;
    EXPECT_FALSE(gw::checkInput(path("secret.eml"), bytes, error));
    // The whole text is compared: "cannot read", the quoted path, a colon, then the system's
    // reason.
    EXPECT_EQ(error, "cannot read '" + path("secret.eml") + "': Permission denied");
}

// The rows show the rule. A name is the input's base name without extension, turned into the first
// free name among name, name-2, name-3 and so on, checking both earlier names in the list and
// files already in out.
TEST_F(ScanInputs, OutputNamesNeverCollide) {
    std::string out = dir.string();
    write("taken.eml", "earlier run");
    struct Case {
        std::vector<std::string> inputs;
        std::vector<std::string> names;
    } cases[] = {
        {{"a.eml", "b.eml"}, {"a", "b"}},
        {{"x/a.eml", "y/a.eml", "a.txt", "a"}, {"a", "a-2", "a-3", "a-4"}},
        {{"a.eml", "a-2.eml", "z/a.eml"}, {"a", "a-2", "a-3"}},
        {{"taken.eml", "t/taken.eml"}, {"taken-2", "taken-3"}},  // never over an earlier run's file
        {{"-"}, {"stdin"}},
        {{"we ird/..eml", "../.."}, {"_", "_-2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inputs.front());
        // For example, x/a.eml, y/a.eml, a.txt and a all reduce to "a", so they become a, a-2,
        // a-3, a-4 in order.
        std::vector<std::string> got = gw::outputNames(out, c.inputs);
        ASSERT_EQ(got.size(), c.names.size());
        // Every name is a full path in out with .eml added. In the third row, a-2.eml claims a-2,
        // so z/a.eml gets a-3.
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], out + "/" + c.names[i] + ".eml");
    }
}

TEST(ScanProgress, TheLineSaysDoneRateAndTimeLeft) {
    // Worked example: 10 done in 5 s is 2.0 messages/s, and the 90 left at that rate take 45 s,
    // shown as 0:00:45.
    EXPECT_EQ(gw::progressText(10, 100, 5.0), "10/100 messages, 2.0 messages/s, ETA 0:00:45");
    // With nothing done and no time elapsed, no rate exists, so the time left is "unknown".
    EXPECT_EQ(gw::progressText(0, 100, 0.0), "0/100 messages, 0.0 messages/s, ETA unknown");
    // 1 in 2 s is 0.5 messages/s, and 100000 left take 200000 s, which is 55:33:20. Hours are
    // therefore not wrapped at 24.
    EXPECT_EQ(gw::progressText(1, 100001, 2.0), "1/100001 messages, 0.5 messages/s, ETA 55:33:20");
    // When done equals the total the line says "done" in place of an ETA; the rate is still 7 done
    // over 1.0 s.
    EXPECT_EQ(gw::progressText(7, 7, 1.0), "7/7 messages, 7.0 messages/s, done");
}

TEST(ScanProgress, DisabledPrintsNothing) {
    char* text = nullptr;
    size_t size = 0;
    // open_memstream gives an in-memory FILE, so the test can read what ScanProgress wrote. text
    // and size are valid only after fclose.
    FILE* sink = open_memstream(&text, &size);
    ASSERT_NE(sink, nullptr);
    {
        // Each progress object has its own scope, so its destructor runs before the next one
        // starts and before the stream is closed.
        gw::ScanProgress progress(3, false, sink);
        for (int i = 0; i < 3; ++i) progress.advance();
    }
    {
        gw::ScanProgress progress(2, true, sink);
        progress.advance();
        progress.advance();
    }
    std::fclose(sink);
    std::string written(text, size);
    std::free(text);
    // Only the enabled one drew, and it ended its line.
    EXPECT_EQ(written.find("/3 messages"), std::string::npos);
    EXPECT_NE(written.find("2/2 messages"), std::string::npos) << written;
    EXPECT_EQ(written.back(), '\n');
}

// The batch reads each file when its turn comes: a file that went away after the arguments were
// checked leaves that input unplaced (the caller keeps it) and the others go on.
TEST_F(ScanInputs, TheBatchReadsEachFileWhenItsTurnComes) {
    // The settings put the spool inside dir, leave store empty, and point resources at a directory
    // relative to the test data.
    write("gw.ini", "[gateway]\nspool = " + path("spool") + "\nstore =\nlog_level = 1\nresources = " +
                        std::string(FA_TEST_DATA "/../../resources") + "\n");
    gw::HostContext host;
    ASSERT_TRUE(spooltest::isOk(gw::startHost(path("gw.ini"), "", host, true)));
    std::string error;
    host.log.setQuiet(true);

    gw::ScanRequest request;
    gw::ActionSpec spec;
    ASSERT_TRUE(gw::parseActionSpec("virusclean", spec, error)) << error;
    request.actions.push_back(spec);
    request.keepReports = false;
    std::vector<gw::ScanInput> inputs;
    for (const char* name : {"a.eml", "b.eml", "c.eml"}) {
        write(name, std::string("From: a@example.org\nTo: b@example.org\nSubject: ") + name + "\n\nx\n");
        gw::ScanInput input;
        input.path = path(name);
        // readWhenStarted defers reading to the input's turn inside runScan. That is what lets the
        // removal of b.eml below take effect after setup.
        input.readWhenStarted = true;
        inputs.push_back(input);
    }
    // b.eml is removed after its ScanInput was built, so it goes away between the setup and its
    // turn.
    fs::remove(dir / "b.eml");

    gw::ScanSummary summary = gw::runScan(request, inputs, {host.spool, host.namedObjects, &host.log});
    ActionUtils::reset();  // no later test may log into this host's logger
    EXPECT_TRUE(summary.messages.empty());  // no report kept when none is asked for
    // The unplaced entry is the path, then ": unplaced", then the readInput error in parentheses.
    ASSERT_EQ(summary.unplaced.size(), 1u);
    EXPECT_EQ(summary.unplaced[0], path("b.eml") + ": unplaced (cannot read '" + path("b.eml") +
                                       "': No such file or directory)");
    size_t delivered = 0;
    for (const auto& e : fs::directory_iterator(dir / "spool/outbox")) delivered += e.path().extension() == ".eml";
    // a.eml and c.eml still reach the outbox: one unreadable input does not stop the rest.
    EXPECT_EQ(delivered, 2u);
}

// The file system the batch is handed is the one its commit group flushes through, on the
// group's own thread: a directory sync that fails there reaches every message in that directory.
TEST_F(ScanInputs, TheBatchCommitsThroughTheFileSystemItIsHanded) {
    write("gw.ini", "[gateway]\nspool = " + path("spool") + "\nstore =\nlog_level = 1\nresources = " +
                        std::string(FA_TEST_DATA "/../../resources") + "\n");
    gw::HostContext host;
    ASSERT_TRUE(spooltest::isOk(gw::startHost(path("gw.ini"), "", host, true)));
    host.log.setQuiet(true);
    std::vector<gw::ScanInput> inputs;
    for (const char* name : {"a.eml", "b.eml"}) {
        write(name, std::string("From: a@example.org\nTo: b@example.org\nSubject: ") + name + "\n\nx\n");
        gw::ScanInput input;
        input.path = path(name);
        input.readWhenStarted = true;
        inputs.push_back(input);
    }
    spooltest::FaultyFileEnv files;
    // Every directory sync of the outbox is made to fail with EIO, while writes still succeed.
    files.failDirectorySync(path("spool/outbox"), EIO);
    gw::ScanRequest request;
    gw::ActionSpec spec;
    std::string error;
    ASSERT_TRUE(gw::parseActionSpec("virusclean", spec, error)) << error;
    request.actions.push_back(spec);
    request.keepReports = true;
    request.commitGroup = {64, std::chrono::hours(1)};  // one flush, when the batch ends
    // The faulty file system is the last member passed, so the commit group flushes through it.
    gw::ScanSummary summary =
        gw::runScan(request, inputs, {host.spool, host.namedObjects, &host.log, nullptr, nullptr, files});
    ActionUtils::reset();
    ASSERT_EQ(summary.messages.size(), 2u);
    // Both messages were placed in the one outbox, so the failed sync must show in each message's
    // report.
    for (const auto& m : summary.messages) {
        const std::string text = m.dump();
        EXPECT_NE(text.find("cannot sync directory '" + path("spool/outbox") + "'"), std::string::npos) << text;
    }
}

}  // namespace
