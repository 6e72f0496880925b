// The setting strings of every action and admin twin, on buffers without a terminator. The
// first byte picks the class.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ActBcc.h"
#include "ActDeleteAttachment.h"
#include "ActHandoff.h"
#include "ActPostpone.h"
#include "ActReaddress.h"
#include "ActTagSubject.h"
#include "ActStamp.h"
#include "uiBcc.h"
#include "uiHandoff.h"
#include "uiPostpone.h"
#include "uiReaddress.h"
#include "uiTagSubject.h"

namespace {

std::unique_ptr<KolmAction> make(uint8_t which) {
    switch (which % 12) {
        case 0: return std::make_unique<uiHandoff>();
        case 1: return std::make_unique<uiPostpone>();
        case 2: return std::make_unique<uiReaddress>();
        case 3: return std::make_unique<uiBcc>();
        case 4: return std::make_unique<uiTagSubject>();
        case 5: return std::make_unique<ActHandoff>();
        case 6: return std::make_unique<ActPostpone>();
        case 7: return std::make_unique<ActReaddress>();
        case 8: return std::make_unique<ActBcc>();
        case 9: return std::make_unique<ActTagSubject>();
        case 10: return std::make_unique<ActDeleteAttachment>();
        default: return std::make_unique<ActStamp>();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The setting gets its own exact-size buffer, so any read past its length is caught.
    auto text = std::make_unique<char[]>(size - 1);
    std::memcpy(text.get(), data + 1, size - 1);
    const unsigned length = static_cast<unsigned>(size - 1);

    std::unique_ptr<KolmAction> action = make(data[0]);
    if (!action->construct(text.get(), length)) return 0;
    // Whatever loaded is written in a form that loads to the same setting string.
    const std::string written = action->serialize();
    std::unique_ptr<KolmAction> again = make(data[0]);
    if (!again->construct(written.data(), static_cast<unsigned>(written.size()))) {
        // A tag text is handed between an action and its twin as a C text: a NUL cuts it, and a
        // tag cut to nothing no longer forms a setting. Nothing else may fail to load again.
        if ((data[0] % 12) != 9 || written.size() >= 2) std::abort();
        return 0;
    }
    if (again->serialize() != written) std::abort();
    return 0;
}
