// The named-object store on each back end, in the same run: loading every record at start-up
// (connect, read, build the record objects), the change check a long run makes every few
// seconds, and the per-message cost of a stamp rule whose record comes from the live set (pin the
// current set, find the record, stamp, write). PostgreSQL runs in a private cluster made for the
// run (tests/support/PostgresCluster.h); without the postgresql package only SQLite is measured.
#include <benchmark/benchmark.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "BenchHost.h"
#include "GatewayLog.h"
#include "GatewaySettings.h"
#include "InitActionLib.h"
#include "KolmNamedObj.h"
#include "LiveNamedObjects.h"
#include "NamedObjectLoader.h"
#include "NamedObjectTable.h"
#include "OvMsg.h"
#include "RdbmsInterface.h"
#include "RuleRunner.h"
#include "TokenFiller.h"
#include "policy/StoreTempDir.h"
#include "support/PostgresCluster.h"

namespace {

const char kStamp[] = "2:1:47:This message was scanned by the gateway.\x03Bye.:6:footer:";
const char kMessage[] =
    "From: alice@example.org\r\nTo: bob@example.net\r\nSubject: report\r\n\r\nHello,\r\nthe figures.\r\n";

using benchhost::NullAdapter;

// One store of each back end per record count, filled once.
struct Stores {
    storetest::TempDir tmp;
    std::unique_ptr<pgtest::PostgresCluster> cluster = std::make_unique<pgtest::PostgresCluster>();
    gw::GatewaySettings settings = gw::GatewaySettings::defaults();
    gw::GatewayLog log{0};

    Stores() {
        log.setQuiet(true);
        InitActionLib(settings, log);
    }

    // "" when the back end is not there.
    std::string store(bool postgres, int records) {
        std::string name = "s" + std::to_string(records);
        std::string path;
        if (!postgres) {
            path = tmp.path(name + ".db");
        } else {
            if (!cluster->ok()) return std::string();
            path = cluster->uri(name);
        }
        if (made.count(path) == 0) {
            if (postgres && !cluster->createDatabase(name)) return std::string();
            KOLM::RdbmsInterface db(path);
            for (int i = 0; i < records; ++i) {
                unsigned id = 0;
                std::string recordName = "footer" + std::to_string(i);
                KolmNamedObj::add(db, 0, recordName.c_str(), kStamp, NAOBJ_STAMP, id);
            }
            made.insert(path);
        }
        return path;
    }
    std::set<std::string> made;
};

Stores& stores() {
    static Stores s;
    return s;
}

void BM_LoadAtStartup(benchmark::State& state) {
    const std::string path = stores().store(state.range(0) != 0, static_cast<int>(state.range(1)));
    if (path.empty()) {
        state.SkipWithError("PostgreSQL is not available");
        return;
    }
    for (auto _ : state) {
        NamedObjMgrForScanner set;
        std::string error;
        if (!gw::loadNamedObjects(path, set, error)) state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(set.size());
    }
    state.SetLabel(state.range(0) ? "postgresql" : "sqlite");
}

void BM_ChangeCheck(benchmark::State& state) {
    const std::string path = stores().store(state.range(0) != 0, 100);
    if (path.empty()) {
        state.SkipWithError("PostgreSQL is not available");
        return;
    }
    KOLM::RdbmsInterface db(path);
    for (auto _ : state) {
        std::int64_t count = 0;
        if (!KOLM::readChangeCount(db, count)) state.SkipWithError(db.lastError().c_str());
        benchmark::DoNotOptimize(count);
    }
    state.SetLabel(state.range(0) ? "postgresql" : "sqlite");
}

void BM_PerMessageStamp(benchmark::State& state) {
    const std::string path = stores().store(state.range(0) != 0, 100);
    if (path.empty()) {
        state.SkipWithError("PostgreSQL is not available");
        return;
    }
    NamedObjMgrForScanner initial;
    std::int64_t count = 0;
    std::string error;
    if (!gw::loadNamedObjects(path, initial, error, nullptr, nullptr, &count)) {
        state.SkipWithError(error.c_str());
        return;
    }
    gw::LiveNamedObjects live(path, nullptr);
    live.seed(std::move(initial), count);
    std::vector<gw::ActionSpec> specs = {{KolmAction::ACTION_STAMP, "1-1"}};
    gw::Rule rule;
    gw::buildRule(specs, rule, error);
    NullAdapter adapter;
    std::string out;
    for (auto _ : state) {
        std::shared_ptr<const NamedObjMgrForScanner> pinned = live.current();
        int err = 0;
        benchhost::MessagePtr msg(
            OvMsg_ParseMailMessage(kMessage, sizeof kMessage - 1, "alice@example.org", {"bob@example.net"}, &err));
        KOLM::TokenMap<ScanToken> tokens;
        gw::fillHostTokens(msg.get(), 7, sizeof kMessage - 1, tokens);
        gw::runRule(rule, specs, msg.get(), msg.get(), tokens, adapter, *pinned);
        OvMsg_WriteMailMessage(msg.get(), out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(state.range(0) ? "postgresql" : "sqlite");
}

BENCHMARK(BM_LoadAtStartup)->ArgsProduct({{0, 1}, {100, 1000}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChangeCheck)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PerMessageStamp)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
