// Attachment rules through `scan`, on files made here the way senders hide them: a program
// renamed .pdf, a script in a zip, in a zip in a zip, in a 7z and a tar.gz, an encrypted zip, a
// name in RFC 2231 or an encoded word, a name that hides its extension behind a right-to-left
// override, and an archive bomb. Each row says which rules ran, what the first of them found,
// and which parts `deleteattachment` took out; a rule after the deletion no longer sees the part
// it took. The notification test reads the file tokens back from the mail a sink received.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ArchiveWriter.h"
#include "support/CliRun.h"
#include "support/SampleFiles.h"
#include "support/SmtpSink.h"

namespace {

using samplefiles::base64;

// The bytes are decoded; message base64-encodes them, so each test states the content as it is.
struct Attachment {
    std::string headers;  // Content-Type and Content-Disposition lines, each ending in CR LF
    std::string bytes;    // decoded
};

// Every message starts with the same text/plain body as part 1, and the test checks that it
// survives every scan. The attachments follow from part 2, each base64-encoded under the headers
// given.
std::string message(const std::vector<Attachment>& attachments) {
    std::string m =
        "From: alice@example.org\r\nTo: bob@example.net\r\nSubject: files\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"BOUND\"\r\n\r\n"
        "--BOUND\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nThe files you asked for.\r\n";
    for (const Attachment& a : attachments) {
        m += "--BOUND\r\n" + a.headers + "Content-Transfer-Encoding: base64\r\n\r\n" + base64(a.bytes);
    }
    return m + "--BOUND--\r\n";
}

// Puts the name in both the Content-Type name and the Content-Disposition filename, inserted raw,
// so control bytes such as an override pass through unencoded.
Attachment file(const std::string& name, const std::string& type, const std::string& bytes) {
    return {"Content-Type: " + type + "; name=\"" + name + "\"\r\nContent-Disposition: attachment; filename=\"" +
                name + "\"\r\n",
            bytes};
}

// Shorthand for makeArchive with its default Format, used wherever these tests build a .zip.
std::string zip(const std::vector<archivetest::Entry>& entries) { return archivetest::makeArchive(entries); }

// Rules run in the order of their ids. archive_size_limit of 1048576 bytes is what the bomb's
// entry exceeds: 8u << 20 is 8388608 bytes. The two .js rules differ only in the size test, which
// lets one case show both of them matching one file. zip-left sits last so each case shows whether
// a zip survived to reach it.
const char kRules[] =
    "[gateway]\nstore =\nspool = var/spool\narchive_size_limit = 1048576\n"
    "[rule program]\nid = 1\n"
    "attachment_type_detected = application/x-*executable*\n"
    "attachment_type_detected = application/x-dosexec\n"
    "attachment_type_detected = application/vnd.microsoft.portable-executable\n"
    "action = tagsubject:F[PROGRAM]\n"
    "[rule large-script]\nid = 2\nattachment_name = *.js\nattachment_size = >1K\naction = tagsubject:F[LARGE]\n"
    "[rule script]\nid = 3\nattachment_name = *.js\naction = deleteattachment:F\n"
    "[rule exe]\nid = 4\nattachment_name = *.exe\naction = tagsubject:F[EXE]\n"
    "[rule encrypted]\nid = 5\narchive_encrypted = yes\naction = tagsubject:F[LOCKED]\n"
    "[rule unscannable]\nid = 6\nunscannable = yes\naction = tagsubject:F[UNSCANNED]\n"
    "[rule zip-left]\nid = 7\nattachment_name = *.zip\naction = tagsubject:F[ZIP]\n";

class AttachmentRulesScan : public clitest::CliTest {};

TEST_F(AttachmentRulesScan, EachFileIsFoundWhereverItHides) {
    write("rules.ini", kRules);
    const std::string script = "alert('hi');\n";
    const std::string rlo = "\xE2\x80\xAE";  // U+202E
    // Archive formats besides the default: 7z, a pax tar through gzip, and a zip encrypted with a
    // passphrase.
    archivetest::Format sevenZip;
    sevenZip.format = "7zip";
    archivetest::Format tarGz;
    tarGz.format = "pax";
    tarGz.filter = "gzip";
    archivetest::Format locked;
    locked.options = "zip:encryption=zipcrypt";
    locked.passphrase = "secret";
    // A small text body that none of the rules matches, used as the companion attachment and as
    // the clean case.
    const std::string doc = "%PDF-1.4\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n";

    struct Case {
        const char* what;
        // Listed after the fixed text part, so the first of them is part 2.
        std::vector<Attachment> files;
        // The names of the rules that ran, in order, compared as an exact list.
        std::vector<std::string> rules;
        std::string found;                // the first rule's find, as the report words it
        std::vector<std::string> kept;    // file names still in the message written out
        std::vector<std::string> removed;  // file names no longer in it
    } cases[] = {
        {"an ELF program renamed .pdf",
         {file("report.pdf", "application/pdf", samplefiles::elfHeader()), file("notes.pdf", "application/pdf", doc)},
         {"program"},
         "rule program: detected type application/x-*executable*: report.pdf",
         {"report.pdf", "notes.pdf"},
         {}},
        {"a program sent as a nameless text part",
         {{"Content-Type: text/plain; charset=us-ascii\r\n", samplefiles::elfHeader()}},
         {"program"},
         "rule program: detected type application/x-*executable*: part 2",
         {},
         {}},
        {"a PE program renamed .pdf",
         {file("scan.pdf", "application/pdf", samplefiles::peHeader())},
         {"program"},
         "",
         {"scan.pdf"},
         {}},
        {"a script in a zip",
         {file("invoice.zip", "application/zip", zip({{"src/a.js", script}, {"readme.txt", "hello"}})),
          file("notes.pdf", "application/pdf", doc)},
         {"script"},
         "rule script: file name *.js: src/a.js in invoice.zip",
         {"notes.pdf"},
         {"invoice.zip"}},
        {"a script in a zip in a zip",
         {file("outer.zip", "application/zip", zip({{"inner.zip", zip({{"a.js", script}})}}))},
         {"script"},
         "rule script: file name *.js: a.js in outer.zip/inner.zip",
         {},
         {"outer.zip"}},
        {"a large script in a 7z: both script rules, one file",
         {file("bundle.7z", "application/x-7z-compressed",
               archivetest::makeArchive({{"big.js", std::string(4096, 'x')}, {"tiny.txt", "y"}}, sevenZip))},
         {"large-script", "script"},
         "rule large-script: file name *.js, size >1K: big.js in bundle.7z",
         {},
         {"bundle.7z"}},
        {"a large file and a small script are not one large script",
         {file("mixed.tar.gz", "application/gzip",
               archivetest::makeArchive({{"big.txt", std::string(4096, 'x')}, {"a.js", script}}, tarGz))},
         {"script"},
         "rule script: file name *.js: a.js in mixed.tar.gz",
         {},
         {"mixed.tar.gz"}},
        {"an encrypted zip",
         {file("locked.zip", "application/zip", archivetest::makeArchive({{"payroll.xls", "data"}}, locked))},
         {"encrypted", "zip-left"},
         "rule encrypted: encrypted: locked.zip",
         {"locked.zip"},
         {}},
        {"an RFC 2231 name",
         {{"Content-Type: application/octet-stream\r\n"
           "Content-Disposition: attachment; filename*=utf-8''r%C3%A9sum%C3%A9%2Eexe\r\n",
           "MZ"}},
         {"exe"},
         "rule exe: file name *.exe: r\xC3\xA9sum\xC3\xA9.exe",
         {},
         {}},
        {"an encoded-word name",
         {{"Content-Type: application/octet-stream; name=\"=?utf-8?B?0YHRh9C10YIuZXhl?=\"\r\n", "MZ"}},
         {"exe"},
         "rule exe: file name *.exe: \xD1\x81\xD1\x87\xD0\xB5\xD1\x82.exe",
         {},
         {}},
        {"a right-to-left override hiding .exe",
         {file("invoice" + rlo + "fdp.exe", "application/pdf", doc)},
         {"exe"},
         "rule exe: file name *.exe: invoicefdp.exe",
         {},
         {}},
        {"an archive bomb",
         {file("bomb.zip", "application/zip", zip({{"zeros.bin", "", 8u << 20}}))},
         {"unscannable", "zip-left"},
         "rule unscannable: unscannable: bomb.zip (over archive_size_limit: more than 1048576 bytes expanded)",
         {"bomb.zip"},
         {}},
        {"a clean message", {file("notes.pdf", "application/pdf", doc)}, {}, "", {"notes.pdf"}, {}},
    };
    // Each case rewrites m.eml and clears out first, so kept and removed are judged on this case's
    // output alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write("m.eml", message(c.files));
        std::filesystem::remove_all(dir / "out");
        clitest::CliRun r = clitest::runCli(dir, "scan --config rules.ini --json --out out m.eml");
        ASSERT_EQ(r.status, 0) << r.err;
        nlohmann::json m = nlohmann::json::parse(r.out)["messages"][0];
        // In the zip cases where script deletes the archive, zip-left is absent because no .zip is
        // left for it. In the encrypted and bomb cases it runs after the flagging rule. In the 7z
        // case both .js rules fire on big.js (4096 bytes, over 1K). In the tar.gz case the
        // 4096-byte file is not .js and the .js file is small, so only script fires.
        EXPECT_EQ(m["rules"], nlohmann::json(c.rules));
        // Only the first finding is compared. An empty expectation skips the check, as in the PE
        // case, which only asserts that program ran.
        if (!c.found.empty()) {
            ASSERT_TRUE(m.contains("found")) << m.dump(1);
            // Stored names appear without the override, so invoice, U+202E, fdp.exe reads
            // invoicefdp.exe. A nameless part appears as part 2. An archive member reads as path
            // in archive, with nested archives joined by a slash.
            EXPECT_EQ(m["found"][0], c.found);
        }
        if (c.rules.empty()) {
            EXPECT_FALSE(m.contains("found"));
        }
        const std::string out = clitest::readFile(dir / "out/m.eml");
        // Names are searched in the raw rewritten message, so a kept name must appear in its
        // headers and a removed one nowhere at all.
        for (const auto& name : c.kept) EXPECT_NE(out.find(name), std::string::npos) << name;
        for (const auto& name : c.removed) EXPECT_EQ(out.find(name), std::string::npos) << name;
        // The text part is never removed, whatever rules ran.
        EXPECT_NE(out.find("The files you asked for."), std::string::npos);
    }
}

// A rule's matched parts join the parts the request marked (part 4 here); a later rule that
// matched no file deletes nothing more, its marks naming parts already gone.
TEST_F(AttachmentRulesScan, MatchedPartsJoinTheRequestsMarks) {
    write("rules.ini", "[gateway]\nstore =\nspool = var/spool\n"
                       "[rule everyone]\nid = 1\nsender = *\naction = deleteattachment:F\n"
                       "[rule script]\nid = 2\nattachment_name = *.js\naction = deleteattachment:F\n"
                       "[rule again]\nid = 3\nsender = *\naction = deleteattachment:F\n");
    // The parts are 1 the text, 2 a.pdf, 3 invoice.zip and 4 b.pdf, so --mark 4 names b.pdf.
    write("m.eml", message({file("a.pdf", "application/pdf", "%PDF-1.4\n"),
                            file("invoice.zip", "application/zip", zip({{"a.js", "x"}})),
                            file("b.pdf", "application/pdf", "%PDF-1.4\n")}));
    clitest::CliRun r = clitest::runCli(dir, "scan --config rules.ini --json --mark 4 --out out m.eml");
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json m = nlohmann::json::parse(r.out)["messages"][0];
    std::vector<std::string> deleted;
    for (const auto& l : m["log"]) {
        const std::string text = l["text"];
        // Keeps the last space-separated word of each deletion line, which is the quoted file
        // name.
        if (text.find("Deleted the MIME Entity") != std::string::npos) deleted.push_back(text.substr(text.rfind(' ') + 1));
    }
    // The order shows b.pdf taken by the first rule and invoice.zip by script; again adds no third
    // line. a.pdf was neither marked nor matched, so it stays.
    EXPECT_EQ(deleted, (std::vector<std::string>{"'b.pdf'", "'invoice.zip'"})) << m["log"].dump(1);
    const std::string out = clitest::readFile(dir / "out/m.eml");
    EXPECT_NE(out.find("a.pdf"), std::string::npos);
}

// A rule on detected types with no magic database to type by stops the start with its place,
// instead of finding every attachment of every message unscannable; rules that type nothing
// still start.
TEST_F(AttachmentRulesScan, AMagicDatabaseThatDoesNotLoadStopsTheStart) {
    write("m.eml", message({file("a.pdf", "application/pdf", "%PDF-1.4\n")}));
    // attachment_type is expected to need the magic database, while named.ini's
    // attachment_type_declared is expected to start without it.
    write("typed.ini", "[gateway]\nstore =\nspool = var/spool\n[rule program]\nid = 1\n"
                       "attachment_type = application/x-dosexec\naction = delete\n");
    write("named.ini", "[gateway]\nstore =\nspool = var/spool\n[rule program]\nid = 1\n"
                       "attachment_type_declared = application/x-dosexec\naction = delete\n");
    ::setenv("MAGIC", "/nonexistent/magic.mgc", 1);
    // MAGIC points at a missing database for both runs and is unset again before any assertion
    // could end the test.
    clitest::CliRun typed = clitest::runCli(dir, "scan --config typed.ini --out out m.eml");
    clitest::CliRun named = clitest::runCli(dir, "scan --config named.ini --out out2 m.eml");
    ::unsetenv("MAGIC");
    EXPECT_EQ(typed.status, 2);
    EXPECT_NE(typed.err.find("[rule program] line 4: tests a detected attachment type, but cannot load the system "
                             "magic database"),
              std::string::npos)
        << typed.err;
    EXPECT_EQ(named.status, 0) << named.err;
}

// The file tokens reach the notification: what was found, the file, its type, where it was and
// how many files the rule matched; the log line says the same.
TEST_F(AttachmentRulesScan, TheNotificationSaysWhatWasFoundWhere) {
    // The config relays mail to this sink's local port, so both the notification and the scanned
    // message can be read back.
    smtptest::SmtpSink sink;
    ASSERT_TRUE(sink.ok()) << sink.error();
    // The rule takes two name patterns, and the archive holds docs/pay.js and run.vbs, so the rule
    // matches two files. That gives the ATTACH_COUNT of 2.
    write("rules.ini", "[General-Notification]\nPreferredCharset = utf-8\n[gateway]\nstore = s.db\nspool = var/spool\n"
                       "smtp_relay = 127.0.0.1:" + std::to_string(sink.port()) + "\nlog_level = 2\n"
                       "[rule script]\nid = 3\nattachment_name = *.js\nattachment_name = *.vbs\n"
                       "action = notify:1-1\naction = deleteattachment:F\n");
    // Stores a notification in s.db whose subject and body are built from the file tokens.
    clitest::CliRun added = clitest::runProgram(
        dir.string(), {FA_CLI_BINARY, "admin", "--store", "s.db", "add", "notify", "--name", "alert", "--sender",
                       "gw@example.net", "--recipients", "admin@example.net;", "--subject", "Removed: %FILENAME%",
                       "--body",
                       "Found %DETECTED%. File %FILENAME% (%FILETYPE%, %ATTACH_SIZE% bytes) in %ENTITY%; "
                       "%ATTACH_COUNT% files."});
    ASSERT_EQ(added.status, 0) << added.err;
    write("m.eml", message({file("invoice.zip", "application/zip",
                                 zip({{"docs/", ""}, {"docs/pay.js", "var a = 1;\n"}, {"run.vbs", "x"}})),
                            file("notes.txt", "text/plain", "keep me")}));
    // Without --out the scanned message is delivered through smtp_relay, which is why the sink
    // receives it.
    clitest::CliRun r = clitest::runCli(dir, "scan --config rules.ini --json m.eml");
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json m = nlohmann::json::parse(r.out)["messages"][0];
    // The finding names only the first file matched, docs/pay.js, although run.vbs matched too.
    EXPECT_EQ(m["found"], nlohmann::json({"rule script: file name *.js: docs/pay.js in invoice.zip"}));

    std::vector<smtptest::SinkMessage> got = sink.messages();
    const smtptest::SinkMessage* note = nullptr;
    const smtptest::SinkMessage* delivered = nullptr;
    for (const auto& g : got) (g.from == "gw@example.net" ? note : delivered) = &g;
    ASSERT_TRUE(note != nullptr && delivered != nullptr) << got.size();
    // FILENAME is the base name pay.js, without its directory.
    EXPECT_NE(note->data.find("Subject: Removed: pay.js\r\n"), std::string::npos) << note->data;
    // The body follows the first blank line and is read back by base64-decoding it.
    const std::string body = samplefiles::unbase64(note->data.substr(note->data.find("\r\n\r\n") + 4));
    // DETECTED is the finding without its rule prefix. 11 bytes is the length of "var a = 1;\n".
    // ENTITY is the archive path followed by the member path, and the count of 2 is pay.js plus
    // run.vbs.
    EXPECT_NE(body.find("Found file name *.js: docs/pay.js in invoice.zip. File pay.js (text/plain, 11 bytes) in "
                              "invoice.zip/docs/pay.js; 2 files."),
              std::string::npos)
        << body;
    // deleteattachment took invoice.zip out of the delivered copy, while notes.txt stayed.
    EXPECT_EQ(delivered->data.find("invoice.zip"), std::string::npos);
    EXPECT_NE(delivered->data.find("notes.txt"), std::string::npos);
}

}  // namespace
