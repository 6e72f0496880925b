// Hostile messages: what refusing one costs, and what removing every part of a large one costs.
//
// BM_LimitCheck: the scan of the bytes alone on a 4.9 MB message of 700,000 tiny parts (it
// stops at the part limit) and on the same bytes within raised limits (the whole message read),
// beside a plain 4.9 MB message. BM_ScanRefusesManyParts: `filteraction scan` on that message as
// a user runs it, start-up and hold included; wall time per run, and the command's peak resident
// memory (peak_rss_mb, from wait4) — the bar is under 1 s and 64 MB. BM_DeleteAllAttachments:
// deleteattachment:T on messages of 10,000 and 100,000 attachments, the action alone and with
// the parse and write around it; the cost must grow with the parts (100,000 within 12 times
// 10,000), not with their square. BM_MilterMemoryAfterBurst: see there.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ActDeleteAttachment.h"
#include "BenchHost.h"
#include "GatewayLog.h"
#include "GatewaySettings.h"
#include "InitActionLib.h"
#include "MimeLimits.h"
#include "NamedObjMgrForScanner.h"
#include "OvMsg.h"
#include "support/MilterProcess.h"

namespace {

using benchhost::MessagePtr;

// 700,000 parts of seven bytes each: 4.9 MB.
std::string manyParts(int parts) {
    std::string m = "From: a@example.org\nTo: b@example.org\nSubject: many parts\nMIME-Version: 1.0\n"
                    "Content-Type: multipart/mixed; boundary=\"b\"\n\n";
    m.reserve(m.size() + 7u * static_cast<size_t>(parts) + 8);
    for (int i = 0; i < parts; ++i) m += "--b\n\nx\n";
    return m + "--b--\n";
}

std::string attachments(int parts) {
    std::string m = "From: a@example.org\nTo: b@example.org\nSubject: attachments\nMIME-Version: 1.0\n"
                    "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\nbody\n";
    for (int i = 0; i < parts; ++i) {
        m += "--b\nContent-Type: application/octet-stream\nContent-Disposition: attachment; filename=\"a" +
             std::to_string(i) + ".bin\"\n\nxyz\n";
    }
    return m + "--b--\n";
}

void BM_LimitCheck(benchmark::State& state) {
    const std::string bytes = state.range(0) == 2 ? std::string(4900000, 'x') : manyParts(700000);
    OvMsgMimeLimits limits;
    if (state.range(0) == 1) limits.parts = 1000000;  // read to the end
    size_t parts = 0;
    for (auto _ : state) {
        OvMsgMimeShape shape = OvMsg_CheckMimeLimits(bytes.data(), bytes.size(), limits);
        parts = shape.parts;
        benchmark::DoNotOptimize(parts);
    }
    state.counters["parts_seen"] = static_cast<double>(parts);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    state.SetLabel(state.range(0) == 0 ? "700k parts, stops at the limit"
                                       : state.range(0) == 1 ? "700k parts, read whole" : "one 4.9 MB body");
}
BENCHMARK(BM_LimitCheck)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Runs the command in `dir`; its exit status and its own peak resident memory in kB.
int runCli(const std::string& dir, const std::vector<std::string>& argv, long& maxRssKb) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        if (null < 0 || ::chdir(dir.c_str()) != 0) _exit(127);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return -1;
    maxRssKb = usage.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_ScanRefusesManyParts(benchmark::State& state) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("bench_limits." + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "gateway.ini") << "[gateway]\nstore =\nspool = spool\nlog_level = 0\n"
                                          "[general]\nqueue_quarantine = quarantine\nqueue_archive = archive\n";
    const bool refused = state.range(0) == 0;
    std::ofstream(dir / "m.eml", std::ios::binary) << (refused ? manyParts(700000) : attachments(1000));
    long peakKb = 0;
    for (auto _ : state) {
        long kb = 0;
        int rc = runCli(dir.string(),
                        {FA_CLI_BINARY, "scan", "--config", "gateway.ini", "--action", "delete", "m.eml"}, kb);
        // Held (1) when refused; deleted (0) otherwise.
        if (rc != (refused ? 1 : 0)) {
            state.SkipWithError(("filteraction scan exited " + std::to_string(rc)).c_str());
            break;
        }
        if (kb > peakKb) peakKb = kb;
    }
    state.counters["peak_rss_mb"] = static_cast<double>(peakKb) / 1024.0;
    state.SetLabel(refused ? "700k parts: held" : "1000 attachments: parsed and deleted (baseline)");
    fs::remove_all(dir);
}
BENCHMARK(BM_ScanRefusesManyParts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

struct Library {
    gw::GatewaySettings settings = gw::GatewaySettings::defaults();
    gw::GatewayLog log{0};
    Library() {
        log.setQuiet(true);
        InitActionLib(settings, log);
    }
};

void BM_DeleteAllAttachments(benchmark::State& state) {
    static Library library;
    const int parts = static_cast<int>(state.range(0));
    const std::string bytes = attachments(parts);
    ActDeleteAttachment action;
    action.construct("T", 1);
    benchhost::NullAdapter adapter;
    NamedObjMgrForScanner named;
    size_t left = 0;
    for (auto _ : state) {
        state.PauseTiming();
        int err = 0;
        MessagePtr msg(OvMsg_ParseMailMessage(bytes.data(), bytes.size(), "a@example.org", {"b@example.org"}, &err));
        KOLM::TokenMap<ScanToken> tokens;
        state.ResumeTiming();
        bool consumed = false;
        action.takeAction(msg.get(), nullptr, consumed, tokens, adapter, named);
        state.PauseTiming();
        left = OvMsg_ListParts(msg.get()).size();
        msg.reset();
        state.ResumeTiming();
    }
    state.counters["parts_left"] = static_cast<double>(left);
}
BENCHMARK(BM_DeleteAllAttachments)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The same as a scan meets it: parse, deleteattachment:T, write the message back.
void BM_ParseDeleteAllWrite(benchmark::State& state) {
    static Library library;
    const std::string bytes = attachments(static_cast<int>(state.range(0)));
    ActDeleteAttachment action;
    action.construct("T", 1);
    benchhost::NullAdapter adapter;
    NamedObjMgrForScanner named;
    std::string out;
    for (auto _ : state) {
        int err = 0;
        MessagePtr msg(OvMsg_ParseMailMessage(bytes.data(), bytes.size(), "a@example.org", {"b@example.org"}, &err));
        KOLM::TokenMap<ScanToken> tokens;
        bool consumed = false;
        action.takeAction(msg.get(), nullptr, consumed, tokens, adapter, named);
        OvMsg_WriteMailMessage(msg.get(), out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["out_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_ParseDeleteAllWrite)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Resident memory of a process, in kB, from /proc.
long residentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// A miltertest script that sends one message of `parts` parts of `partBytes` bytes each, in body
// chunks of at most 64 KB, and expects the milter to accept it.
std::string burstScript(unsigned port, int parts, int partBytes) {
    return "local conn = mt.connect(\"inet:" + std::to_string(port) + "@127.0.0.1\", 40, 0.25)\n"
           "if conn == nil then os.exit(1) end\n"
           "mt.mailfrom(conn, \"<a@example.org>\") mt.getreply(conn)\n"
           "mt.rcptto(conn, \"<b@example.net>\") mt.getreply(conn)\n"
           "for _, h in ipairs({{\"From\", \"a@example.org\"}, {\"Subject\", \"burst\"}, {\"MIME-Version\", \"1.0\"},\n"
           "    {\"Content-Type\", \"multipart/mixed; boundary=b\"}}) do mt.header(conn, h[1], h[2]) mt.getreply(conn) end\n"
           "local part = \"--b\\r\\nContent-Type: application/octet-stream\\r\\n\\r\\n\" .. string.rep(\"x\", " +
           std::to_string(partBytes) + ") .. \"\\r\\n\"\n"
           "local perChunk = math.max(1, math.floor(60000 / #part))\n"
           "local left = " + std::to_string(parts) + "\n"
           "while left > 0 do\n"
           "  local n = math.min(left, perChunk)\n"
           "  mt.bodystring(conn, string.rep(part, n)) mt.getreply(conn)\n"
           "  left = left - n\n"
           "end\n"
           "mt.bodystring(conn, \"--b--\\r\\n\") mt.getreply(conn)\n"
           "mt.eom(conn)\n"
           "if mt.getreply(conn) ~= SMFIR_ACCEPT then os.exit(2) end\n"
           "mt.disconnect(conn)\n";
}

// The milter after a burst of large messages on several connections at once: its resident
// memory once they are answered, against its resident memory when idle (after one small
// message). The bar: after_over_idle within 2.
void BM_MilterMemoryAfterBurst(benchmark::State& state) {
    namespace fs = std::filesystem;
    if (!fs::exists("/usr/bin/miltertest")) {
        state.SkipWithError("miltertest is not installed");
        return;
    }
    const fs::path dir = fs::temp_directory_path() / ("bench_limits_milter." + std::to_string(::getpid()));
    fs::create_directories(dir);
    const unsigned port = miltertest::freePort();
    std::ofstream(dir / "milter.ini") << "[gateway]\nstore =\nspool = spool\nlog_level = 0\n[milter]\nsocket = inet:"
                                      << port << "@127.0.0.1\n[rule tag]\nid = 1\naction = tagsubject:F[T]\n";
    std::ofstream(dir / "small.lua") << burstScript(port, 2, 100);
    std::ofstream(dir / "large.lua") << burstScript(port, 4000, 5000);  // 20 MB, 4000 parts
    const int connections = static_cast<int>(state.range(0));
    miltertest::MilterProcess milter(FA_CLI_BINARY, dir.string(), "milter.ini", port);
    if (!milter.ok()) {
        state.SkipWithError("the milter did not start");
        return;
    }
    long idle = 0, after = 0, peak = 0;
    for (auto _ : state) {
        long kb = 0;
        runCli(dir.string(), {"/usr/bin/miltertest", "-s", "small.lua"}, kb);
        idle = residentKb(milter.pid());
        std::vector<pid_t> senders;
        for (int i = 0; i < connections; ++i) {
            pid_t pid = fork();
            if (pid == 0) {
                int null = ::open("/dev/null", O_WRONLY);
                if (null < 0 || ::chdir(dir.c_str()) != 0) _exit(127);
                ::dup2(null, 1);
                ::dup2(null, 2);
                ::execl("/usr/bin/miltertest", "miltertest", "-s", "large.lua", static_cast<char*>(nullptr));
                _exit(127);
            }
            senders.push_back(pid);
        }
        bool ok = true;
        for (pid_t pid : senders) {
            int status = 0;
            while (::waitpid(pid, &status, WNOHANG) == 0) {
                long now = residentKb(milter.pid());
                if (now > peak) peak = now;
                usleep(20000);
            }
            ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        after = residentKb(milter.pid());
        if (!ok) {
            state.SkipWithError("a large message was not accepted");
            break;
        }
    }
    milter.stop();
    state.counters["idle_rss_mb"] = static_cast<double>(idle) / 1024.0;
    state.counters["peak_rss_mb"] = static_cast<double>(peak) / 1024.0;
    state.counters["after_rss_mb"] = static_cast<double>(after) / 1024.0;
    state.counters["after_over_idle"] = idle > 0 ? static_cast<double>(after) / static_cast<double>(idle) : 0;
    fs::remove_all(dir);
}
BENCHMARK(BM_MilterMemoryAfterBurst)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
