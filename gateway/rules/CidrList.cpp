// Networks in CIDR form (CidrList.h).
#include "CidrList.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

#include "ListItems.h"

namespace gw {
namespace {

const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

// Strips brackets and an "IPv6:" tag as in an SMTP address literal ("[IPv6:2001:db8::1]"), then
// tries IPv4 before IPv6; the result is one host, prefix 32 or 128.
bool CidrList::address(const std::string& text, Network& out) {
    std::string bare = text;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    if (bare.compare(0, 5, "IPv6:") == 0 || bare.compare(0, 5, "ipv6:") == 0) bare = bare.substr(5);
    Network n;
    if (::inet_pton(AF_INET, bare.c_str(), n.bytes.data()) == 1) {
        n.v6 = false;
        n.prefix = 32;
    } else if (::inet_pton(AF_INET6, bare.c_str(), n.bytes.data()) == 1) {
        n.v6 = true;
        n.prefix = 128;
        if (std::memcmp(n.bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
            std::memmove(n.bytes.data(), n.bytes.data() + 12, 4);
            std::memset(n.bytes.data() + 4, 0, 12);
            n.v6 = false;
            n.prefix = 32;
        }
    } else {
        return false;
    }
    out = n;
    return true;
}

// Builds into a local list, so out changes only on success; why names each entry before it is
// tried and is cleared at the end.
bool CidrList::parse(const std::string& text, CidrList& out, std::string& why) {
    CidrList made;
    auto take = [&](const std::string& written) {
        size_t slash = written.find('/');
        Network n;
        why = "'" + written + "' is not an IPv4 or IPv6 network";
        if (!address(written.substr(0, slash), n)) return false;
        if (slash != std::string::npos) {
            std::string bits = written.substr(slash + 1);
            // Written in IPv6 notation, the prefix counts 128 bits, a mapped IPv4 network's too.
            const bool v6Notation = written.find(':') != std::string::npos;
            const unsigned max = v6Notation ? 128 : 32;
            // Checking for emptiness and non-digits first keeps std::stoul from throwing.
            if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos ||
                std::stoul(bits) > max) {
                return false;
            }
            // A mapped IPv4 network keeps its IPv6 prefix length minus the 96 bits of the mapping.
            unsigned prefix = static_cast<unsigned>(std::stoul(bits));
            if (!n.v6 && v6Notation) {
                if (prefix < 96) return false;
                prefix -= 96;
            }
            n.prefix = prefix;
        }
        made._networks.push_back(n);
        return true;
    };
    for (const std::string& entry : listItems(text)) {
        if (!take(entry)) return false;
    }
    // Empty text yields no items and fails here.
    if (made._networks.empty()) {
        why = "names no network";
        return false;
    }
    why.clear();
    out = std::move(made);
    return true;
}

bool CidrList::contains(const std::string& text) const {
    Network a;
    if (!address(text, a)) return false;
    for (const auto& n : _networks) {
        if (n.v6 != a.v6) continue;
        // The prefix splits into whole bytes and leftover bits: /20 compares two bytes, then the
        // top four bits of the third under mask 0xf0. A /0 compares nothing and contains every
        // address of its family.
        unsigned full = n.prefix / 8, rest = n.prefix % 8;
        if (std::memcmp(n.bytes.data(), a.bytes.data(), full) != 0) continue;
        if (rest != 0) {
            unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
            if ((n.bytes[full] & mask) != (a.bytes[full] & mask)) continue;
        }
        return true;
    }
    return false;
}

}  // namespace gw
