// Reads the rules of the settings file and decides which of them a message meets. Everything
// that can be wrong with a rule (an unknown key or action, a setting the action refuses, a regex
// that does not compile, an address to send to that the envelope check refuses) is found at
// start-up, with its section and line, so a running host never meets a rule it cannot run.
#include "RuleConfig.h"

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include "ActionFactory.h"
#include "EnvelopeCheck.h"
#include "GatewaySettings.h"
#include "OvMsg.h"
#include "SafeText.h"
#include "Session.h"
#include "uiReaddress.h"

namespace gw {
namespace {

// Parses the [rule NAME] sections of a settings text line by line into ConfiguredRule records,
// then serves start-up checks and run-time queries over the finished set. parseRules tracks the
// open section and whether it had an id, and hands each key line to applyKey. applyKey sends
// condition keys, plain or after "not ", to RuleConditions::add and handles id, action, token and
// stop itself. finishRule closes each section by requiring an id and an action and joining its
// conditions. Local domains come lazily from the same text through a cached closure, and
// checkRules builds each action once.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Accepts digits only, with no sign or blanks, and at most ten of them so stoull cannot overflow;
// the value is then compared with max. "4294967296" has ten digits, so it parses, but it exceeds
// 4294967295 and is refused.
bool parseNumber(const std::string& text, unsigned long max, unsigned long& out) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long long n = std::stoull(text);
    if (n > max) return false;
    out = static_cast<unsigned long>(n);
    return true;
}

// The same rule as the condition parser's: nonempty, visible ASCII, no colon.
bool isFieldName(const std::string& name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if (c <= 32 || c >= 127 || c == ':') return false;
    }
    return true;
}

// Applies one "key = value" line to the rule; false with the reason.
bool applyKey(ConfiguredRule& rule, const std::string& key, const std::string& value, unsigned line,
              const RuleConditions::LocalDomainsSource& localDomains, bool& sawId, std::string& why) {
    // The rest is trimmed, so "not   sender" works; "notsender" falls through to the unknown-key
    // message.
    if (key.compare(0, 4, "not ") == 0) {
        std::string negated = trim(key.substr(4));
        if (!isConditionKey(negated)) {
            why = "'not' takes a condition key, not '" + negated + "'";
            return false;
        }
        return rule.conditions.add(negated, true, value, localDomains, why);
    }
    if (isConditionKey(key)) return rule.conditions.add(key, false, value, localDomains, why);
    if (key == "id") {
        unsigned long id = 0;
        if (!parseNumber(value, 4294967295UL, id)) {
            why = "id '" + value + "' is not a number from 0 to 4294967295";
            return false;
        }
        // A repeated id line replaces the earlier value. The default of 1 never lets a section
        // pass without an id line, because finishRule checks sawId.
        rule.id = static_cast<unsigned>(id);
        sawId = true;
        return true;
    }
    if (key == "action") {
        ActionSpec spec;
        if (!parseActionSpec(value, spec, why)) return false;
        // actions and actionLines grow together, so index i in one gives the line of the other;
        // checkRules relies on this.
        rule.actions.push_back(spec);
        rule.actionLines.push_back(line);
        return true;
    }
    if (key == "token") {
        // "4: X-Virus-Name" gives token 4 taken from header X-Virus-Name; any number up to
        // 4294967295 is cast to ScanToken.
        size_t colon = value.find(':');
        unsigned long number = 0;
        std::string name = colon == std::string::npos ? std::string() : trim(value.substr(colon + 1));
        if (colon == std::string::npos || !parseNumber(trim(value.substr(0, colon)), 4294967295UL, number) ||
            !isFieldName(name)) {
            why = "token '" + value + "' is not N:HEADER-NAME";
            return false;
        }
        rule.headerTokens.emplace_back(static_cast<ScanToken>(number), name);
        return true;
    }
    if (key == "stop") {
        // Any case of yes/true/1 or no/false/0; a repeated stop line replaces the earlier one.
        std::string v = lower(value);
        if (v == "yes" || v == "true" || v == "1") {
            rule.stop = true;
        } else if (v == "no" || v == "false" || v == "0") {
            rule.stop = false;
        } else {
            why = "stop '" + value + "' is neither yes nor no";
            return false;
        }
        return true;
    }
    why = "unknown key '" + key + "'";
    return false;
}

std::string where(const ConfiguredRule& rule, unsigned line) {
    return "[rule " + rule.name + "] line " + std::to_string(line) + ": ";
}

// Checks what a whole section needs once it has been read, and joins its conditions.
bool finishRule(ConfiguredRule& rule, bool sawId, std::string& error) {
    // Errors about the section as a whole point to its header line.
    if (!sawId) {
        error = where(rule, rule.line) + "no id";
        return false;
    }
    if (rule.actions.empty()) {
        error = where(rule, rule.line) + "no action";
        return false;
    }
    // Joined only after the section's last line, since any line may still add values to a key.
    rule.condition = rule.conditions.joined();
    return true;
}

// [gateway] local_domains of the same settings text, read once, when first asked for.
RuleConditions::LocalDomainsSource localDomainsOf(const std::string& text) {
    // The cache is shared by every copy of the closure. first is set only on success, so a failed
    // read is tried again and reported again on the next direction line, while a good list is
    // parsed once.
    auto cache = std::make_shared<std::pair<bool, LocalDomains>>();
    return [text, cache](LocalDomains& out, std::string& why) {
        if (!cache->first) {
            GatewaySettings settings;
            std::string error;
            // The whole text is read a second time as gateway settings, apart from the rule
            // parser's own walk.
            if (!GatewaySettings::loadText(text, settings, error)) {
                why = "needs [gateway] local_domains, and the settings cannot be read: " + error;
                return false;
            }
            if (!LocalDomains::parse(settings.gateway("local_domains"), cache->second, error)) {
                why = "needs [gateway] local_domains, which is not a list of domains: " + error;
                return false;
            }
            cache->first = true;
        }
        out = cache->second;
        return true;
    };
}

}  // namespace

bool parseRules(const std::string& text, RuleSet& out, std::string& error) {
    RuleSet rules;
    std::set<std::string> names;
    std::istringstream in(text);
    std::string raw;
    unsigned lineNo = 0;
    bool inRule = false, sawId = false;
    const RuleConditions::LocalDomainsSource localDomains = localDomainsOf(text);
    while (std::getline(in, raw)) {
        ++lineNo;
        // Dropping a trailing CR makes CRLF files parse the same as LF files.
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        std::string line = trim(raw);
        // A UTF-8 byte order mark is only looked for at the start of the first line.
        if (lineNo == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line = trim(line.substr(3));
        // Only whole lines are comments, after leading blanks are trimmed.
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            // A new header closes the rule being read, so its id and action checks run before the
            // next section begins.
            if (inRule && !finishRule(rules.back(), sawId, error)) return false;
            size_t close = line.find(']');
            // A header with no ']' gives an empty section name, which is not a rule, so the lines
            // under it are skipped.
            std::string section = close == std::string::npos ? std::string() : trim(line.substr(1, close - 1));
            // "[rule]" alone counts as a rule section so that it can be refused below for its
            // missing name; "[rules]" does not count.
            inRule = section.compare(0, 5, "rule ") == 0 || section == "rule";
            if (!inRule) continue;
            ConfiguredRule rule;
            rule.name = trim(section.substr(4));
            rule.line = lineNo;
            if (rule.name.empty()) {
                error = "[rule] line " + std::to_string(lineNo) + ": a rule section needs a name";
                return false;
            }
            // Names are unique across the text; a repeat is refused at its own header line.
            if (!names.insert(rule.name).second) {
                error = where(rule, lineNo) + "a second rule of that name";
                return false;
            }
            rules.push_back(std::move(rule));
            sawId = false;
            continue;
        }
        // Lines of other sections, such as [gateway], are skipped.
        if (!inRule) continue;
        // The first '=' splits the key from the value, so a value may itself contain '='.
        size_t eq = line.find('=');
        std::string why;
        if (eq == std::string::npos) {
            why = "not KEY = VALUE";
        } else if (applyKey(rules.back(), trim(line.substr(0, eq)), trim(line.substr(eq + 1)), lineNo, localDomains, sawId,
                            why)) {
            continue;
        }
        error = where(rules.back(), lineNo) + visible(why);
        return false;
    }
    // The last section has no following header, so it is closed here.
    if (inRule && !finishRule(rules.back(), sawId, error)) return false;
    // out is assigned only after a full success, so a failed parse leaves the caller's set as it
    // was.
    out = std::move(rules);
    return true;
}

bool loadRules(const std::string& path, RuleSet& out, std::string& error) {
    // Binary mode keeps CR bytes; parseRules strips them itself.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read settings file '" + path + "'";
        return false;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string why;
    if (!parseRules(buffer.str(), out, why)) {
        error = "settings file '" + path + "': " + why;
        return false;
    }
    return true;
}

bool checkActionAddresses(const ActionSpec& spec, std::string& why) {
    // Only readdress and blind copy settings name recipients.
    if (spec.type != KolmAction::ACTION_READDRESS && spec.type != KolmAction::ACTION_BCC) return true;
    uiReaddress twin;  // the blind copy's setting reads the same
    // A setting that the action refuses passes here; checkRules reports it through buildRule
    // before this call.
    if (!twin.construct(spec.setting.c_str(), static_cast<unsigned>(spec.setting.size()))) return true;
    // Read as the message's envelope will take the list: each entry the mailbox inside its angle
    // brackets or the entry itself.
    std::vector<std::string> mailboxes;
    for (const std::string& entry : ovmsg::envelopeEntries(twin.getRcpt())) {
        // No mailbox comes of an entry with a line break or NUL: the check names what is wrong
        // with the entry itself then.
        std::string mailbox = ovmsg::envelopeMailbox(entry);
        mailboxes.push_back(mailbox.empty() ? entry : mailbox);
    }
    if (mailboxes.empty()) {
        why = "names no recipient";
        return false;
    }
    // The sender is passed empty; an empty answer from the check means every recipient passed.
    why = mailaddr::checkEnvelope(std::string(), mailboxes);
    return why.empty();
}

bool checkRules(const RuleSet& rules, std::string& error) {
    for (const auto& rule : rules) {
        // Each action is built alone, so an error names its exact line and type.
        for (size_t i = 0; i < rule.actions.size(); ++i) {
            Rule built;
            std::string why;
            const std::string action = "action " + std::string(actionTypeName(rule.actions[i].type)) + ": ";
            if (!buildRule({rule.actions[i]}, built, why)) {
                error = where(rule, rule.actionLines[i]) + action + "setting '" + visible(rule.actions[i].setting) +
                        "' was not accepted";
                return false;
            }
            if (!checkActionAddresses(rule.actions[i], why)) {
                error = where(rule, rule.actionLines[i]) + action + why;
                return false;
            }
        }
    }
    return true;
}

bool addressMatches(const std::string& pattern, const std::string& address) {
    std::string p = lower(pattern);
    std::string a = lower(address);
    if (!p.empty() && p[0] == '@') p = "*" + p;
    // Glob with '*' only: remember the last star and retry from one character further.
    size_t pi = 0, ai = 0, star = std::string::npos, mark = 0;
    while (ai < a.size()) {
        if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = ai;
        } else if (pi < p.size() && p[pi] == a[ai]) {
            ++pi;
            ++ai;
        } else if (star != std::string::npos) {
            // Backtrack: the last star takes one more address character, and the pattern resumes
            // just after it.
            pi = star + 1;
            ai = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

// Field names compare case-insensitively. A field with no value adds an empty string, so there is
// one entry per matching field.
std::vector<std::string> headerValues(OvMsgEntity* root, const std::string& name) {
    std::vector<std::string> values;
    if (root == nullptr) return values;
    int count = root->headerCount();
    for (int i = 0; i < count; ++i) {
        OvMsgHeaderField* field = root->headerAt(i, 1);
        if (field == nullptr || field->headerName() == nullptr) continue;
        if (lower(field->headerName()) != lower(name)) continue;
        const char* value = field->value(nullptr);
        values.push_back(value != nullptr ? value : "");
    }
    return values;
}

ConditionResult matchRule(const ConfiguredRule& rule, const MessageFacts& facts) {
    // A rule without conditions holds, with no candidates.
    if (!rule.condition) return {Truth::Holds, {}, {}};
    return rule.condition->evaluate(facts);
}

// Gives one warning per rule for each value that rule needs and `known` lacks, so a rule needing
// two unknown values gets two lines.
std::vector<std::string> unknownSessionWarnings(const RuleSet& rules, const SessionNeeds& known) {
    struct Value {
        bool SessionNeeds::*field;
        const char* what;
        const char* option;
    };
    // Each entry pairs a SessionNeeds flag, through a member pointer, with its wording and the
    // option that supplies it, so one loop covers all three.
    static const Value kValues[] = {
        {&SessionNeeds::clientAddress, "the client address", "--client-address"},
        {&SessionNeeds::authenticatedUser, "the SASL login", "--sasl-username"},
        {&SessionNeeds::daemonName, "the receiving daemon", "--daemon-name"},
    };
    std::vector<std::string> out;
    for (const auto& rule : rules) {
        for (const Value& v : kValues) {
            if (!(rule.conditions.needs().*v.field) || known.*v.field) continue;
            out.push_back(where(rule, rule.line) + "tests " + v.what + ", which this run is not told (" + v.option +
                          "), so a condition on it holds neither way");
        }
    }
    return out;
}

// ORs each flag across the rules, so the set needs a look whenever any one rule does.
PartNeeds partNeeds(const RuleSet& rules) {
    PartNeeds needs;
    for (const auto& rule : rules) {
        const PartNeeds& n = rule.conditions.partNeeds();
        needs.parts = needs.parts || n.parts;
        needs.detectedTypes = needs.detectedTypes || n.detectedTypes;
        needs.descriptions = needs.descriptions || n.descriptions;
        needs.archives = needs.archives || n.archives;
        needs.virus = needs.virus || n.virus;
    }
    return needs;
}

// ORs each flag across the rules, so a value is asked for when any one rule tests it.
SessionNeeds sessionNeeds(const RuleSet& rules) {
    SessionNeeds needs;
    for (const auto& rule : rules) {
        const SessionNeeds& n = rule.conditions.needs();
        needs.clientAddress = needs.clientAddress || n.clientAddress;
        needs.authenticatedUser = needs.authenticatedUser || n.authenticatedUser;
        needs.daemonName = needs.daemonName || n.daemonName;
    }
    return needs;
}

}  // namespace gw
