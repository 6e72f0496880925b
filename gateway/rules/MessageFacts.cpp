// The facts a test or a simple front end states outright (MessageFacts.h).
#include "MessageFacts.h"

#include <strings.h>

namespace gw {

std::vector<std::string> PlainMessageFacts::headerValues(const std::string& name) const {
    std::vector<std::string> values;
    for (const auto& field : header) {
        if (::strcasecmp(field.first.c_str(), name.c_str()) == 0) values.push_back(field.second);
    }
    return values;
}

}  // namespace gw
