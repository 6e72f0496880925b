// Subject tagging by the charset label the subject carries: parse, tag, write. The baseline in
// the same run is a standard label ICU knows as given (GB2312), so the ratios show what the
// vendor-label table costs (x-gbk, cp949) and what reading an unknown label in the message's
// charset costs (x-no-such).
#include <benchmark/benchmark.h>

#include <string>

#include "ActTagSubject.h"
#include "BenchHost.h"
#include "GatewayLog.h"
#include "GatewaySettings.h"
#include "InitActionLib.h"
#include "OvMsg.h"

namespace {

using benchhost::MessagePtr;
using benchhost::NullAdapter;

struct Host {
    gw::GatewaySettings settings = gw::GatewaySettings::defaults();
    gw::GatewayLog log{0};
    NamedObjMgrForScanner named;

    Host() {
        log.setQuiet(true);
        InitActionLib(settings, log);
    }
};

Host& host() {
    static Host h;
    return h;
}

const char* const kLabels[] = {"GB2312", "x-gbk", "cp949", "x-no-such"};

void BM_TagSubjectByLabel(benchmark::State& state) {
    Host& h = host();
    const char* label = kLabels[state.range(0)];
    state.SetLabel(label);
    // Both bytes read in GB2312 and in UHC; the message's charset is what an unknown label falls back to.
    const std::string message = std::string("From: a@example.org\r\nTo: b@example.org\r\nSubject: =?") + label +
                                "?B?1tDOxLLiytQ=?=\r\nMIME-Version: 1.0\r\n"
                                "Content-Type: text/plain; charset=gb2312\r\n\r\nbody\r\n";
    NullAdapter adapter;
    ActTagSubject action;
    action.setTagSubjectAction(false, "[SPAM] ");
    std::string out;
    for (auto _ : state) {
        int err = 0;
        MessagePtr msg(OvMsg_ParseMailMessage(message.data(), message.size(), "a@example.org", {"b@example.org"}, &err));
        KOLM::TokenMap<ScanToken> tokens;
        bool consumed = false;
        action.takeAction(msg.get(), msg.get(), consumed, tokens, adapter, h.named);
        OvMsg_WriteMailMessage(msg.get(), out);
        benchmark::DoNotOptimize(out.data());
    }
}

BENCHMARK(BM_TagSubjectByLabel)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
