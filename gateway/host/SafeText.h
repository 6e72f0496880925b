#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace gw {

// Mail data reaches reports, sidecars and log lines as raw bytes: From and To headers, charsets
// and addresses in the wild are often not UTF-8 and may hold line breaks. These two helpers are
// the only way such text leaves the host.

// JSON text that never throws: bytes that are not UTF-8 become U+FFFD.
std::string dumpJson(const nlohmann::json& value, int indent = -1);

// One printable line: control bytes and bytes that are not UTF-8 as \xNN.
std::string visible(const std::string& text);

// What the exception being handled says; call only inside a catch block.
std::string currentExceptionText();

}  // namespace gw
