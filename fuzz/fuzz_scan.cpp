// The whole scan path as `filteraction scan` runs it, on one message per input: parse, a rule
// of stamp, tagsubject and deleteattachment, the adapter writing the result to the spool's
// outbox (or hold queue), and the JSON report printed as `--json` prints it.
//
// The host is started once, at fuzzer start-up, in a private temporary directory (under
// /dev/shm when it can be written, as every input's spool writes are fsynced): a settings file
// with every queue and the spool in there, and a store holding one stamp record. What the
// spool receives is removed after each input, so a long campaign leaves nothing behind; the
// directory itself goes at exit (a crash leaves it for inspection).
//
// Checked for every input, besides the sanitizers: the message is never left unplaced (the
// spool can always take it) nor refused as a bad request (the rule fits every message), the
// report holds the one message, which was delivered or held and whose file is in the spool
// (the host never drops a message), and the report can be printed.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "HostStartup.h"
#include "NameObjectAccess.h"
#include "RdbmsInterface.h"
#include "SafeText.h"
#include "ScanJob.h"
#include "uiStampArea.h"

namespace fs = std::filesystem;

namespace {

// Larger inputs are skipped: the work per input stays bounded whatever -max_len says.
const size_t kMaxInput = 64 * 1024;

// A stamp that passes through token filling, line limiting and charset conversion: tokens,
// stored line breaks (0x03) and text outside ASCII.
const char kStampText[] =
    "Scanned for %SENDER% to %HEADER_RCPTS% (%MSG_SIZE% bytes, %ATTACH_COUNT% attachments).\x03"
    "Subject: %SUBJECT% (%MAILCHARSET%)\x03"
    "Caf\xC3\xA9 \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";

struct Fixture {
    fs::path dir;
    fs::path spool;
    std::unique_ptr<gw::HostContext> host;
    gw::ScanRequest request;
};

Fixture* g_fixture = nullptr;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "fuzz_scan: %s\n", why.c_str());
    std::abort();
}

fs::path makePrivateDir() {
    std::string base = "/dev/shm";
    if (const char* chosen = std::getenv("FA_FUZZ_TMPDIR")) {
        base = chosen;
    } else if (::access(base.c_str(), W_OK) != 0) {
        base = fs::temp_directory_path().string();
    }
    std::string pattern = base + "/fa-fuzz-scan-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make a directory under " + base);
    return pattern;
}

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out.flush()) fail("cannot write " + path.string());
}

// One stamp record (bottom of the body text, protected mail included); returns its id.
unsigned addStamp(const fs::path& store) {
    KOLM::RdbmsInterface::setStorePath(store.string());
    uiStampArea record;
    record.name = "Footer";
    record.placement = 2;
    record.signedTnefMode = 2;
    record.stampText = kStampText;
    const std::string content = record.serialize();
    unsigned id = 0;
    if (NameObjectAccess(NAOBJ_STAMP).add(0, record.name.c_str(), content.c_str(), id) != KOLM_OK) {
        fail("cannot add the stamp record to " + store.string());
    }
    return id;
}

std::string settingsText(const fs::path& dir) {
    const std::string d = dir.string();
    return "[general]\n"
           "locale =\n"
           "queue_quarantine = " + d + "/quarantine\n"
           "queue_archive = " + d + "/archive\n"
           "queue_notify = " + d + "/notify\n"
           "kolm_home = " + d + "/kolm\n"
           "[General-Notification]\n"
           "PreferredCharset = utf-8\n"
           "MailFrom = postmaster@localhost\n"
           "[MessageModule]\n"
           "DefaultSourceCharset = utf-8\n"
           "UseMailCharsetAsDestinationCharset = 1\n"
           "DisclaimerLineLimit = 76\n"
           "[gateway]\n"
           "store = " + d + "/store.db\n"
           "spool = " + d + "/spool\n"
           "smtp_relay =\n"
           "log_level = 3\n"
           "log_file =\n"
           "resources = " FA_SOURCE_DIR "/resources\n";
}

void removeFixture() {
    if (g_fixture == nullptr) return;
    std::error_code ignored;
    fs::remove_all(g_fixture->dir, ignored);
}

// Every file the spool received for the last input goes, the spool directory stays.
void emptySpool(const fs::path& spool) {
    std::error_code ec;
    for (fs::directory_iterator it(spool, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

// Looked for anywhere below the spool, so the check does not depend on its layout.
bool kept(const fs::path& spool, const std::string& queueId) {
    const std::string name = queueId + ".eml";
    std::error_code ec;
    for (fs::recursive_directory_iterator it(spool, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() == name && it->is_regular_file(ec)) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    auto* f = new Fixture;
    f->dir = makePrivateDir();
    f->spool = f->dir / "spool";
    g_fixture = f;
    std::atexit(removeFixture);

    const unsigned stampId = addStamp(f->dir / "store.db");
    writeText(f->dir / "gateway.ini", settingsText(f->dir));
    f->host = std::make_unique<gw::HostContext>();
    std::string error;
    if (gw::Status s = gw::startHost((f->dir / "gateway.ini").string(), "", *f->host, true); !s.ok()) {
        fail("start-up: " + s.text());
    }
    f->host->log.setQuiet(true);  // the lines are still captured into the report

    for (const std::string& spec : {"stamp:1-" + std::to_string(stampId), std::string("tagsubject:T[Pr\xC3\xBC" "fen] "),
                                   std::string("deleteattachment:T")}) {
        gw::ActionSpec action;
        if (!gw::parseActionSpec(spec, action, error)) fail(error);
        f->request.actions.push_back(action);
    }
    f->request.ruleId = 7;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) return 0;
    Fixture& f = *g_fixture;
    std::vector<gw::ScanInput> inputs{{"fuzz.eml", std::string(reinterpret_cast<const char*>(data), size), {}}};

    gw::ScanSummary summary = gw::runScan(f.request, inputs, {f.host->spool, f.host->namedObjects, &f.host->log});
    for (const auto& line : summary.unplaced) fail("unplaced: " + line);
    for (const auto& line : summary.badRequests) fail("bad request: " + line);
    if (summary.messages.size() != 1) fail("the report does not hold exactly the one message");
    const nlohmann::json& message = summary.messages[0];
    const std::string queueId = message.value("queue_id", std::string());
    if (queueId.empty()) fail("the report names no queue id");
    const std::string fate = message.contains("disposition") ? message["disposition"].value("fate", "") : "";
    if (fate != "delivered" && fate != "held") fail("message " + queueId + " ended as '" + fate + "'");
    if (!kept(f.spool, queueId)) fail("message " + queueId + " is " + fate + " but not in the spool");

    // As `filteraction scan --json` prints it.
    nlohmann::json report;
    nlohmann::json startup = nlohmann::json::array();
    for (const auto& l : f.host->startupLines) startup.push_back({{"level", l.first}, {"text", l.second}});
    report["log"] = startup;
    report["messages"] = summary.messages;
    const std::string printed = gw::dumpJson(report, 2);
    if (printed.empty()) fail("empty report");

    emptySpool(f.spool);
    return 0;
}
