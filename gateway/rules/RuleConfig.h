#pragma once
// The rules of the settings file: one "[rule NAME]" section each, walked in file order by every
// front end (scan without --action, the milter). A rule set is read and checked once at
// start-up and only read afterwards, so message threads share it without a lock.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KolmTypes.h"
#include "MessageFacts.h"
#include "RuleConditions.h"
#include "RuleRunner.h"

class OvMsgEntity;

namespace gw {

struct ConfiguredRule {
    std::string name;  // the section's NAME
    unsigned id = 1;   // scan token 4
    unsigned line = 0; // where the section starts
    std::vector<ActionSpec> actions;
    std::vector<unsigned> actionLines;
    // A key may repeat: one of its values must hold. Different keys must all hold.
    RuleConditions conditions;
    ConditionPtr condition;  // all of them joined; null: the rule always runs
    // Scan tokens preset from a header an earlier filter added (a virus name, ...).
    std::vector<std::pair<ScanToken, std::string>> headerTokens;
    bool stop = false;  // no later rule runs after this one
};

using RuleSet = std::vector<ConfiguredRule>;

// Reads the "[rule NAME]" sections of a settings text; of the other sections only [gateway]
// local_domains, when a direction condition needs it. False with "[rule NAME] line N: reason"
// for an unknown key or action type, a bad id, pattern, regex (one RE2 refuses), network or
// bound. Settings may hold ";" and "#": a rule line has no trailing comment.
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

// Whether the rule's conditions hold for this message, and the attachment candidates that made
// them hold. A rule whose conditions are unknown does not run.
ConditionResult matchRule(const ConfiguredRule& rule, const MessageFacts& facts);

// The session values some rule of the set needs the MTA to tell.
SessionNeeds sessionNeeds(const RuleSet& rules);

// One line for each rule that tests a session value the front end will not know (`known` says
// which it will): a condition on it is unknown, so neither it nor its "not" lets the rule run.
// For scan and its pipe, which are told these values by options.
std::vector<std::string> unknownSessionWarnings(const RuleSet& rules, const SessionNeeds& known);

// What some rule of the set needs looked at in the message's parts.
PartNeeds partNeeds(const RuleSet& rules);

// The decoded values of the root header's fields of that name, in order.
std::vector<std::string> headerValues(OvMsgEntity* root, const std::string& name);

}  // namespace gw
