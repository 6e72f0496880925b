// The content texts of the four record kinds, on buffers without a terminator.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "uiArchiveArea.h"
#include "uiNotifyArea.h"
#include "uiQuarantineArea.h"
#include "uiStampArea.h"

namespace {

// A record that loaded must write a text that loads again and is written back unchanged.
template <class Record>
void check(const char* text, size_t size) {
    Record record;
    if (!record.construct(text, static_cast<unsigned>(size))) return;
    const std::string written = record.serialize();
    Record again;
    if (!again.construct(written.data(), static_cast<unsigned>(written.size()))) std::abort();
    if (again.serialize() != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    check<uiQuarantineArea>(text, size);
    check<uiArchiveArea>(text, size);
    check<uiStampArea>(text, size);
    check<uiNotifyArea>(text, size);
    return 0;
}
