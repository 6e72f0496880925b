// What a virus rule adds to the mail flow through the milter: a private Postfix on loopback
// relays to an SMTP sink, in the same run
//   BM_PostfixAlone         no milter (the first baseline)
//   BM_PostfixMilterTag     `filteraction milter` with a tag rule (the second baseline)
//   BM_PostfixMilterVirus   the same milter rules after a virus rule (virus = yes,
//                           action = deleteattachment:F) against a private clamd
// Each row sends FA_BENCH_MESSAGES messages (300 unless set) one after another over SMTP and
// ends when the sink holds all of them. The argument picks the mail: 0 the corpus (repeated),
// 1 the corpus with a clean 30 KB PDF attached to each. Reported per row: msg/s (sent until all
// relayed) and the latency of each SMTP transaction as the client sees it, p50, p99 and mean in
// ms; Postfix answers the end of the data only after the milter has, so the difference between
// the rows is what the milter, and then its virus rule, keep each message waiting. The run ends
// with lines "ratio <mail>: ..." naming both baselines, for quoting. The milters listen on
// loopback TCP, or on unix sockets with FA_BENCH_MILTER=unix.
//
// The clamd is private with one signature (tests/support/PrivateClamd.h): the protocol's and the
// parts' cost, not the official database's. A refused message or one that never reaches the sink
// makes the row an error, not a figure. Run as root (Postfix needs it): build with -DFA_BENCH=ON,
// then build/bench/bench_milter_clamd.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchAttachment.h"
#include "BenchCorpus.h"
#include "SmtpSender.h"
#include "support/MilterProcess.h"
#include "support/PostfixInstance.h"
#include "support/PrivateClamd.h"
#include "support/SmtpSink.h"

namespace fs = std::filesystem;

namespace {

const char* const kTagRule = "[rule tag]\nid = 2\naction = tagsubject:F[scanned]\n";
const char* const kVirusRule = "[rule virus]\nid = 1\nvirus = yes\naction = deleteattachment:F\n";

size_t messageCount() {
    const char* n = std::getenv("FA_BENCH_MESSAGES");
    const long v = n != nullptr ? std::atol(n) : 0;
    return v > 0 ? static_cast<size_t>(v) : 300;
}

// FA_BENCH_MILTER=unix: the milters on unix sockets instead of loopback TCP.
bool unixMilters() {
    const char* kind = std::getenv("FA_BENCH_MILTER");
    return kind != nullptr && std::string(kind) == "unix";
}

// A milter in a directory of its own (its log, spool and settings); `postfixSide` is what
// Postfix's smtpd_milters names it by.
std::unique_ptr<miltertest::MilterProcess> startMilter(const fs::path& dir, const std::string& sections,
                                                       std::string& postfixSide) {
    fs::create_directories(dir);
    const unsigned port = miltertest::freePort();
    const std::string unixPath = unixMilters() ? (dir / "milter.sock").string() : std::string();
    std::ofstream(dir / "milter.ini") << "[gateway]\nstore =\nspool = var/spool\nlog_level = 1\n"
                                      << "[milter]\nsocket = "
                                      << (unixPath.empty() ? "inet:" + std::to_string(port) + "@127.0.0.1"
                                                           : "unix:" + unixPath)
                                      << "\n"
                                      << sections;
    auto milter = std::make_unique<miltertest::MilterProcess>(FA_CLI_BINARY, dir.string(), "milter.ini", port, unixPath);
    // Postfix's smtpd connects as user postfix: the socket must be writable for it.
    std::error_code ignored;
    if (!unixPath.empty()) fs::permissions(unixPath, fs::perms::all, fs::perm_options::add, ignored);
    postfixSide = unixPath.empty() ? "inet:127.0.0.1:" + std::to_string(port) : "unix:" + unixPath;
    return milter;
}

std::string milterMain(const std::string& postfixSide) {
    return "smtpd_milters = " + postfixSide + "\nmilter_default_action = tempfail\nmilter_protocol = 6\n";
}

// Everything the rows share, made once: the sink, clamd, both milters and the three Postfixes.
struct Flow {
    fs::path dir;
    std::unique_ptr<smtptest::SmtpSink> sink;
    std::unique_ptr<clamdtest::PrivateClamd> clamd;
    std::unique_ptr<miltertest::MilterProcess> tagMilter, virusMilter;
    std::unique_ptr<postfixtest::PostfixInstance> alone, withTag, withVirus;
    std::string error;

    Flow() {
        dir = fs::temp_directory_path() / ("fa-bench-milter-clamd-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::create_directory_symlink(fs::absolute(FA_TEST_DATA "/../../resources"), dir / "resources");
        sink = std::make_unique<smtptest::SmtpSink>();
        if (!sink->ok()) {
            error = sink->error();
            return;
        }
        clamd = std::make_unique<clamdtest::PrivateClamd>();
        if (!clamd->ok()) {
            error = clamd->error();
            return;
        }
        std::string tagSide, virusSide;
        tagMilter = startMilter(dir / "tag", kTagRule, tagSide);
        virusMilter = startMilter(dir / "virus",
                                  "[scanner]\nclamd = unix:" + clamd->socketPath() + "\n" + kVirusRule + kTagRule,
                                  virusSide);
        if (!tagMilter->ok()) error = "the tag milter did not start: " + tagMilter->log();
        if (!virusMilter->ok()) error = "the virus milter did not start: " + virusMilter->log();
        if (!error.empty()) return;
        alone = std::make_unique<postfixtest::PostfixInstance>(sink->port(), "", "-clamd-alone");
        withTag = std::make_unique<postfixtest::PostfixInstance>(sink->port(), milterMain(tagSide), "-clamd-tag");
        withVirus = std::make_unique<postfixtest::PostfixInstance>(sink->port(), milterMain(virusSide), "-clamd-virus");
        for (const auto* p : {alone.get(), withTag.get(), withVirus.get()}) {
            if (!p->ok()) error = p->error();
        }
        if (error.empty()) error = virusRuleWorks();
        // The first messages through a fresh Postfix start its services: not the row's cost.
        for (auto* p : {alone.get(), withTag.get()}) {
            if (error.empty()) error = warmUp(*p);
        }
    }

    std::string warmUp(postfixtest::PostfixInstance& postfix) {
        const size_t want = sink->count() + 5;
        for (int i = 0; i < 5; ++i) {
            gw::SmtpResult r = gw::sendSmtp("127.0.0.1", postfix.port(), "alice@example.org", {"bob@example.net"},
                                            benchcorpus::corpus()[static_cast<size_t>(i)]);
            if (!r.delivered()) return "warming up: " + r.reason();
        }
        for (int wait = 0; wait < 1500 && sink->count() < want; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return sink->count() < want ? "warming up: the messages never reached the sink" : std::string();
    }

    // A figure of a milter that does not ask clamd would be nothing: EICAR must leave the
    // message it was sent in.
    std::string virusRuleWorks() {
        const std::string eicarB64 = benchattach::base64(clamdtest::eicar());
        const std::string m = benchattach::withAttachment(
            "From: alice@example.org\r\nTo: bob@example.net\r\nSubject: check\r\n\r\nThe file.\r\n", "eicar.com",
            "application/octet-stream", clamdtest::eicar());
        const size_t before = sink->count();
        gw::SmtpResult r = gw::sendSmtp("127.0.0.1", withVirus->port(), "alice@example.org", {"bob@example.net"}, m);
        if (!r.delivered()) return "the virus milter refused the EICAR check: " + r.reason();
        for (int wait = 0; wait < 1500 && sink->count() == before; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const std::vector<smtptest::SinkMessage> got = sink->messages();
        if (got.size() == before) return "the EICAR check never reached the sink";
        const std::string& data = got.back().data;
        if (data.find(eicarB64.substr(0, 40)) != std::string::npos || data.find("[scanned]") == std::string::npos) {
            return "the virus milter let EICAR through or did not tag: " + data;
        }
        return std::string();
    }
    ~Flow() {
        withVirus.reset();
        withTag.reset();
        alone.reset();
        virusMilter.reset();
        tagMilter.reset();
        clamd.reset();
        sink.reset();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

Flow& flow() {
    static Flow f;
    return f;
}

const char* const kMailNames[] = {"corpus", "corpus+pdf30k"};

const std::vector<std::string>& mail(int64_t which) {
    static const std::vector<std::string> withPdf = [] {
        std::vector<std::string> out;
        for (const std::string& m : benchcorpus::corpus())
            out.push_back(benchattach::withAttachment(m, "report.pdf", "application/pdf", benchattach::pdf30k()));
        return out;
    }();
    return which == 1 ? withPdf : benchcorpus::corpus();
}

struct Figures {
    double msgsPerSecond = 0, p50 = 0, p99 = 0, mean = 0;  // latencies in ms
};

// The last run of each row, by "<row>/<mail>", for the ratio lines at the end.
std::map<std::string, Figures>& results() {
    static std::map<std::string, Figures> r;
    return r;
}

double percentile(std::vector<double> sorted, double p) {
    if (sorted.empty()) return 0;
    std::sort(sorted.begin(), sorted.end());
    const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5));
    return sorted[at];
}

void sendThrough(benchmark::State& state, const char* row, postfixtest::PostfixInstance* postfix) {
    Flow& f = flow();
    if (!f.error.empty()) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    const std::vector<std::string>& messages = mail(state.range(0));
    const size_t count = messageCount();
    std::vector<double> latencies;
    latencies.reserve(count);
    size_t refused = 0;
    std::string refusal;
    double seconds = 0;
    for (auto _ : state) {
        const size_t start = f.sink->count();
        const auto began = std::chrono::steady_clock::now();
        for (size_t i = 0; i < count; ++i) {
            const auto sent = std::chrono::steady_clock::now();
            gw::SmtpResult r = gw::sendSmtp("127.0.0.1", postfix->port(), "alice@example.org", {"bob@example.net"},
                                            messages[i % messages.size()]);
            latencies.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
            if (!r.delivered()) {
                ++refused;
                if (refusal.empty()) refusal = r.reason();
            }
        }
        // Relayed: every accepted message is at the sink.
        const size_t want = start + count - refused;
        for (int wait = 0; wait < 6000 && f.sink->count() < want; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        if (f.sink->count() < want) {
            state.SkipWithError(("only " + std::to_string(f.sink->count() - start) + " of " + std::to_string(want) +
                                 " messages reached the sink")
                                    .c_str());
            return;
        }
    }
    if (refused != 0) {
        state.SkipWithError(("refused " + std::to_string(refused) + " messages: " + refusal).c_str());
        return;
    }
    Figures fig;
    fig.msgsPerSecond = static_cast<double>(state.iterations() * count) / seconds;
    fig.p50 = percentile(latencies, 0.50);
    fig.p99 = percentile(latencies, 0.99);
    for (double l : latencies) fig.mean += l;
    fig.mean /= static_cast<double>(latencies.size());
    results()[std::string(row) + "/" + kMailNames[state.range(0)]] = fig;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
    state.SetLabel(kMailNames[state.range(0)]);
    state.counters["p50_ms"] = fig.p50;
    state.counters["p99_ms"] = fig.p99;
    state.counters["mean_ms"] = fig.mean;
}

void BM_PostfixAlone(benchmark::State& state) { sendThrough(state, "alone", flow().alone.get()); }
void BM_PostfixMilterTag(benchmark::State& state) { sendThrough(state, "tag", flow().withTag.get()); }
void BM_PostfixMilterVirus(benchmark::State& state) { sendThrough(state, "virus", flow().withVirus.get()); }

// The three rows of one mail run together, so a load that changes during the run touches them alike.
BENCHMARK(BM_PostfixAlone)->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PostfixMilterTag)->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PostfixMilterVirus)->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PostfixAlone)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PostfixMilterTag)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PostfixMilterVirus)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Per mail whose three rows ran: the virus milter's figures as ratios to the tag milter's and
// to Postfix alone, and the latency the virus rule adds over the tag milter.
void printRatios() {
    for (const char* name : kMailNames) {
        const auto find = [&](const char* row) { return results().find(std::string(row) + "/" + name); };
        const auto alone = find("alone"), tag = find("tag"), virus = find("virus");
        if (alone == results().end() || tag == results().end() || virus == results().end()) continue;
        const Figures &a = alone->second, &t = tag->second, &v = virus->second;
        std::printf("ratio %s: msg/s milter+virus / milter = %.3f, / postfix alone = %.3f (%.1f, %.1f, %.1f msg/s)\n",
                    name, v.msgsPerSecond / t.msgsPerSecond, v.msgsPerSecond / a.msgsPerSecond, v.msgsPerSecond,
                    t.msgsPerSecond, a.msgsPerSecond);
        std::printf("ratio %s: p50 latency milter+virus / milter = %.2f, / postfix alone = %.2f (%.1f, %.1f, %.1f ms)\n",
                    name, v.p50 / t.p50, v.p50 / a.p50, v.p50, t.p50, a.p50);
        std::printf("ratio %s: p99 latency milter+virus / milter = %.2f, / postfix alone = %.2f (%.1f, %.1f, %.1f ms)\n",
                    name, v.p99 / t.p99, v.p99 / a.p99, v.p99, t.p99, a.p99);
        std::printf("added %s: mean latency of the virus rule over the milter = %.1f ms, of the milter over postfix "
                    "alone = %.1f ms\n",
                    name, v.mean - t.mean, t.mean - a.mean);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printRatios();
    return 0;
}
