// The id-list parser of the named-object actions, on buffers without a terminator.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "KolmActionN.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    KolmActionN action(KolmAction::ACTION_NOTIFY, false);
    std::vector<unsigned> ids;
    action.getNamedObjectIds(text, static_cast<int>(size), ids);

    KolmActionN loaded(KolmAction::ACTION_QUARANTINE, false);
    if (!loaded.construct(text, static_cast<unsigned>(size))) return 0;
    // What was accepted is written back in the canonical form, which loads the same ids.
    const std::string written = loaded.serialize();
    KolmActionN again(KolmAction::ACTION_QUARANTINE, false);
    if (!again.construct(written.data(), static_cast<unsigned>(written.size()))) std::abort();
    if (again.namedObjectIds() != loaded.namedObjectIds()) std::abort();
    if (again.serialize() != written) std::abort();
    return 0;
}
