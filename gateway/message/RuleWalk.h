#pragma once
// The rules a message passes, in order, and the one walk over them. A message passes them once
// on its way in (the main pass) and a message its actions send "to be scanned" passes them once
// more (the rescan). The two passes differ in what a rule may do, not in how the rules are
// walked: the rescan runs of a rule that already acted on the message only its notifications,
// and what a rescan takes out of delivery does not end its walk, since the rescanned message is
// sent whatever its rules did with it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MessageFacts.h"
#include "ParsedMessageFacts.h"
#include "NamedObjMgrForScanner.h"
#include "OvGwAdapter.h"
#include "RuleConfig.h"
#include "RuleRunner.h"
#include "TokenMap.h"

namespace gw {

// One rule of the walk: the settings file's, or the one the command line gives.
struct RuleStep {
    std::string name;
    unsigned id = 1;
    const std::vector<ActionSpec>* specs = nullptr;
    const ConfiguredRule* conditions = nullptr;  // null: always runs
    bool stop = false;
    Rule built;
};

// What the rules that ran did to the message, together.
struct WalkResult {
    std::vector<ActionOutcome> actions;
    bool consumed = false;
    bool allSucceeded = true;
    bool mustHold = false;
    std::string holdReason;             // of the first rule that must have the message held
    bool holdTemporary = false;         // the hold may pass if tried again (the scanner failed)
    // The hold is for want of a virus verdict: the scanner failed (holdTemporary), or the
    // setting of the scanner's limit a part is beyond ("stream_max_length").
    bool scannerFailed = false;
    std::string holdLimit;
    // Rules on viruses that did not run for want of a verdict, with [scanner] pass_unscanned:
    // "rule NAME: clamd at ...: timed out".
    std::vector<std::string> unscanned;
    std::vector<std::string> rulesRun;  // the settings file's rules whose conditions held
    // What the attachment conditions of those rules found: "rule NAME: file name *.exe: a.exe in x.zip".
    std::vector<std::string> found;
};

class RuleWalk {
public:
    // The settings file's rules when `rules` is set, else the one rule of `actions` as `ruleId`.
    // False, with the first action no rule can load named, when one cannot be built.
    bool build(const RuleSet* rules, const std::vector<ActionSpec>& actions, unsigned ruleId, std::string& error);

    bool empty() const { return _steps.empty(); }
    unsigned firstId() const { return _steps.empty() ? 0 : _steps.front().id; }
    // Some action must see the message as it came in, beside the one the actions change.
    bool needsOriginal() const;
    // How far an attached archive is read for the attachment conditions.
    void setArchiveLimits(const ArchiveLimits& limits) { _inspection.archives = limits; }
    // The virus scanner the "virus" conditions ask; none set, a rule that tests "virus" holds
    // every message it meets.
    void setScanner(const ScannerSettings& settings);

    // The main pass: every rule whose conditions hold runs on `msg` and the shared `tokens`, in
    // order, until one takes the message out of delivery, must have it held, or says stop.
    // `session` is what the front end knows of the SMTP session, `receivedSize` the message's
    // size as it came (empty: measured if a condition asks).
    WalkResult run(OvMsgMailMessage* msg, const OvMsgMailMessage* original, KOLM::TokenMap<ScanToken>& tokens,
                   OvGwAdapter& adapter, const NamedObjMgrForScanner& namedObjects, const SessionFacts& session,
                   std::optional<uint64_t> receivedSize);
    // The rescan of a message the actions send on: each rule gets tokens of its own, marked as
    // rescanned, and the walk ends only at a rule that says stop. The session is the one the
    // message the actions worked on came in on.
    WalkResult rescan(OvMsgMailMessage* msg, OvGwAdapter& adapter, const NamedObjMgrForScanner& namedObjects,
                      const SessionFacts& session);

private:
    enum class Pass { Main, Rescan };
    template <typename RunStep>
    WalkResult walk(const ParsedMessageFacts& facts, Pass pass, RunStep runStep);

    std::vector<RuleStep> _steps;
    PartInspection _inspection;
};

// The actions of a rule that a rescanned message meets: all of them, unless the message's
// "X-kolm-reprocess-rules" lists the rule as having acted on it already; then only its notify
// actions, which know their own notification by its mark and send nothing.
std::vector<ActionSpec> rescanActions(const std::vector<ActionSpec>& actions, OvMsgMailMessage* msg, unsigned ruleId);

}  // namespace gw
