#pragma once
// The rules of the settings file: one "[rule NAME]" section each, walked in file order by every
// front end (scan without --action, the milter). A rule set is read and checked once at
// start-up and only read afterwards, so message threads share it without a lock.
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "KolmTypes.h"
#include "RuleRunner.h"

class OvMsgEntity;

namespace gw {

struct HeaderCondition {
    std::string name;     // field name, matched case-insensitively
    std::string pattern;  // as written, for messages
    std::regex regex;     // ECMAScript, case-insensitive, searched in the decoded value
};

struct ConfiguredRule {
    std::string name;  // the section's NAME
    unsigned id = 1;   // scan token 4
    unsigned line = 0; // where the section starts
    std::vector<ActionSpec> actions;
    std::vector<unsigned> actionLines;
    // A key may repeat: one of its values must hold. Different keys must all hold.
    std::vector<std::string> senders;
    std::vector<std::string> recipients;
    std::vector<HeaderCondition> headers;
    // Scan tokens preset from a header an earlier filter added (a virus name, ...).
    std::vector<std::pair<ScanToken, std::string>> headerTokens;
    bool stop = false;  // no later rule runs after this one
};

using RuleSet = std::vector<ConfiguredRule>;

// Reads the "[rule NAME]" sections of a settings text; the other sections are left alone. False
// with "[rule NAME] line N: reason" for an unknown key or action type, a bad id, pattern or
// regex. Settings may hold ";" and "#": a rule line has no trailing comment.
bool parseRules(const std::string& text, RuleSet& out, std::string& error);
bool loadRules(const std::string& path, RuleSet& out, std::string& error);

// Builds every action of every rule once, so a setting the action refuses stops the start-up
// with its section and line instead of failing each message. Needs the action library started.
bool checkRules(const RuleSet& rules, std::string& error);

// The recipients a readdress or blind copy setting names, checked as the envelope check checks
// every message's: a bad one would hold each message the rule meets, so it is refused before any
// message runs. True for other actions and for a setting the action itself refuses (buildRule
// says why); false with "recipient 'x' why" or "names no recipient".
bool checkActionAddresses(const ActionSpec& spec, std::string& why);

// An address pattern: a whole address or "@domain", "*" standing for any run of characters;
// case-insensitive.
bool addressMatches(const std::string& pattern, const std::string& address);

// Whether the rule's conditions hold for this envelope and the message's own header.
bool ruleMatches(const ConfiguredRule& rule, const std::string& sender, const std::vector<std::string>& recipients,
                 OvMsgEntity* root);

// The decoded values of the root header's fields of that name, in order.
std::vector<std::string> headerValues(OvMsgEntity* root, const std::string& name);

}  // namespace gw
