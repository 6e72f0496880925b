// Rules on the virus scanner's verdict through `scan`, against a private clamd that knows one
// signature, EICAR's: an infected attachment is deleted and the other parts pass byte for byte,
// an infected file inside a zip takes the zip with it (clamd reads the archive, the rule sees
// the part), a clean message passes unchanged, and a clamd that is down holds the message as a
// temporary failure naming clamd rather than letting it read as clean.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ArchiveWriter.h"
#include "support/CliRun.h"
#include "support/PrivateClamd.h"
#include "support/SampleFiles.h"
#include "support/VirusMail.h"

namespace {

using samplefiles::base64;

using virusmail::File;
using virusmail::message;
using virusmail::part;

class VirusRulesScan : public clitest::CliTest {};

TEST_F(VirusRulesScan, InfectedPartsGoAndTheRestPassesAsItCame) {
    clamdtest::PrivateClamd clamd;
    ASSERT_TRUE(clamd.ok()) << clamd.error();
    write("rules.ini", "[gateway]\nstore =\nspool = var/spool\n[scanner]\nclamd = unix:" + clamd.socketPath() +
                           "\n[rule virus]\nid = 1\nvirus = yes\naction = deleteattachment:F\n"
                           "[rule clean]\nid = 2\nnot virus = yes\naction = tagsubject:F[CLEAN]\n");
    const File doc{"notes.pdf", "application/pdf", "%PDF-1.4\n1 0 obj\n<<>>\nendobj\n"};
    const File eicar{"eicar.com", "application/octet-stream", clamdtest::eicar()};
    const File zipped{"invoice.zip", "application/zip",
                      archivetest::makeArchive({{"readme.txt", "hello"}, {"eicar.com", clamdtest::eicar()}})};
    struct Case {
        const char* what;
        std::vector<File> files;
        std::vector<std::string> rules;
        std::string found;
        std::vector<File> removed;
    };
    const std::vector<Case> cases = {
        // With the infected part gone, the message is clean for the rules after.
        {"an EICAR attachment", {doc, eicar}, {"virus", "clean"}, std::string("rule virus: virus: eicar.com"), {eicar}},
        {"EICAR inside a zip", {zipped, doc}, {"virus", "clean"}, std::string("rule virus: virus: eicar.com in invoice.zip"), {zipped}},
        {"a clean message", {doc}, {"clean"}, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string in = message(c.files);
        write("m.eml", in);
        std::filesystem::remove_all(dir / "out");
        clitest::CliRun r = clitest::runCli(dir, "scan --config rules.ini --json --out out m.eml");
        ASSERT_EQ(r.status, 0) << r.err << r.out;
        nlohmann::json m = nlohmann::json::parse(r.out)["messages"][0];
        EXPECT_EQ(m["rules"], nlohmann::json(c.rules)) << m.dump(1);
        if (!c.found.empty()) {
            ASSERT_TRUE(m.contains("found")) << m.dump(1);
            EXPECT_EQ(m["found"][0], c.found);
        }
        const std::string out = clitest::readFile(dir / "out/m.eml");
        std::string expectedBody = "The files you asked for.\r\n";
        for (const File& f : c.files) {
            bool gone = false;
            for (const File& g : c.removed) gone = gone || g.name == f.name;
            // A part that stays is passed on as it came, to the byte.
            if (gone) {
                EXPECT_EQ(out.find(base64(f.bytes)), std::string::npos) << f.name;
            } else {
                EXPECT_NE(out.find(part(f)), std::string::npos) << f.name << "\n" << out;
            }
        }
        EXPECT_NE(out.find(expectedBody), std::string::npos);
        EXPECT_NE(out.find("Subject: [CLEAN]files"), std::string::npos) << out;
    }
    // The actions of a rule that matched a virus read what was found in its tokens.
    write("rules.ini", "[gateway]\nstore =\nspool = var/spool\n[scanner]\nclamd = unix:" + clamd.socketPath() +
                           "\n[rule virus]\nid = 1\nvirus = yes\naction = tagsubject:F[VIRUS]\n");
    write("m.eml", message({eicar, zipped}));
    clitest::CliRun r = clitest::runCli(dir, "scan --config rules.ini --json --out out2 m.eml");
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json tokens = nlohmann::json::parse(r.out)["messages"][0]["tokens"];
    EXPECT_EQ(tokens["42"], clamdtest::eicarName()) << tokens.dump(1);
    EXPECT_EQ(tokens["35"], std::string("virus ") + clamdtest::eicarName() + ": eicar.com") << tokens.dump(1);
    EXPECT_EQ(tokens["53"], "2") << tokens.dump(1);
}

// clamd down: the message is held, temporary, and the reason names clamd; a rule that does
// not test viruses is no reason to hold.
TEST_F(VirusRulesScan, AClamdThatIsDownHoldsTheMessage) {
    clamdtest::PrivateClamd clamd;
    ASSERT_TRUE(clamd.ok()) << clamd.error();
    write("rules.ini", "[gateway]\nstore =\nspool = var/spool\n[scanner]\nclamd = unix:" + clamd.socketPath() +
                           "\nconnect_timeout = 2\n"
                           "[rule clean]\nid = 2\nnot virus = yes\naction = tagsubject:F[CLEAN]\n");
    write("m.eml", message({{"notes.pdf", "application/pdf", "%PDF-1.4\n"}}));
    clamd.stop();
    clitest::CliRun r = clitest::runCli(dir, "scan --config rules.ini --json --out out m.eml");
    nlohmann::json m = nlohmann::json::parse(r.out)["messages"][0];
    EXPECT_EQ(m["disposition"]["fate"], "held") << m.dump(1);
    EXPECT_EQ(m["disposition"]["temporary"], true) << m.dump(1);
    EXPECT_EQ(m["rules"], nlohmann::json::array()) << m.dump(1);
    const std::string reason = m["disposition"]["reason"];
    EXPECT_NE(reason.find("virus scan failed: clamd at 'unix:"), std::string::npos) << reason;
    // As for any held message.
    EXPECT_EQ(r.status, 1);
    // Kept in hold as it came, never in retry, whose next run would deliver it without the rules.
    const std::filesystem::path place = dir / m["disposition"]["place"].get<std::string>();
    EXPECT_NE(place.string().find("/hold/"), std::string::npos) << place;
    EXPECT_EQ(clitest::readFile(place), clitest::readFile(dir / "m.eml"));
    nlohmann::json meta =
        nlohmann::json::parse(clitest::readFile(std::filesystem::path(place).replace_extension(".json")), nullptr, false);
    EXPECT_EQ(meta["unscanned"], true) << meta.dump(1);
    EXPECT_EQ(meta["temporary"], false) << meta.dump(1);
    EXPECT_FALSE(std::filesystem::exists(dir / "out/m.eml")) << "nothing unscanned leaves";
    // The pipe leaves it with Postfix, to be tried again.
    write("pipe.ini", "[gateway]\nstore =\nspool = var/spool\nsmtp_relay = 127.0.0.1:9\n[scanner]\nclamd = unix:" +
                          clamd.socketPath() + "\n[rule clean]\nid = 2\nnot virus = yes\naction = tagsubject:F[CLEAN]\n");
    r = clitest::runCli(dir, "scan --pipe --config pipe.ini --from alice@example.org -- bob@example.net < m.eml");
    EXPECT_EQ(r.status, 75) << r.err;
    EXPECT_NE(r.err.find("virus scan failed: clamd at"), std::string::npos) << r.err;
}

// A rule on viruses with no scanner to ask stops the start with its place.
TEST_F(VirusRulesScan, AVirusRuleWithoutAScannerStopsTheStart) {
    write("rules.ini", "[gateway]\nstore =\nspool = var/spool\n[rule virus]\nid = 1\nvirus = yes\naction = delete\n");
    write("m.eml", message({{"notes.pdf", "application/pdf", "%PDF-1.4\n"}}));
    clitest::CliRun r = clitest::runCli(dir, "scan --config rules.ini --out out m.eml");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("[rule virus] line 4: tests virus, but [scanner] clamd names no virus scanner"),
              std::string::npos)
        << r.err;
}

// A part larger than the scanner takes will never get a verdict: a rule on viruses holds the
// message for good, naming the limit.
TEST_F(VirusRulesScan, APartTooLargeToScanIsHeldForGood) {
    clamdtest::PrivateClamd clamd;
    ASSERT_TRUE(clamd.ok()) << clamd.error();
    write("rules.ini", "[gateway]\nstore =\nspool = var/spool\n[scanner]\nclamd = unix:" + clamd.socketPath() +
                           "\nstream_max_length = 1024\n"
                           "[rule virus]\nid = 1\nvirus = yes\naction = deleteattachment:F\n");
    write("m.eml", message({{"big.bin", "application/octet-stream", std::string(4096, 'x')}}));
    clitest::CliRun r = clitest::runCli(dir, "scan --config rules.ini --json --out out m.eml");
    EXPECT_EQ(r.status, 1) << r.err;
    nlohmann::json m = nlohmann::json::parse(r.out)["messages"][0];
    EXPECT_EQ(m["disposition"]["fate"], "held") << m.dump(1);
    EXPECT_EQ(m["disposition"]["temporary"], false) << m.dump(1);
    EXPECT_EQ(m["disposition"]["reason"],
              "rule virus: cannot be scanned for viruses: big.bin: over [scanner] stream_max_length 1024 bytes "
              "(4096 bytes)");
}

}  // namespace

namespace {

// uuencoded, as old mail programs put a file in the text.
std::string uuencoded(const std::string& name, const std::string& bytes) {
    std::string out = "begin 644 " + name + "\r\n";
    for (size_t at = 0; at < bytes.size(); at += 45) {
        const std::string line = bytes.substr(at, 45);
        out += static_cast<char>(32 + line.size());
        for (size_t i = 0; i < line.size(); i += 3) {
            unsigned b[3] = {0, 0, 0};
            for (size_t k = 0; k < 3 && i + k < line.size(); ++k) b[k] = static_cast<unsigned char>(line[i + k]);
            const unsigned v[4] = {b[0] >> 2, ((b[0] & 3) << 4) | (b[1] >> 4), ((b[1] & 15) << 2) | (b[2] >> 6),
                                   b[2] & 63};
            for (unsigned c : v) out += static_cast<char>(c == 0 ? '`' : 32 + c);
        }
        out += "\r\n";
    }
    return out + "`\r\nend\r\n";
}

// What no attachment shows is scanned too: each text part on its own, then the message whole
// once. A virus with no attachment to cut out takes the message with it, since removing the
// attachments would pass it on infected. Inside an archive, the report names the member.
TEST_F(VirusRulesScan, TextPartsTheWholeMessageAndArchiveMembers) {
    clamdtest::PrivateClamd clamd;
    ASSERT_TRUE(clamd.ok()) << clamd.error();
    write("rules.ini", "[gateway]\nstore =\nspool = var/spool\n[scanner]\nclamd = unix:" + clamd.socketPath() +
                           "\n[rule virus]\nid = 1\nvirus = yes\naction = deleteattachment:F\n");
    const std::string head = "From: alice@example.org\r\nTo: bob@example.net\r\nSubject: files\r\n";
    const std::string nested = archivetest::makeArchive(
        {{"readme.txt", "hello"}, {"inner.zip", archivetest::makeArchive({{"a.txt", "a"}, {"eicar.com", clamdtest::eicar()}})}});
    struct Case {
        const char* what;
        std::string message;
        const char* fate;
        std::string found;
        std::string detected;  // token 35
    } cases[] = {
        {"EICAR as a second text part",
         head + "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n"
                "Content-Type: text/plain\r\n\r\nHello\r\n--B\r\nContent-Type: text/plain\r\n\r\n" +
             clamdtest::eicar() + "\r\n--B--\r\n",
         "consumed", "rule virus: virus: part 2", std::string("virus ") + clamdtest::eicarName() + ": part 2"},
        {"EICAR uuencoded in the text", head + "\r\nHello, see below.\r\n\r\n" + uuencoded("eicar.com", clamdtest::eicar()),
         "consumed", "rule virus: virus: the message", std::string("virus ") + clamdtest::eicarName() + ": the message"},
        {"EICAR two archives deep", message({{"invoice.zip", "application/zip", nested}}), "written",
         "rule virus: virus: eicar.com in invoice.zip/inner.zip",
         std::string("virus ") + clamdtest::eicarName() + ": invoice.zip/inner.zip/eicar.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write("m.eml", c.message);
        std::filesystem::remove_all(dir / "out");
        clitest::CliRun r = clitest::runCli(dir, "scan --config rules.ini --json --out out m.eml");
        ASSERT_EQ(r.status, 0) << r.err << r.out;
        nlohmann::json m = nlohmann::json::parse(r.out)["messages"][0];
        EXPECT_EQ(m["disposition"]["fate"], c.fate) << m.dump(1);
        ASSERT_TRUE(m.contains("found")) << m.dump(1);
        EXPECT_EQ(m["found"][0], c.found);
        EXPECT_EQ(m["tokens"]["35"], c.detected) << m["tokens"].dump(1);
        if (std::string(c.fate) == "written") {
            EXPECT_EQ(clitest::readFile(dir / "out/m.eml").find(base64(nested)), std::string::npos);
        }
    }
}

// [scanner] pass_unscanned = yes: a clamd that is down lets the message go on; the rules on
// viruses do not run, and the message's line says which and why.
TEST_F(VirusRulesScan, PassUnscannedLetsTheMessageGoOnWithALogLine) {
    clamdtest::PrivateClamd clamd;
    ASSERT_TRUE(clamd.ok()) << clamd.error();
    write("rules.ini", "[gateway]\nstore =\nspool = var/spool\n[scanner]\nclamd = unix:" + clamd.socketPath() +
                           "\nconnect_timeout = 2\npass_unscanned = yes\n"
                           "[rule virus]\nid = 1\nvirus = yes\naction = deleteattachment:F\n"
                           "[rule tag]\nid = 2\naction = tagsubject:F[SEEN]\n");
    write("m.eml", message({{"notes.pdf", "application/pdf", "%PDF-1.4\n"}}));
    clamd.stop();
    clitest::CliRun r = clitest::runCli(dir, "scan --config rules.ini --json --out out m.eml");
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json m = nlohmann::json::parse(r.out)["messages"][0];
    EXPECT_EQ(m["disposition"]["fate"], "written") << m.dump(1);
    EXPECT_EQ(m["rules"], nlohmann::json({"tag"})) << m.dump(1);
    ASSERT_TRUE(m.contains("unscanned")) << m.dump(1);
    EXPECT_EQ(m["unscanned"][0].get<std::string>().rfind("rule virus: virus scan failed: clamd at 'unix:", 0), 0u)
        << m.dump(1);
    EXPECT_NE(r.err.find(" unscanned=rule virus: virus scan failed: clamd at"), std::string::npos) << r.err;
    EXPECT_NE(clitest::readFile(dir / "out/m.eml").find("Subject: [SEEN]files"), std::string::npos);
}

}  // namespace
