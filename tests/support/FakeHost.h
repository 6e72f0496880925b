#pragma once
// Test doubles of the host objects: settings from a map, a logger that keeps its lines, and an
// adapter that records its calls and answers as told. The adapter refuses a message to send
// whose envelope the host's adapter would refuse (an address the envelope check rejects), with
// the host's code: a test that let such a message pass would not see the failure real mail gets.
#include <cstdarg>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "EnvelopeAddress.h"
#include "GlobalSetting.h"
#include "LogMsg.h"
#include "OvGwAdapter.h"
#include "SpoolAdapter.h"

namespace fakes {

class MapSettings : public KOLM::GlobalSetting {
public:
    MapSettings() = default;
    // {{"section", "key"}, "value"}
    explicit MapSettings(std::map<std::pair<std::string, std::string>, std::string> values)
        : values(std::move(values)) {}

    int getInt(const char* key, int* value, const char* section, int) override {
        auto it = values.find({section, key});
        if (it == values.end()) return 1;
        *value = std::atoi(it->second.c_str());
        return 0;
    }
    int getString(const char* key, std::string* value, const char* section, int) override {
        auto it = values.find({section, key});
        if (it == values.end()) return 1;
        *value = it->second;
        return 0;
    }
    void set(const std::string& section, const std::string& key, const std::string& value) {
        values[{section, key}] = value;
    }

    std::map<std::pair<std::string, std::string>, std::string> values;
};

class CaptureLog : public KOLM::LogMsg {
public:
    explicit CaptureLog(int lvl = 3) { level = lvl; }
    void log(int lvl, const char* format, ...) override {
        char buf[8192];
        va_list args;
        va_start(args, format);
        vsnprintf(buf, sizeof buf, format, args);
        va_end(args);
        lines.emplace_back(lvl, buf);
        formats.emplace_back(format);
    }
    bool contains(int lvl, const std::string& text) const {
        for (const auto& l : lines)
            if (l.first == lvl && l.second == text) return true;
        return false;
    }
    bool containsText(const std::string& part) const {
        for (const auto& l : lines)
            if (l.second.find(part) != std::string::npos) return true;
        return false;
    }
    size_t count(int lvl) const {
        size_t n = 0;
        for (const auto& l : lines) n += (l.first == lvl);
        return n;
    }
    std::vector<std::pair<int, std::string>> lines;
    std::vector<std::string> formats;
};

struct AdapterCall {
    std::string op;
    std::vector<std::string> args;
};

class RecordingAdapter : public OvGwAdapter {
public:
    // What the next calls answer: the result and the error code written.
    int result = 0;
    unsigned error = 0;
    std::vector<AdapterCall> calls;

    int resendMessage(unsigned* err, OvMsgMailMessage* m, int flag) override {
        return answerSend(err, m, {"resendMessage", {std::to_string(flag)}});
    }
    int sendScanned(unsigned* err, OvMsgMailMessage* m, int flag) override {
        return answerSend(err, m, {"sendScanned", {std::to_string(flag)}});
    }
    int sendDirect(unsigned* err, OvMsgMailMessage* m) override { return answerSend(err, m, {"sendDirect", {}}); }
    int postponeMessage(unsigned* err, OvMsgMailMessage*, unsigned char h, unsigned char m, unsigned char uh,
                        unsigned char um) override {
        return answer(err, {"postponeMessage",
                            {std::to_string(h), std::to_string(m), std::to_string(uh), std::to_string(um)}});
    }
    int handOff(unsigned* err, OvMsgMailMessage* m, const char* address, unsigned port) override {
        return answerSend(err, m, {"handOff", {address ? address : "(null)", std::to_string(port)}});
    }
    int quarantineMessage(unsigned* err, OvMsgMailMessage*, const char* reserved, const char* directory,
                          char* name) override {
        return answer(err, {"quarantineMessage", {reserved, directory, name}});
    }
    int archiveMessage(unsigned* err, OvMsgMailMessage*, const char* reserved, const char* directory,
                       char* name) override {
        return answer(err, {"archiveMessage", {reserved, directory, name}});
    }
    int deleteMessage(unsigned* err, OvMsgMailMessage*) override { return answer(err, {"deleteMessage", {}}); }

    // Why the host's adapter would refuse to send this message (its envelope check), empty when
    // it would take it. Subclasses that keep what is sent ask this first.
    static std::string envelopeRefusal(OvMsgMailMessage* m) {
        if (m == nullptr) return std::string();
        return gw::checkEnvelope(gw::envelopeSender(m), gw::envelopeRecipients(m));
    }
    // What each refusal said, in order.
    std::vector<std::string> refusals;

protected:
    // The host's answer to a message it refuses to send: its error code, and a failed result.
    int refuse(unsigned* err, const std::string& why) {
        refusals.push_back(why);
        *err = gw::SPOOL_BAD_ADDRESS;
        return 1;
    }

private:
    int answer(unsigned* err, AdapterCall call) {
        calls.push_back(std::move(call));
        *err = error;
        return result;
    }
    int answerSend(unsigned* err, OvMsgMailMessage* m, AdapterCall call) {
        std::string why = envelopeRefusal(m);
        if (why.empty()) return answer(err, std::move(call));
        calls.push_back(std::move(call));
        return refuse(err, why);
    }
};

}  // namespace fakes
