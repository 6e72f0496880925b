// The header address reader on any bytes: it returns, every address it gives is a non-empty
// single line, it says the list was read whole exactly when it names no unreadable text, and a
// value read alone or as the only field of a list reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "AddressList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string value(reinterpret_cast<const char*>(data), size);
    const mailaddr::AddressList list = mailaddr::parseAddressList(value);
    if (list.complete() != list.unreadable.empty()) std::abort();
    if (list.mailboxes.size() > size) std::abort();
    for (const auto& m : list.mailboxes) {
        if (m.address.empty() || m.address.find_first_of("\r\n") != std::string::npos) std::abort();
    }
    const mailaddr::AddressList fields = mailaddr::parseAddressFields({value});
    if (fields.joined(',') != list.joined(',') || fields.unreadable != list.unreadable) std::abort();
    return 0;
}
