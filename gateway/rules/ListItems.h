#pragma once
// The items of a list as rules and settings write them ("192.0.2.0/24, 2001:db8::/32",
// "example.org .example.net"): separated by commas, blanks or both, empty items left out.
#include <cctype>
#include <string>
#include <vector>

namespace gw {

inline std::vector<std::string> listItems(const std::string& text) {
    std::vector<std::string> items;
    std::string item;
    for (char c : text) {
        if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
            if (!item.empty()) items.push_back(std::move(item));
            item.clear();
        } else {
            item.push_back(c);
        }
    }
    if (!item.empty()) items.push_back(std::move(item));
    return items;
}

}  // namespace gw
