// A footer stamp into a large plain-text body, parse to write: the body taking the stamp in its
// own bytes (what the gateway does for UTF-8 and ASCII bodies) next to the same stamp put in
// through the body's characters (UTF-16), as every body was stamped before; and a base64 body,
// which is first checked to decode whole.
#include "BenchHost.h"
#include "MimeModel.h"
#include "OvMsg.h"
#include "StampInsert.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string largeMessage(size_t size, bool utf8) {
    const std::string line = utf8 ? "Die Zahlen f\xC3\xBCr das Quartal liegen bei; die Summen stehen in Spalte drei.\r\n"
                                  : "The quarterly figures are attached; the totals are in the third column.\r\n";
    std::string m = std::string("From: a@example.org\r\nTo: b@example.org\r\nSubject: figures\r\nMIME-Version: 1.0\r\n") +
                    "Content-Type: text/plain; charset=" + (utf8 ? "utf-8\r\nContent-Transfer-Encoding: 8bit" : "us-ascii") +
                    "\r\n\r\n";
    while (m.size() < size) m += line;
    return m;
}

void stampLarge(benchmark::State& state, ovmsg::StampMethod method) {
    const std::string in = largeMessage(static_cast<size_t>(state.range(0)) << 20, state.range(1) != 0);
    const std::string stamp = "-- \r\nScanned by the mail gateway. Report abuse to postmaster@example.net.";
    std::string out;
    for (auto _ : state) {
        int err = 0;
        benchhost::MessagePtr msg(
            OvMsg_ParseMailMessageInPlace(in.data(), in.size(), "a@example.org", {"b@example.org"}, &err));
        OvMsgResourceLocator* r = OvMsg_CreateResourceLocator(stamp.data(), 1, stamp.size(), stamp.size(), 1);
        int rc = ovmsg::insertStampIntoMessage(*dynamic_cast<ovmsg::MessageImpl*>(msg.get()), 2, *r, 20, "utf-8",
                                               nullptr, method);
        OvMsg_DeleteResourceLocator(r);
        OvMsg_WriteMailMessage(msg.get(), out);
        benchmark::DoNotOptimize(out.data());
        if (rc != OVMSG_OK) state.SkipWithError("the stamp was refused");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

void BM_StampInOwnBytes(benchmark::State& state) { stampLarge(state, ovmsg::StampMethod::InOwnBytesWhereItCan); }

// The same text as base64, in lines of 76 letters.
std::string base64Message(size_t size) {
    const std::string head = "From: a@example.org\r\nTo: b@example.org\r\nSubject: figures\r\nMIME-Version: 1.0\r\n"
                             "Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    // 57 bytes of text ("The quarterly figures are attached. The totals are in col"), 76 letters.
    const std::string line = "VGhlIHF1YXJ0ZXJseSBmaWd1cmVzIGFyZSBhdHRhY2hlZC4gVGhlIHRvdGFscyBhcmUgaW4gY29s\r\n";
    std::string m = head;
    while (m.size() < size) m += line;
    return m;
}

void BM_StampBase64(benchmark::State& state) {
    const std::string in = base64Message(static_cast<size_t>(state.range(0)) << 20);
    const std::string stamp = "-- \r\nScanned by the mail gateway. Report abuse to postmaster@example.net.";
    std::string out;
    for (auto _ : state) {
        int err = 0;
        benchhost::MessagePtr msg(
            OvMsg_ParseMailMessageInPlace(in.data(), in.size(), "a@example.org", {"b@example.org"}, &err));
        OvMsgResourceLocator* r = OvMsg_CreateResourceLocator(stamp.data(), 1, stamp.size(), stamp.size(), 1);
        int rc = msg->insertStamp(2, r, 20, "utf-8", nullptr);
        OvMsg_DeleteResourceLocator(r);
        OvMsg_WriteMailMessage(msg.get(), out);
        benchmark::DoNotOptimize(out.data());
        if (rc != OVMSG_OK) state.SkipWithError("the stamp was refused");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}
void BM_StampAsCharacters(benchmark::State& state) { stampLarge(state, ovmsg::StampMethod::AsCharacters); }

}  // namespace

// Arguments: body size in MiB, UTF-8 (1) or ASCII (0).
BENCHMARK(BM_StampAsCharacters)->Args({10, 0})->Args({10, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StampInOwnBytes)->Args({10, 0})->Args({10, 1})->Unit(benchmark::kMillisecond);
// Argument: size in MiB.
BENCHMARK(BM_StampBase64)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
