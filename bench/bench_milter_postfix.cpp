// Throughput of the mail flow with the milter: messages per second that a private Postfix on
// loopback relays to an SMTP sink, once with `filteraction milter` and a stamp rule in its
// smtpd_milters, once with the same rule as a content filter (`scan --pipe` through the services
// of examples/postfix/master.cf, one process per delivery) and once without either, in the same run. Each iteration sends 1,000 corpus
// messages (the corpus repeated) over SMTP and ends when the sink holds all of them.
// Run as root (Postfix needs it): build with -DFA_BENCH=ON, then build/bench/bench_milter_postfix.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "BenchCorpus.h"
#include "SmtpSender.h"
#include "support/MilterProcess.h"
#include "support/PostfixInstance.h"
#include "support/PostfixPipeServices.h"
#include "support/SmtpSink.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kMessages = 1000;

// Everything both cases share, made once: the store with the stamp, the milter, the sink.
struct Flow {
    fs::path dir;
    std::unique_ptr<smtptest::SmtpSink> sink;
    std::unique_ptr<miltertest::MilterProcess> milter;
    std::unique_ptr<postfixtest::PostfixInstance> withMilter;
    std::unique_ptr<postfixtest::PostfixInstance> alone;
    std::unique_ptr<postfixtest::PostfixInstance> withPipe;
    std::string error;

    Flow() {
        dir = fs::temp_directory_path() / ("fa-bench-milter-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::create_directory_symlink(fs::absolute(FA_TEST_DATA "/../../resources"), dir / "resources");
        std::string cmd = "cd '" + dir.string() + "' && '" FA_CLI_BINARY "' admin --store var/filteraction.db add stamp "
                          "--name footer --placement 2 --text 'Scanned by the gateway.' > stamp.id";
        if (std::system(cmd.c_str()) != 0) {
            error = "cannot add the stamp record";
            return;
        }
        std::ifstream idFile(dir / "stamp.id");
        std::string id;
        std::getline(idFile, id);
        sink = std::make_unique<smtptest::SmtpSink>();
        if (!sink->ok()) {
            error = sink->error();
            return;
        }
        // FA_BENCH_MILTER=unix: the milter on a unix socket instead of loopback TCP.
        const char* kind = std::getenv("FA_BENCH_MILTER");
        const bool unixSocket = kind != nullptr && std::string(kind) == "unix";
        unsigned milterPort = miltertest::freePort();
        const std::string unixPath = (dir / "milter.sock").string();
        const std::string milterSocket =
            unixSocket ? "unix:" + unixPath : "inet:" + std::to_string(milterPort) + "@127.0.0.1";
        const std::string postfixSide = unixSocket ? "unix:" + unixPath : "inet:127.0.0.1:" + std::to_string(milterPort);
        std::ofstream(dir / "milter.ini") << "[gateway]\nstore = var/filteraction.db\nspool = var/spool\nlog_level = 1\n"
                                          << "[milter]\nsocket = " << milterSocket << "\n"
                                          << "[rule stamp]\nid = 1\naction = stamp:1-" << id << "\n";
        milter = std::make_unique<miltertest::MilterProcess>(FA_CLI_BINARY, dir.string(), "milter.ini", milterPort,
                                                             unixSocket ? unixPath : std::string());
        if (!milter->ok()) {
            error = "milter did not start: " + milter->log();
            return;
        }
        // Postfix's smtpd connects as user postfix: the socket must be writable for it.
        if (unixSocket) fs::permissions(unixPath, fs::perms::all, fs::perm_options::add);
        withMilter = std::make_unique<postfixtest::PostfixInstance>(
            sink->port(), "smtpd_milters = " + postfixSide +
                              "\nmilter_default_action = tempfail\nmilter_protocol = 6\n", "-milter");
        alone = std::make_unique<postfixtest::PostfixInstance>(sink->port(), "", "-alone");
        if (!withMilter->ok()) error = withMilter->error();
        if (!alone->ok()) error = alone->error();
        // The content filter runs as an unprivileged user (pipe(8) refuses root): its own spool and
        // a copy of the store it can open, absolute paths (it runs in Postfix's queue directory).
        const unsigned reinject = miltertest::freePort();
        fs::create_directories(dir / "pipe");
        fs::copy_file(dir / "var/filteraction.db", dir / "pipe/filteraction.db");
        std::ofstream(dir / "pipe.ini") << "[gateway]\nstore = " << (dir / "pipe/filteraction.db").string()
                                        << "\nspool = " << (dir / "pipe/spool").string() << "\nlog_level = 1\n"
                                        << "resources = " << (dir / "resources").string() << "\n"
                                        << "smtp_relay = 127.0.0.1:" << reinject << "\n"
                                        << "[rule stamp]\nid = 1\naction = stamp:1-" << id << "\n";
        postfixtest::run("chown -R nobody '" + (dir / "pipe").string() + "'");
        withPipe = std::make_unique<postfixtest::PostfixInstance>(
            sink->port(), "content_filter = filteraction:dummy\n", "-pipe",
            postfixtest::pipeFilterServices(FA_CLI_BINARY, (dir / "pipe.ini").string(), "nobody", reinject));
        if (!withPipe->ok()) error = withPipe->error();
    }
    ~Flow() {
        withPipe.reset();
        alone.reset();
        withMilter.reset();
        milter.reset();
        sink.reset();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

Flow& flow() {
    static Flow f;
    return f;
}

void sendThrough(benchmark::State& state, postfixtest::PostfixInstance& postfix) {
    Flow& f = flow();
    const auto& corpus = benchcorpus::corpus();
    size_t refused = 0;
    for (auto _ : state) {
        size_t start = f.sink->count();
        for (size_t i = 0; i < kMessages; ++i) {
            gw::SmtpResult r = gw::sendSmtp("127.0.0.1", postfix.port(), "alice@example.org", {"bob@example.net"},
                                            corpus[i % corpus.size()]);
            if (!r.delivered()) ++refused;
        }
        // Relayed: every accepted message is at the sink.
        const size_t want = start + kMessages - refused;
        for (int wait = 0; wait < 6000 && f.sink->count() < want; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    state.counters["refused"] = static_cast<double>(refused);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kMessages));
}

void BM_PostfixAlone(benchmark::State& state) {
    if (!flow().error.empty()) {
        state.SkipWithError(flow().error.c_str());
        return;
    }
    sendThrough(state, *flow().alone);
}

void BM_PostfixWithMilterStamp(benchmark::State& state) {
    if (!flow().error.empty()) {
        state.SkipWithError(flow().error.c_str());
        return;
    }
    sendThrough(state, *flow().withMilter);
}

void BM_PostfixWithPipeStamp(benchmark::State& state) {
    if (!flow().error.empty()) {
        state.SkipWithError(flow().error.c_str());
        return;
    }
    sendThrough(state, *flow().withPipe);
}

BENCHMARK(BM_PostfixAlone)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PostfixWithMilterStamp)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PostfixWithPipeStamp)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
