#pragma once
// A list of networks in CIDR form, IPv4 and IPv6 ("192.0.2.0/24", "2001:db8::/32", a bare
// address for one host). An IPv4 address written as IPv4-mapped IPv6 ("::ffff:192.0.2.1"), as
// some MTAs report clients on a dual-stack socket, is matched as the IPv4 address it is.
#include <array>
#include <string>
#include <vector>

namespace gw {

class CidrList {
public:
    // Entries separated by commas or white space; false with the entry that is no network.
    static bool parse(const std::string& text, CidrList& out, std::string& why);
    // False for text that is no address.
    bool contains(const std::string& address) const;

private:
    struct Network {
        std::array<unsigned char, 16> bytes{};  // IPv4 in the first four
        bool v6 = false;
        unsigned prefix = 0;
    };
    static bool address(const std::string& text, Network& out);
    std::vector<Network> _networks;
};

}  // namespace gw
