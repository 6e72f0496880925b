// Attachment rules in a real mail flow: mail sent by SMTP into a private Postfix whose
// smtpd_milters is `filteraction milter`, relayed to an SMTP sink. Programs renamed as documents,
// scripts inside (nested) zips and 7z archives, encrypted archives, names in every header form
// (RFC 2231, encoded words, raw UTF-8 with a right-to-left override) and an archive bomb must each
// run the rule meant for them and no other; what arrives shows which parts deleteattachment took,
// the log line names the rules and what they found, and the notifications and subject tags show
// the file tokens the match filled. A rule on the client and the listener proves the milter asks
// Postfix for the session macros and gets them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ArchiveWriter.h"
#include "support/CliRun.h"
#include "support/MilterProcess.h"
#include "support/PostfixInstance.h"
#include "support/SampleFiles.h"
#include "support/SmtpSink.h"

namespace fs = std::filesystem;

namespace {

using samplefiles::base64;
using samplefiles::elfHeader;
using samplefiles::peHeader;

const std::string kScript = "WScript.Echo('hello');\r\n";
const std::string kNotes = "Agenda for Monday.\r\n";
const std::string kRlo = "\xE2\x80\xAE";  // U+202E RIGHT-TO-LEFT OVERRIDE

// A part whose content goes base64 encoded, with its Content-Type and Content-Disposition lines.
struct Part {
    std::string headers;
    std::string content;
};

Part file(const std::string& type, const std::string& disposition, const std::string& content) {
    return {"Content-Type: " + type + "\r\nContent-Disposition: " + disposition + "\r\n", content};
}

Part named(const std::string& type, const std::string& name, const std::string& content) {
    return file(type, "attachment; filename=\"" + name + "\"", content);
}

Part notes() { return named("text/plain", "notes.txt", kNotes); }

std::string message(const std::string& rcpt, const std::vector<Part>& parts) {
    std::string m = "From: Alice <alice@example.org>\r\nTo: " + rcpt + "\r\nSubject: " +
                    rcpt.substr(0, rcpt.find('@')) +
                    "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"BOUND\"\r\n\r\n"
                    "--BOUND\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
                    "Hello,\r\nthe figures are attached.\r\n";
    for (const Part& p : parts) {
        m += "--BOUND\r\n" + p.headers + "Content-Transfer-Encoding: base64\r\n\r\n" + base64(p.content);
    }
    return m + "--BOUND--\r\n";
}

// One message through Postfix and what must come of it.
struct Row {
    std::string rcpt;                  // tells the rows apart in the sink and in the log
    std::vector<Part> parts;           // after the text body
    std::string rules;                 // the log line's rules=, empty: none ran
    std::string found;                 // the log line's found=, empty: none
    std::string subject;               // as delivered
    std::vector<std::string> kept;     // file names of the delivered attachments, in order
    std::string notification;          // subject of the notification this row must cause, if any
    std::string notificationText;      // and its decoded text
};

class PostfixAttachmentRules : public clitest::CliTest {
protected:
    // Sends the file `name` as is; the reply code of the end of data (or of the first refused step).
    std::string send(unsigned port, const std::string& rcpt, const std::string& name) {
        clitest::CliRun r = clitest::runProgram(dir.string(), {"/usr/bin/python3", "send.py", std::to_string(port),
                                                               rcpt, name});
        return r.out.substr(0, r.out.find('\n'));
    }
};

// The milter's outcome line for the message to `rcpt`.
std::string logLineFor(const std::string& log, const std::string& rcpt) {
    const std::string key = " to=<" + rcpt + ">";
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(at, end - at);
        if (line.find(key) != std::string::npos && line.find(" fate=") != std::string::npos) return line;
        at = end + 1;
    }
    return std::string();
}

// The value of `key=` in an outcome line, up to the field after it ("found=" or "fate=").
std::string field(const std::string& line, const std::string& key) {
    const size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) return std::string();
    const size_t begin = at + key.size() + 2;
    size_t end = line.size();
    for (const char* next : {" found=", " fate="}) end = std::min(end, line.find(next, begin));
    return line.substr(begin, end - begin);
}

// Python's email package reads what arrived: its decoded subject, the file names of the leaf
// parts after the first (the body), the body's text and, for a notification, the decoded text.
const char* kShowScript =
    "import email, email.header, email.policy, json, sys\n"
    "def name(p):\n"
    "    n = p.get_filename() or ''\n"
    "    return str(email.header.make_header(email.header.decode_header(n))) if '=?' in n else n\n"
    "out = []\n"
    "for path in sys.argv[1:]:\n"
    "    m = email.message_from_string(open(path, 'rb').read().decode('utf-8'), policy=email.policy.default)\n"
    "    leaves = [p for p in m.walk() if not p.is_multipart()]\n"
    "    texts = []\n"
    "    for p in leaves:\n"
    "        if p.get_content_maintype() == 'text' and not p.get_filename():\n"
    "            texts.append(p.get_payload(decode=True).decode(p.get_content_charset() or 'utf-8', 'replace'))\n"
    "    out.append({'subject': str(m['subject']), 'files': [name(p) for p in leaves[1:]],\n"
    "                'text': '\\n'.join(texts)})\n"
    "print(json.dumps(out))\n";

TEST_F(PostfixAttachmentRules, EachFileMeetsItsRuleThroughPostfix) {
    clitest::CliRun added = clitest::runProgram(
        dir.string(), {FA_CLI_BINARY, "admin", "--store", "var/filteraction.db", "add", "notify", "--name", "removed",
                       "--sender", "gw@example.net", "--recipients", "postmaster@example.net;", "--subject",
                       "Removed %FILENAME% (%DETECTED%)", "--body",
                       "<p>entity %ENTITY%, %ATTACH_SIZE% bytes, %ATTACH_COUNT% found, type %FILETYPE%</p>"});
    ASSERT_EQ(added.status, 0) << added.err;
    const std::string notifyId = added.out.substr(0, added.out.find_first_of("\r\n"));

    smtptest::SmtpSink sink;
    ASSERT_TRUE(sink.ok()) << sink.error();
    const unsigned milterPort = miltertest::freePort();
    // The archive limits are small so that a bomb of a few KiB is one; the ratio limit is out of
    // the way so the size limit is the one that stops it.
    write("milter.ini",
          "[gateway]\nstore = var/filteraction.db\nspool = var/spool\nsmtp_relay = 127.0.0.1:" +
              std::to_string(sink.port()) +
              "\narchive_size_limit = 1048576\narchive_ratio_limit = 1000000\n"
              "[milter]\nsocket = inet:" + std::to_string(milterPort) + "@127.0.0.1\n"
              "[rule exec-as-pdf]\nid = 1\nattachment_name = *.pdf\n"
              "attachment_type_detected = application/x-*executable*\n"
              "attachment_type_detected = application/vnd.microsoft.portable-executable\n"
              "action = tagsubject:F[EXEC %FILETYPE%]\n"
              "[rule script]\nid = 2\nattachment_name = *.js\naction = deleteattachment:F\n"
              "action = notify:1-" + notifyId + "\n"
              "[rule locked]\nid = 3\narchive_encrypted = yes\naction = tagsubject:F[LOCKED %FILENAME%]\n"
              "[rule program]\nid = 4\nattachment_name = *.exe\naction = tagsubject:F[EXE]\n"
              "[rule local-program]\nid = 5\nclient = 127.0.0.0/8\ndaemon = gateway-in\nattachment_name = *.exe\n"
              "action = tagsubject:F[LOCAL]\n"
              "[rule remote-program]\nid = 6\nnot client = 127.0.0.0/8\nattachment_name = *.exe\n"
              "action = tagsubject:F[REMOTE]\n"
              "[rule unscannable]\nid = 7\nunscannable = yes\naction = tagsubject:F[UNSCANNABLE]\n");
    miltertest::MilterProcess milter(FA_CLI_BINARY, dir.string(), "milter.ini", milterPort);
    ASSERT_TRUE(milter.ok()) << milter.log();
    postfixtest::PostfixInstance postfix(sink.port(), "smtpd_milters = inet:127.0.0.1:" + std::to_string(milterPort) +
                                                          "\nmilter_default_action = tempfail\nmilter_protocol = 6\n"
                                                          "milter_macro_daemon_name = gateway-in\n");
    ASSERT_TRUE(postfix.ok()) << postfix.error();

    using archivetest::makeArchive;
    const std::string invoiceZip = makeArchive({{"src/a.js", kScript}, {"README.txt", kNotes}});
    const std::string outerZip = makeArchive({{"inner.zip", makeArchive({{"a.js", kScript}})}, {"notes.txt", kNotes}});
    const std::string secretZip =
        makeArchive({{"payroll.csv", "name;amount\r\n"}}, {"zip", nullptr, "zip:encryption=zipcrypt", "secret"});
    const std::string tools7z = makeArchive({{"tools/run.js", kScript}, {"tools/setup.js", kScript}}, {"7zip"});
    const std::string bombZip = makeArchive({{"zeros.bin", "", 4u << 20}});
    const std::string paddedZip = makeArchive({{"zeros.bin", "", 512u << 10}});
    const std::string cleanZip = makeArchive({{"figures.csv", "month;amount\r\n"}});
    const std::string pdf = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
    const std::string octet = "application/octet-stream";
    // "счёт.exe" in the two encoded header forms.
    const std::string invoiceRu = "\xD1\x81\xD1\x87\xD1\x91\xD1\x82.exe";

    const std::vector<Row> rows = {
        // Programs sent as documents: the content, not the name or the declared type, tells.
        {"elf@example.net", {named("application/pdf", "report.pdf", elfHeader()), notes()}, "exec-as-pdf",
         "rule exec-as-pdf: file name *.pdf, detected type application/x-*executable*: report.pdf",
         "[EXEC application/x-executable]elf", {"report.pdf", "notes.txt"}, "", ""},
        {"pe@example.net", {named("application/pdf", "scan.pdf", peHeader())}, "exec-as-pdf",
         "rule exec-as-pdf: file name *.pdf, detected type application/vnd.microsoft.portable-executable: scan.pdf",
         "[EXEC application/vnd.microsoft.portable-executable]pe", {"scan.pdf"}, "", ""},
        // A script in a zip: the zip goes, the body and the harmless attachment stay.
        {"zip@example.net", {named("application/zip", "invoice.zip", invoiceZip), notes()}, "script",
         "rule script: file name *.js: src/a.js in invoice.zip", "zip", {"notes.txt"},
         "Removed a.js (file name *.js: src/a.js in invoice.zip)",
         "entity invoice.zip/src/a.js, 24 bytes, 1 found, type text/plain"},
        // The same script two archives deep: the outer zip's part is the one removed.
        {"nested@example.net", {notes(), named("application/zip", "outer.zip", outerZip)}, "script",
         "rule script: file name *.js: a.js in outer.zip/inner.zip", "nested", {"notes.txt"},
         "Removed a.js (file name *.js: a.js in outer.zip/inner.zip)",
         "entity outer.zip/inner.zip/a.js, 24 bytes, 1 found, type text/plain"},
        // Two scripts: the first one names the find, both are counted, the one part goes.
        {"sevenzip@example.net", {named("application/x-7z-compressed", "tools.7z", tools7z), notes()}, "script",
         "rule script: file name *.js: tools/run.js in tools.7z", "sevenzip", {"notes.txt"},
         "Removed run.js (file name *.js: tools/run.js in tools.7z)",
         "entity tools.7z/tools/run.js, 24 bytes, 2 found, type text/plain"},
        // Each rule sees the parts an earlier one left: the zip goes, the program is still found.
        {"mixed@example.net",
         {named("application/zip", "order.zip", invoiceZip), named(octet, "setup.exe", "plain text\r\n"), notes()},
         "script,program,local-program",
         "rule script: file name *.js: src/a.js in order.zip; rule program: file name *.exe: setup.exe; "
         "rule local-program: file name *.exe: setup.exe",
         "[LOCAL][EXE]mixed", {"setup.exe", "notes.txt"}, "Removed a.js (file name *.js: src/a.js in order.zip)",
         "entity order.zip/src/a.js, 24 bytes, 1 found, type text/plain"},
        {"encrypted@example.net", {named("application/zip", "secret.zip", secretZip)}, "locked",
         "rule locked: encrypted: secret.zip", "[LOCKED secret.zip]encrypted", {"secret.zip"}, "", ""},
        // Names in every header form; the session rule sees Postfix's client and listener.
        {"rfc2231@example.net",
         {file(octet, "attachment; filename*=utf-8''%D1%81%D1%87%D1%91%D1%82.exe", "plain text\r\n")},
         "program,local-program", "rule program: file name *.exe: " + invoiceRu +
             "; rule local-program: file name *.exe: " + invoiceRu,
         "[LOCAL][EXE]rfc2231", {invoiceRu}, "", ""},
        {"encoded@example.net",
         {file(octet + "; name=\"=?utf-8?B?0YHRh9GR0YIuZXhl?=\"", "attachment", "plain text\r\n")},
         "program,local-program", "rule program: file name *.exe: " + invoiceRu +
             "; rule local-program: file name *.exe: " + invoiceRu,
         "[LOCAL][EXE]encoded", {invoiceRu}, "", ""},
        // Shown as "invoiceexe.pdf", opened as a program.
        {"rlo@example.net", {named(octet, "invoice" + kRlo + "fdp.exe", "plain text\r\n")}, "program,local-program",
         "rule program: file name *.exe: invoicefdp.exe; rule local-program: file name *.exe: invoicefdp.exe",
         "[LOCAL][EXE]rlo", {"invoice" + kRlo + "fdp.exe"}, "", ""},
        {"bomb@example.net", {named("application/zip", "bomb.zip", bombZip)}, "unscannable",
         "rule unscannable: unscannable: bomb.zip (over archive_size_limit: more than 1048576 bytes expanded)",
         "[UNSCANNABLE]bomb", {"bomb.zip"}, "", ""},
        // Half the size limit expanded, as compressible: read through, nothing found.
        {"padded@example.net", {named("application/zip", "padded.zip", paddedZip)}, "", "", "padded", {"padded.zip"},
         "", ""},
        // Archives, documents and text that no rule is about pass untouched.
        {"clean@example.net",
         {named("application/pdf", "report.pdf", pdf), named("application/zip", "figures.zip", cleanZip), notes()}, "",
         "", "clean", {"report.pdf", "figures.zip", "notes.txt"}, "", ""},
    };

    write("send.py",
          "import smtplib, sys\n"
          "port, rcpt, name = int(sys.argv[1]), sys.argv[2], sys.argv[3]\n"
          "try:\n"
          "    with smtplib.SMTP('127.0.0.1', port, timeout=60) as s:\n"
          "        s.sendmail('alice@example.org', [rcpt], open(name, 'rb').read())\n"
          "    print(250)\n"
          "except smtplib.SMTPRecipientsRefused as e:\n"
          "    print(list(e.recipients.values())[0][0])\n"
          "except smtplib.SMTPResponseException as e:\n"
          "    print(e.smtp_code)\n");
    size_t notifications = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rcpt);
        const std::string name = row.rcpt.substr(0, row.rcpt.find('@')) + ".eml";
        write(name, message(row.rcpt, row.parts));
        EXPECT_EQ(send(postfix.port(), row.rcpt, name), "250") << postfix.log() << milter.log();
        notifications += !row.notification.empty();
    }

    const size_t expected = rows.size() + notifications;
    for (int i = 0; i < 600 && sink.count() < expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Let a wrong extra message show up too before counting.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::vector<smtptest::SinkMessage> got = sink.messages();
    EXPECT_EQ(got.size(), expected) << postfix.log() << milter.log();

    write("show.py", kShowScript);
    std::vector<std::string> argv = {"/usr/bin/python3", "show.py"};
    for (size_t i = 0; i < got.size(); ++i) {
        write("got-" + std::to_string(i) + ".eml", got[i].data);
        argv.push_back("got-" + std::to_string(i) + ".eml");
    }
    clitest::CliRun shown = clitest::runProgram(dir.string(), argv);
    const nlohmann::json seen = nlohmann::json::parse(shown.out, nullptr, false);
    ASSERT_TRUE(seen.is_array() && seen.size() == got.size()) << shown.out << shown.err;

    std::map<std::string, size_t> byRcpt;
    std::map<std::string, std::string> notificationTexts;  // subject -> decoded body
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i].recipients == std::vector<std::string>{"postmaster@example.net"}) {
            notificationTexts[seen[i]["subject"].get<std::string>()] = seen[i]["text"].get<std::string>();
        } else if (got[i].recipients.size() == 1) {
            byRcpt[got[i].recipients[0]] = i;
        }
    }

    const std::string log = milter.log();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rcpt);
        const std::string line = logLineFor(log, row.rcpt);
        ASSERT_FALSE(line.empty()) << log;
        EXPECT_EQ(field(line, "rules"), row.rules) << line;
        EXPECT_EQ(field(line, "found"), row.found) << line;
        // Handed back to Postfix, changed or not; no rule here takes a message out of delivery.
        EXPECT_NE(line.find(" fate=returned"), std::string::npos) << line;
        EXPECT_NE(line.find(" client=127.0.0.1"), std::string::npos) << line;
        EXPECT_NE(line.find(" daemon=gateway-in"), std::string::npos) << line;

        auto at = byRcpt.find(row.rcpt);
        ASSERT_NE(at, byRcpt.end()) << "not delivered";
        const nlohmann::json& m = seen[at->second];
        EXPECT_EQ(m["subject"].get<std::string>(), row.subject);
        EXPECT_EQ(m["files"].get<std::vector<std::string>>(), row.kept) << got[at->second].data;
        EXPECT_NE(m["text"].get<std::string>().find("the figures are attached."), std::string::npos)
            << got[at->second].data;

        if (!row.notification.empty()) {
            auto n = notificationTexts.find(row.notification);
            ASSERT_NE(n, notificationTexts.end()) << "no notification; those sent: " << [&] {
                std::string all;
                for (const auto& t : notificationTexts) all += "\n  " + t.first;
                return all;
            }();
            EXPECT_NE(n->second.find("<p>" + row.notificationText + "</p>"), std::string::npos) << n->second;
        }
    }
    EXPECT_EQ(milter.stop(), 0);
}

}  // namespace
