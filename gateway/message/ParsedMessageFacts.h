#pragma once
// The facts the rules' conditions read (MessageFacts.h), taken from a parsed message and the
// session the front end reports. The envelope is read when the facts are made, so the conditions
// of every rule see the envelope the message came with, not one an earlier rule's action changed;
// the header is read when asked; the text of the text parts, the size (when the front end did
// not give it) and the attachment candidates are worked out at the first condition that asks and
// kept for the later ones. The candidates are read again after a rule's actions ran, since an
// action may have removed or replaced the parts they point at.
// Borrows the message, which must outlive it; one message thread uses it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ArchiveLimits.h"
#include "AttachmentFacts.h"
#include "ClamdClient.h"
#include "MessageFacts.h"
#include "RuleConfig.h"

class OvMsgMailMessage;
class OvMsgEntity;

namespace gw {

// How far the parts are looked into for the attachment conditions.
struct PartInspection {
    // Ask libmagic what each part and archive member is: most of what inspection costs, so
    // only when a rule tests a detected type.
    bool detectTypes = false;
    // And describe them in words, for a rule that matches the description.
    bool describeTypes = false;
    // Open the archives among the parts: some rule looks at files by name, type or size.
    bool openArchives = true;
    ArchiveLimits archives;
    // Send each part through the virus scanner: some rule tests "virus". Without a scanner
    // every part stays unscanned and scanFailure() says why.
    bool scanParts = false;
    std::shared_ptr<const ClamdClient> scanner;
    std::uint64_t streamMaxLength = 0;  // the scanner's [scanner] stream_max_length, for the reason
    // [scanner] pass_unscanned: a rule on viruses meeting no verdict does not run, and the
    // message goes on.
    bool passUnscanned = false;
};

// When a rule tests a detected type, whether the file type database loads; false with the first
// such rule's section and line and the database's reason. Every message would otherwise find
// every part unscannable.
bool checkTypeDetection(const RuleSet& rules, std::string& error);

// When a rule tests "virus", whether a scanner is set; false with the first such rule's section
// and line. Every message would otherwise be held for want of a verdict.
bool checkVirusScanner(const RuleSet& rules, const ScannerSettings& scanner, std::string& error);

class ParsedMessageFacts : public MessageFacts {
public:
    // `size`: the message's size as received; empty: measured when a condition asks.
    ParsedMessageFacts(OvMsgMailMessage* msg, SessionFacts session, std::optional<uint64_t> size,
                       PartInspection inspection = PartInspection());

    const std::string& sender() const override { return _sender; }
    const std::vector<std::string>& recipients() const override { return _recipients; }
    std::vector<std::string> headerValues(const std::string& name) const override;
    std::optional<uint64_t> messageSize() const override;
    const std::vector<std::string>& bodyTexts() const override;
    const SessionFacts& session() const override { return _session; }
    // Every attachment part, every leaf part whose content is not text, and every member of the
    // archives among them; a part's members follow it.
    const std::vector<AttachmentCandidate>* attachments() const override;

    // The MIME part that holds candidate `index` (for a member, the part holding its archive);
    // null before the candidates are read.
    OvMsgEntity* entityOf(size_t index) const;
    // What candidate `index` is, for the reports: its detected type; when no rule asked for
    // detected types, a member's is detected now from the first bytes kept for this, and a
    // part's is the one it declares.
    std::string typeOf(size_t index) const;
    // The parts may have changed: the candidates are read again when next asked for.
    void forgetParts() const;
    // Why the scanner gave no verdict on the parts read last (ok: it gave one on each it was
    // asked about). A failure may pass: the parts after the first it failed on are not sent.
    const Status& scanFailure() const { return _scanFailure; }
    // The first part the scanner will never pass (too large to send, or clamd's own limit),
    // with why; empty when none.
    const std::string& scanRefusal() const { return _scanRefusal; }

private:
    void readParts() const;
    // The verdict on one part's decoded bytes into `c`, or the failure into _scanFailure.
    void scanPart(const std::string& content, AttachmentCandidate& c) const;
    // Of an infected archive: the member clamd objects to, read and sent one by one.
    std::string infectedMember(const std::string& content, const std::string& partName) const;
    // What no attachment shows: each text part (`bodies`, left out of `out`), then, when no
    // part is infected, the message as a whole once, for what only its raw form holds. An
    // infected or unscannable text part joins `out`, as does the message found infected whole.
    void scanWhole(std::vector<AttachmentCandidate>& out, std::vector<PartFacts>& bodies) const;

    OvMsgMailMessage* _msg;
    SessionFacts _session;
    std::string _sender;
    std::vector<std::string> _recipients;
    PartInspection _inspection;
    mutable std::optional<uint64_t> _size;
    mutable std::optional<std::vector<std::string>> _texts;
    mutable std::optional<std::vector<AttachmentCandidate>> _candidates;
    mutable std::vector<OvMsgEntity*> _entities;  // parallel to _candidates
    mutable std::vector<std::string> _heads;      // parallel: a member's first bytes, when not typed
    mutable Status _scanFailure;
    mutable std::string _scanRefusal;
};

}  // namespace gw
