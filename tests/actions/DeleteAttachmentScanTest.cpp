// Attachment deletion end to end: `filteraction scan --mark PART --action deleteattachment` on
// real multipart messages. The marked parts go, every other part comes out byte for byte, the
// body stays, and the result still parses for an independent MIME reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "MimeModel.h"
#include "msgu.h"
#include "ovmsg/MimeTestUtil.h"
#include "support/CliRun.h"

namespace fs = std::filesystem;

namespace {

// True when path is the mark itself or lies below it. With mark "1", both "1" and "1.2" match, but
// "12" does not, because the compare needs the two-character prefix "1.".
bool under(const std::string& path, const std::string& mark) {
    return path == mark || path.compare(0, mark.size() + 1, mark + ".") == 0;
}

// The number of parts Python's email package finds, or -1 when it reports a defect.
int pythonPartCount(const fs::path& file) {
    // The file path is passed to Python inside single quotes. The script prints -1 if any walked
    // part reports a defect; otherwise it prints the number of parts walk() yields, the message
    // itself included.
    std::string cmd = "/usr/bin/python3 -c \"import sys,email,email.policy;"
                      "m=email.message_from_bytes(open(sys.argv[1],'rb').read(),policy=email.policy.default);"
                      "d=[x for p in m.walk() for x in p.defects];print(-1 if d else len(list(m.walk())))\" '" +
                      file.string() + "'";
    // -2 stands for popen failing or no integer being read. It cannot be confused with -1 (a
    // defect) or with a real count.
    int n = -2;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        if (fscanf(p, "%d", &n) != 1) n = -2;
        pclose(p);
    }
    return n;
}

// Each case writes in.eml, runs the command-line scan into out/, and compares the result with the
// parse of the input.
class DeleteAttachmentScan : public clitest::CliTest {
protected:
    // Runs the action with the marks and checks what came out against the input.
    void check(const std::string& input, const std::vector<std::string>& marks, const std::string& extra = "") {
        // Every case overwrites the same input file, so each case stands alone.
        write("in.eml", input);
        std::string args = "scan --action deleteattachment:F --out out --json " + extra;
        for (const auto& m : marks) args += " --mark " + m;
        fs::remove_all(dir / "out");  // --out never replaces an earlier case's output
        fs::create_directories(dir / "out");
        clitest::CliRun r = clitest::runCli(dir, args + " in.eml");
        ASSERT_EQ(r.status, 0) << r.err << r.out;
        // The JSON report's first message holds the action result, the tokens and the log.
        auto report = nlohmann::json::parse(r.out);
        const auto& m = report["messages"][0];
        EXPECT_TRUE(m["actions"][0]["result"].get<bool>());
        EXPECT_FALSE(m["tokens"].contains("0"));
        EXPECT_FALSE(m["tokens"].contains("1"));
        const std::string output = clitest::readFile(dir / "out/in.eml");

        // The input is parsed again here, so the expected outcome comes from the input's own part
        // list and not from the output.
        mimetest::MessagePtr in = mimetest::parse(input);
        std::set<std::string> removedLeaves;
        size_t expectedParts = 1;  // the message itself, for Python
        size_t deletedLines = 0;
        for (const auto& p : OvMsg_ListParts(in.get())) {
            auto* e = static_cast<ovmsg::EntityImpl*>(p.entity);
            bool body = msgu::isBody(in.get(), p.entity);
            bool marked = false;
            // A part counts as marked when it lies under any mark and is not itself the body.
            for (const auto& mk : marks) marked = marked || (under(p.path, mk) && !body);
            // One log line is expected per mark that names a part exactly, unless that part is the
            // body. For marks {"1.1", "3"}, with 1.1 as the body, this counts 1.
            for (const auto& mk : marks) deletedLines += (p.path == mk && !body);
            const bool leaf = e->children().empty();
            std::string content = e->encodedContent();
            if (marked) {
                // Content that appears once in the input must be gone from the output.
                if (leaf && content.size() > 16 && input.find(content) == input.rfind(content))
                    removedLeaves.insert(content);
                continue;
            }
            // Every part that stays adds one to what Python must count.
            ++expectedParts;
            // Only leaves are compared byte for byte, by their header block and their encoded
            // content.
            if (!leaf) continue;
            SCOPED_TRACE(p.path);
            std::string block;
            // The raw fields are joined in order and searched for as one string. Reordering or
            // rewriting any header therefore fails the check.
            for (const auto& f : e->fields()) block += f->raw();
            EXPECT_NE(output.find(block), std::string::npos) << "headers of a kept part changed";
            EXPECT_NE(output.find(content), std::string::npos) << "content of a kept part changed";
        }
        for (const auto& gone : removedLeaves) EXPECT_EQ(output.find(gone), std::string::npos);
        // The output must parse without defects and hold exactly the kept parts plus the message.
        EXPECT_EQ(pythonPartCount(dir / "out/in.eml"), static_cast<int>(expectedParts));
        size_t traced = 0;
        // Counts log lines that begin with the deletion prefix. The count must equal deletedLines.
        for (const auto& l : m["log"])
            traced += l["text"].get<std::string>().rfind("[DeleteAttachment]Deleted the MIME Entity (0x", 0) == 0;
        EXPECT_EQ(traced, deletedLines);
    }
};

TEST_F(DeleteAttachmentScan, MarkedPartsGoAndTheRestIsUntouched) {
    const std::string fixture = mimetest::fixture("mixed-attachments.eml");
    struct Case {
        const char* name;
        std::vector<std::string> marks;
        std::string extra;
    } cases[] = {
        {"one attachment", {"2"}, ""},
        {"two attachments, first and last", {"2", "4"}, ""},
        {"the body is never removed", {"1.1", "3"}, ""},
        {"list under token 1", {"3"}, "--token 11=1"},
        {"the whole alternative container of the body stays", {"1"}, ""},
    };
    // SCOPED_TRACE labels each case, since all of them write into the same directory.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        check(fixture, c.marks, c.extra);
    }
}

TEST_F(DeleteAttachmentScan, MessagesOfTheCorpus) {
    const std::string corpus = mimetest::corpusDir();
    struct Case {
        const char* file;
        std::vector<std::string> marks;
    } cases[] = {
        {"m0013.txt", {"1"}},
        {"m2005.txt", {"1.2", "3"}},
        {"m3004.txt", {"2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string input = mimetest::readFile(corpus + "/" + c.file);
        FA_NEED_CORPUS(!input.empty());
        check(input, c.marks);
    }
}

// "%VIRUSACTION%" is read in the gateway's locale.
TEST_F(DeleteAttachmentScan, TheVirusActionTextFollowsTheGatewayLocale) {
    // en.ini must be written before the replace below, because replace changes ini in place.
    std::string ini = mimetest::readFile(FA_TEST_DATA "/../../examples/gateway.ini");
    ASSERT_NE(ini.find("locale =\n"), std::string::npos);
    write("en.ini", ini);
    // Replaces the 9 characters of "locale =\n" with a Japanese locale setting.
    write("ja.ini", ini.replace(ini.find("locale =\n"), 9, "locale = ja\n"));
    write("in.eml", mimetest::fixture("mixed-attachments.eml"));
    fs::create_directories(dir / "out");
    struct Case {
        const char* config;
        const char* text;
    } cases[] = {{"en.ini", "All attachments were deleted."}, {"ja.ini", "添付ファイルはすべて削除されました。"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        clitest::CliRun r = clitest::runCli(
            dir, std::string("scan --config ") + c.config + " --action deleteattachment --token 8=1 --out out --json in.eml");
        ASSERT_EQ(r.status, 0) << r.err << r.out;
        auto report = nlohmann::json::parse(r.out);
        // The message's token 43 must hold the virus action text in that configuration's language.
        EXPECT_EQ(report["messages"][0]["tokens"]["43"], c.text);
    }
}

// Mark 9 names no part of the fixture, and the run must exit with status 2.
TEST_F(DeleteAttachmentScan, AMarkTheMessageLacksIsABadRequest) {
    write("in.eml", mimetest::fixture("mixed-attachments.eml"));
    clitest::CliRun r = clitest::runCli(dir, "scan --action deleteattachment --mark 9 --json in.eml");
    EXPECT_EQ(r.status, 2) << r.out;
}

}  // namespace
