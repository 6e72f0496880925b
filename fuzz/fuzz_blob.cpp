// The field-blob coder: reading arbitrary text, and writing arbitrary maps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Blob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Reading: the coder reads up to the terminator, as its callers hand it terminated texts.
    const std::string text(reinterpret_cast<const char*>(data), size);
    Blob::Fields fields;
    const char* cursor = text.c_str();
    if (Blob::readBlob(cursor, fields)) {
        // Only its own canonical form is accepted: writing the map gives the same text.
        std::string written;
        Blob::writeBlob(written, fields);
        if (written != std::string(text.c_str())) std::abort();
        for (const auto& entry : fields) {
            if (entry.first.find('\0') != std::string::npos) continue;  // not reachable by a C-text key
            std::string value;
            if (!Blob::bindBlobField(fields, entry.first.c_str(), value, false) || value != entry.second) std::abort();
            int number = 0;
            Blob::bindBlobField(fields, entry.first.c_str(), number, false);
        }
    }

    // Writing: the input cut into key/value pairs at 0xFF bytes must come back unchanged.
    Blob::Fields built;
    size_t start = 0;
    std::string key;
    bool haveKey = false;
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || data[i] == 0xFF) {
            std::string part(reinterpret_cast<const char*>(data) + start, i - start);
            if (haveKey) built[key] = part; else key = part;
            haveKey = !haveKey;
            start = i + 1;
        }
    }
    std::string out;
    Blob::writeBlob(out, built);
    Blob::Fields back;
    const char* c = out.c_str();
    if (out.find('\0') != std::string::npos || !Blob::readBlob(c, back) || back != built) std::abort();
    return 0;
}
