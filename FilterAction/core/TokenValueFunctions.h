#pragma once
// The tokens whose value is computed from the message or the settings when the host has not
// filled them. Each writes its value into `out` (which the caller hands in empty) and reports
// success; an empty result is turned into " " by the caller.
#include <string>

#include "KolmTypes.h"
#include "TokenMap.h"

class OvMsgMailMessage;

namespace tokenvalues {

bool subject(KOLM::TokenMap<ScanToken>& tokens, const OvMsgMailMessage& msg, std::string& out);
bool headers(KOLM::TokenMap<ScanToken>& tokens, const OvMsgMailMessage& msg, std::string& out);
bool dateAndTime(KOLM::TokenMap<ScanToken>& tokens, const OvMsgMailMessage& msg, std::string& out);
bool actionText(KOLM::TokenMap<ScanToken>& tokens, const OvMsgMailMessage& msg, std::string& out);
bool targetActionText(KOLM::TokenMap<ScanToken>& tokens, const OvMsgMailMessage& msg, std::string& out);
bool quarantinePath(KOLM::TokenMap<ScanToken>& tokens, const OvMsgMailMessage& msg, std::string& out);
bool defaultCharset(KOLM::TokenMap<ScanToken>& tokens, const OvMsgMailMessage& msg, std::string& out);
bool mailIdHeader(KOLM::TokenMap<ScanToken>& tokens, const OvMsgMailMessage& msg, std::string& out);
bool mailCharset(KOLM::TokenMap<ScanToken>& tokens, const OvMsgMailMessage& msg, std::string& out);

// Formats `when` (local time) with `format`, falling back to "%m/%d/%Y %r" when the format
// yields nothing; empty when the local-time conversion fails.
std::string formatLocalTime(long long when, const char* format);

}  // namespace tokenvalues
