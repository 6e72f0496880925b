// What one virus scan through clamd costs: scans per second of a typical 30 KB attachment sent
// with INSTREAM over clamd's unix socket, one connection per scan, against moving the same bytes
// through a unix socketpair and back (BM_SocketpairRoundTrip30K, the baseline: the copies any
// local transport costs). The clamd is private, with one signature, so the figures are the
// protocol's and the file type's cost, not the official database's; with that database loaded a
// scan costs more in clamd, never less. Skipped, with the reason, where clamd is not installed.
//
// BM_ClamdScanText30K: 30 KB of mail text. BM_ClamdScanZip30K: a zip of about 30 KB (an office
// document is one), which clamd opens and scans member by member. The Threads(4) lines scan in
// parallel, as the milter's threads will. BM_ClamdScanTiny: five bytes, the cost of a connection
// and a scan of nothing, which a pool of kept connections could at most save.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "ClamdClient.h"
#include "support/ArchiveWriter.h"
#include "support/PrivateClamd.h"

namespace {

constexpr std::size_t kSize = 30 * 1024;

const std::string& text30k() {
    static const std::string bytes = [] {
        std::string t;
        for (int i = 0; t.size() < kSize; ++i) {
            t += "Line " + std::to_string(i) + " of the quarterly report: revenue, costs and the outlook.\r\n";
        }
        t.resize(kSize);
        return t;
    }();
    return bytes;
}

const std::string& zip30k() {
    static const std::string bytes = [] {
        // Bytes that barely compress, so the zip is about as large as its members.
        std::string noise;
        unsigned x = 12345;
        while (noise.size() < kSize - 2048) {
            x = x * 1103515245u + 12345u;
            noise.push_back(static_cast<char>(x >> 16));
        }
        return archivetest::makeArchive({{"word/document.xml", text30k().substr(0, 4096)}, {"media/image1.bin", noise}});
    }();
    return bytes;
}

struct Shared {
    std::unique_ptr<clamdtest::PrivateClamd> clamd;
    std::unique_ptr<gw::ClamdClient> client;
};

Shared& shared() {
    static Shared s = [] {
        Shared out;
        out.clamd = std::make_unique<clamdtest::PrivateClamd>();
        if (out.clamd->ok()) {
            gw::ScannerSettings settings;
            std::string why;
            settings.clamd = "unix:" + out.clamd->socketPath();
            gw::parseClamdAddress(settings.clamd, settings.address, why);
            out.client = std::make_unique<gw::ClamdClient>(settings);
        }
        return out;
    }();
    return s;
}

void scanLoop(benchmark::State& state, const std::string& content) {
    Shared& s = shared();
    if (!s.client) {
        state.SkipWithError(s.clamd->error().c_str());
        return;
    }
    for (auto _ : state) {
        gw::ScanVerdict verdict;
        gw::Status status = s.client->scan(content, verdict);
        if (!status.ok() || verdict.kind != gw::ScanVerdict::Kind::Clean) {
            state.SkipWithError(status.ok() ? "not clean" : status.text().c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(content.size()));
}

void BM_ClamdScanText30K(benchmark::State& state) { scanLoop(state, text30k()); }
void BM_ClamdScanZip30K(benchmark::State& state) { scanLoop(state, zip30k()); }
void BM_ClamdScanTiny(benchmark::State& state) { scanLoop(state, std::string("hello")); }

void BM_SocketpairRoundTrip30K(benchmark::State& state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    const std::string& content = text30k();
    std::string back(content.size(), '\0');
    for (auto _ : state) {
        size_t sent = 0;
        while (sent < content.size()) {
            ssize_t n = ::send(fds[0], content.data() + sent, content.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        size_t got = 0;
        while (got < back.size()) {
            ssize_t n = ::recv(fds[1], &back[got], back.size() - got, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        benchmark::DoNotOptimize(back.data());
    }
    ::close(fds[0]);
    ::close(fds[1]);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(content.size()));
}

}  // namespace

BENCHMARK(BM_SocketpairRoundTrip30K);
BENCHMARK(BM_ClamdScanText30K)->UseRealTime();
BENCHMARK(BM_ClamdScanZip30K)->UseRealTime();
BENCHMARK(BM_ClamdScanText30K)->Threads(4)->UseRealTime();
BENCHMARK(BM_ClamdScanTiny)->UseRealTime();

BENCHMARK_MAIN();
