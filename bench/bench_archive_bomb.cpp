// What an archive bomb costs the inspector, against listing a small ordinary zip: time per
// listing, and the peak resident memory the listing adds (peak_rss_growth_kib, measured in a
// forked child so that one run's pages do not hide the next one's).
//
// BM_ListSmallZip: a 20 KB zip of six files (scripts, text, a nested zip), the baseline.
// BM_GzipBomb: 1 GiB of zeros in a ~1 MB gzip stream, which declares no size: it is expanded
// block by block until the first limit (size or ratio, whichever the default limits reach first).
// BM_ZipBomb: the same zeros in a zip, whose member declares its size: refused before expanding.
// BM_BombInZip: the gzip bomb inside a zip, so the stream is held in memory while it is read.
// The bar: a bomb costs the time to expand at most archive_size_limit bytes, and memory of the
// order of the archive that holds it, never of what it expands to.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "ArchiveInspector.h"
#include "support/ArchiveWriter.h"

namespace {

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

const std::string& smallZip() {
    static const std::string bytes = [] {
        std::string script;
        for (int i = 0; i < 200; ++i) script += "var line" + std::to_string(i) + " = compute(" + std::to_string(i) + ");\n";
        std::string inner = archivetest::makeArchive({{"a.js", script}, {"readme.txt", "read me\n"}});
        return archivetest::makeArchive({{"src/a.js", script},
                                         {"src/b.js", script + "// b\n"},
                                         {"docs/notes.txt", std::string(3000, 'n')},
                                         {"docs/list.csv", "a,b,c\n1,2,3\n"},
                                         {"inner.zip", inner},
                                         {"LICENSE", std::string(2000, 'l')}});
    }();
    return bytes;
}

const std::string& gzipBomb() {
    static const std::string bytes = archivetest::makeArchive({{"x", "", kGiB}}, {"raw", "gzip"});
    return bytes;
}

const std::string& zipBomb() {
    static const std::string bytes = archivetest::makeArchive({{"zeros.bin", "", kGiB}});
    return bytes;
}

const std::string& bombInZip() {
    static const std::string bytes = archivetest::makeArchive({{"readme.txt", "hi\n"}, {"data.gz", gzipBomb()}});
    return bytes;
}

// The peak resident memory one listing adds, in KiB: run in a child, its peak less what it
// had resident when it started.
long peakGrowthKiB(const std::string& bytes) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        long pages = 0, resident = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
            std::fclose(f);
        }
        long before = resident * (sysconf(_SC_PAGESIZE) / 1024);
        gw::ArchiveListing l = gw::inspectArchive(bytes, "bench", gw::ArchiveLimits());
        benchmark::DoNotOptimize(l);
        struct rusage usage {};
        getrusage(RUSAGE_SELF, &usage);
        long growth = usage.ru_maxrss - before;
        ssize_t ignored = write(fds[1], &growth, sizeof growth);
        (void)ignored;
        _exit(0);
    }
    close(fds[1]);
    long growth = -1;
    if (read(fds[0], &growth, sizeof growth) != static_cast<ssize_t>(sizeof growth)) growth = -1;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return growth;
}

void listOnce(benchmark::State& state, const std::string& bytes) {
    gw::ArchiveListing last;
    for (auto _ : state) {
        last = gw::inspectArchive(bytes, "bench", gw::ArchiveLimits());
        benchmark::DoNotOptimize(last);
    }
    state.SetLabel(last.unscannable() ? last.reason() : "read whole");
    state.counters["part_kib"] = static_cast<double>(bytes.size()) / 1024;
    state.counters["members"] = static_cast<double>(last.members.size());
    state.counters["expanded_mib"] = static_cast<double>(last.expandedBytes) / (1024 * 1024);
    state.counters["peak_rss_growth_kib"] = static_cast<double>(peakGrowthKiB(bytes));
}

void BM_ListSmallZip(benchmark::State& state) { listOnce(state, smallZip()); }
void BM_GzipBomb(benchmark::State& state) { listOnce(state, gzipBomb()); }
void BM_ZipBomb(benchmark::State& state) { listOnce(state, zipBomb()); }
void BM_BombInZip(benchmark::State& state) { listOnce(state, bombInZip()); }

BENCHMARK(BM_ListSmallZip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GzipBomb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZipBomb)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BombInZip)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
