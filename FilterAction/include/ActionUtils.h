#pragma once
#include <string>

#include "GlobalSetting.h"
#include "KolmTypes.h"
#include "LogMsg.h"
#include "TokenMap.h"

class OvMsgMailMessage;

// Static utilities shared by every action: settings, charsets, logging and tokens.
class ActionUtils {
public:
    typedef bool (*TokenValueFunction)(KOLM::TokenMap<ScanToken>& tokens, const OvMsgMailMessage& msg,
                                       std::string& out);

    struct _tag_tok_str {
        ScanToken token;
        char name[32];
        TokenValueFunction function;
    };

    ActionUtils& operator=(const ActionUtils&) { return *this; }

    static bool init(KOLM::GlobalSetting& settings, KOLM::LogMsg& logger);
    static const char* getDefaultDstCharset();
    static const char* getLocalCharset();
    static bool getUseMailCharsetFlag();
    // Ours: the notification time format chosen by init.
    static const char* getNotifyTimeFormat();

    static void L1(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void L2(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void L3(const char* format, ...) __attribute__((format(printf, 1, 2)));

    static const _tag_tok_str* getTokenNames();
    static void _build_token_string_table();
    static const char* getTokenValue(KOLM::TokenMap<ScanToken>& tokens, const char* name,
                                     const OvMsgMailMessage& msg);
    static void replaceTokens(KOLM::TokenMap<ScanToken>& tokens, const std::string& text,
                              const OvMsgMailMessage& msg, std::string& out);
    // Ours: appends `length` bytes of a token value to `out` in the form a text needs.
    typedef void (*TokenValueEscape)(const char* value, size_t length, std::string& out);
    // Ours: the same substitution for a text that is markup: each value goes in through
    // `escape`, the text's own characters stay as written.
    static void replaceTokens(KOLM::TokenMap<ScanToken>& tokens, const std::string& text,
                              const OvMsgMailMessage& msg, std::string& out, TokenValueEscape escape);

    // Ours: forget the logger and settings, as before init (tests, and host shutdown).
    static void reset();
};
