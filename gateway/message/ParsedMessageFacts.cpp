// Facts of a parsed message for the rules' conditions (ParsedMessageFacts.h).
#include "ParsedMessageFacts.h"

#include "ArchiveInspector.h"
#include "AttachmentFacts.h"
#include "EnvelopeAddress.h"
#include "FileType.h"
#include "HtmlText.h"
#include "OvMsg.h"
#include "RuleConfig.h"
#include "msgu.h"

namespace gw {
namespace {

class ByteCounter final : public OvMsgByteSink {
public:
    int put(const char*, size_t size) override {
        count += size;
        return 0;
    }
    uint64_t count = 0;
};

constexpr size_t kReportHead = 1024;

// How reasons and archive paths name a part: its file name, else its place.
std::string partLabel(const AttachmentCandidate& c) { return c.name.empty() ? "part " + c.partPath : c.name; }

// Content libmagic calls text, or nothing at all: a message's own text, not a file it carries.
bool textLike(const std::string& detected) {
    return detected.empty() || detected.compare(0, 5, "text/") == 0 || detected == "application/x-empty" ||
           detected == "inode/x-empty";
}

std::string lowerAscii(std::string s) {
    for (char& ch : s) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return s;
}

void setDetected(AttachmentCandidate& c, const DetectedType& detected) {
    c.detectedType = detected.mediaType;
    c.detectedDescription = detected.description;
}

void setName(AttachmentCandidate& c, const AttachmentName& name) {
    c.name = name.bare;
    c.displayedName = name.displayed;
    c.extensions.clear();
    for (const auto& e : name.extensions) c.extensions.push_back(lowerAscii(e));
}

AttachmentCandidate partCandidate(const PartFacts& part) {
    AttachmentCandidate c;
    if (part.hasName) setName(c, part.name);
    c.declaredType = part.declaredType;
    setDetected(c, part.detected);
    c.size = part.decodedSize;
    c.unscannable = part.unscannable;
    c.unscannableReason = part.unscannableReason;
    c.attachment = part.attachment;
    c.partPath = part.path;
    return c;
}

// A member of an archive in part `partPath`, inside the archive `archivePath`; typed from its
// first bytes when `detector` is given.
AttachmentCandidate memberCandidate(const ArchiveMember& member, const std::string& partPath,
                                    const std::string& archivePath, FileTypeDetector* detector, bool describe) {
    AttachmentCandidate m;
    setName(m, readAttachmentName(member.name));
    m.size = member.size;
    m.encrypted = member.encrypted;
    m.attachment = false;
    m.partPath = partPath;
    m.memberPath = member.path;
    m.archivePath = archivePath;
    if (detector != nullptr && !member.encrypted && !member.head.empty()) {
        DetectedType detected;
        Status typed = detector->detect(member.head.data(), member.head.size(), detected, describe);
        if (typed.ok()) {
            setDetected(m, detected);
        } else {
            m.unscannable = true;
            m.unscannableReason = typed.text();
        }
    }
    return m;
}

}  // namespace

bool checkTypeDetection(const RuleSet& rules, std::string& error) {
    for (const auto& rule : rules) {
        if (!rule.conditions.partNeeds().detectedTypes) continue;
        Status status;
        if (FileTypeDetector::forThisThread(status) != nullptr) return true;
        error = "[rule " + rule.name + "] line " + std::to_string(rule.line) +
                ": tests a detected attachment type, but " + status.text();
        return false;
    }
    return true;
}

bool checkVirusScanner(const RuleSet& rules, const ScannerSettings& scanner, std::string& error) {
    if (scanner.enabled()) return true;
    for (const auto& rule : rules) {
        if (!rule.conditions.partNeeds().virus) continue;
        error = "[rule " + rule.name + "] line " + std::to_string(rule.line) +
                ": tests virus, but [scanner] clamd names no virus scanner";
        return false;
    }
    return true;
}

ParsedMessageFacts::ParsedMessageFacts(OvMsgMailMessage* msg, SessionFacts session, std::optional<uint64_t> size,
                                       PartInspection inspection)
    : _msg(msg),
      _session(std::move(session)),
      _sender(envelopeSender(msg)),
      _recipients(envelopeRecipients(msg)),
      _inspection(inspection),
      _size(size) {}

std::vector<std::string> ParsedMessageFacts::headerValues(const std::string& name) const {
    return gw::headerValues(msgu::getRootEntity(_msg), name);
}

std::optional<uint64_t> ParsedMessageFacts::messageSize() const {
    if (!_size) {
        ByteCounter counter;
        if (OvMsg_WriteMailMessageTo(_msg, counter) != 0) return std::nullopt;
        _size = counter.count;
    }
    return _size;
}

const std::vector<std::string>& ParsedMessageFacts::bodyTexts() const {
    if (!_texts) {
        std::vector<std::string> texts;
        for (auto& part : OvMsg_TextParts(_msg)) texts.push_back(part.html ? htmlText(part.text) : std::move(part.text));
        _texts = std::move(texts);
    }
    return *_texts;
}

const std::vector<AttachmentCandidate>* ParsedMessageFacts::attachments() const {
    if (!_candidates) readParts();
    return &*_candidates;
}

OvMsgEntity* ParsedMessageFacts::entityOf(size_t index) const {
    return _candidates && index < _entities.size() ? _entities[index] : nullptr;
}

std::string ParsedMessageFacts::typeOf(size_t index) const {
    if (!_candidates || index >= _candidates->size()) return std::string();
    const AttachmentCandidate& c = (*_candidates)[index];
    if (!c.detectedType.empty()) return c.detectedType;
    if (!_heads[index].empty()) {
        Status status;
        DetectedType detected;
        FileTypeDetector* detector = FileTypeDetector::forThisThread(status);
        if (detector != nullptr &&
            detector->detect(_heads[index].data(), _heads[index].size(), detected, false).ok()) {
            return detected.mediaType;
        }
    }
    return c.declaredType;
}

void ParsedMessageFacts::forgetParts() const {
    _candidates.reset();
    _scanFailure = Status();
    _scanRefusal.clear();
    _entities.clear();
    _heads.clear();
}

void ParsedMessageFacts::scanPart(const std::string& content, AttachmentCandidate& c) const {
    if (!_scanFailure.ok() || c.unscannable) return;
    if (_inspection.scanner == nullptr) {
        _scanFailure = Status::temporaryFailure("a rule tests virus, but no virus scanner is set ([scanner] clamd)");
        return;
    }
    ScanVerdict verdict;
    Status scanned = _inspection.scanner->scan(content, verdict);
    if (!scanned.ok()) {
        // Never read as clean: the parts after this one are not sent either, since a daemon that
        // is down would make each of them wait out the connect timeout.
        _scanFailure = scanned;
        return;
    }
    switch (verdict.kind) {
        case ScanVerdict::Kind::Clean:
            c.scanned = true;
            break;
        case ScanVerdict::Kind::Infected:
            c.scanned = true;
            c.virusName = verdict.virusName;
            // clamd names the virus, not the file inside an archive that holds it.
            if (looksLikeArchive(std::string_view(content).substr(0, 512))) {
                c.virusMember = infectedMember(content, partLabel(c));
            }
            break;
        case ScanVerdict::Kind::OverLimit:
            c.unscannable = true;
            c.unscannableReason = content.size() > _inspection.streamMaxLength
                                      ? "over [scanner] stream_max_length " + std::to_string(_inspection.streamMaxLength) +
                                            " bytes (" + std::to_string(content.size()) + " bytes)"
                                      : _inspection.scanner->where() + ": size limit exceeded";
            if (_scanRefusal.empty()) {
                _scanRefusal = partLabel(c) + ": " + c.unscannableReason;
            }
            break;
    }
}

std::string ParsedMessageFacts::infectedMember(const std::string& content, const std::string& partName) const {
    return findArchiveMember(content, partName, _inspection.archives, [&](std::string_view member) {
        ScanVerdict verdict;
        return _inspection.scanner->scan(member.data(), member.size(), verdict).ok() &&
               verdict.kind == ScanVerdict::Kind::Infected;
    });
}

void ParsedMessageFacts::scanWhole(std::vector<AttachmentCandidate>& out, std::vector<PartFacts>& bodies) const {
    // The text parts are leaf parts like any other: clamd's own reading of them inside the raw
    // message need not give the same bytes, which a signature on a file's hash would miss.
    for (PartFacts& body : bodies) {
        if (!_scanFailure.ok()) return;
        AttachmentCandidate c = partCandidate(body);
        scanPart(body.content, c);
        std::string().swap(body.content);
        if (c.virusName.empty() && !c.unscannable) continue;
        c.textBody = true;
        out.push_back(std::move(c));
        _entities.push_back(body.entity);
        _heads.emplace_back();
    }
    // A part already named infected says what the whole would: one scan fewer.
    for (const auto& c : out) {
        if (!c.virusName.empty()) return;
    }
    if (!_scanFailure.ok() || _inspection.scanner == nullptr) return;
    std::string raw;
    if (OvMsg_WriteMailMessage(_msg, raw) != 0) {
        _scanFailure = Status::temporaryFailure("cannot write the message out for the virus scanner");
        return;
    }
    // A message larger than the scanner takes, each of its parts within it, had its verdict
    // part by part: holding it for good would refuse mail every part of which was scanned.
    if (raw.size() > _inspection.streamMaxLength) return;
    ScanVerdict whole;
    Status scanned = _inspection.scanner->scan(raw, whole);
    if (!scanned.ok()) {
        _scanFailure = scanned;
        return;
    }
    if (whole.kind != ScanVerdict::Kind::Infected) return;
    AttachmentCandidate c;
    c.wholeMessage = true;
    c.attachment = false;
    c.scanned = true;
    c.virusName = whole.virusName;
    c.size = raw.size();
    out.push_back(std::move(c));
    _entities.push_back(msgu::getRootEntity(_msg));
    _heads.emplace_back();
}

void ParsedMessageFacts::readParts() const {
    std::vector<AttachmentCandidate> out;
    _entities.clear();
    _heads.clear();
    Status noDetector;
    FileTypeDetector* detector = nullptr;
    if (_inspection.detectTypes) detector = FileTypeDetector::forThisThread(noDetector);
    AttachmentFactsOptions options;
    options.keepArchives = _inspection.openArchives;
    options.detectTypes = detector != nullptr;
    options.describeTypes = _inspection.describeTypes;
    options.typeTextBodies = false;
    options.keepContent = _inspection.scanParts;
    _scanFailure = Status();
    _scanRefusal.clear();
    std::vector<PartFacts> bodies;  // the text parts, for the scanner
    for (PartFacts& part : attachmentFacts(_msg, detector, options)) {
        AttachmentCandidate c = partCandidate(part);
        // A rule that asks what a file is must not pass one whose type could not be told.
        if (_inspection.detectTypes && detector == nullptr && !c.unscannable) {
            c.unscannable = true;
            c.unscannableReason = noDetector.text();
        }
        if (!part.attachment && !part.unscannable && textLike(c.detectedType)) {
            if (_inspection.scanParts) bodies.push_back(std::move(part));
            continue;
        }
        ArchiveListing listing;
        const std::string partName = partLabel(c);
        // clamd opens the archives itself: what it finds in a member it reports on the part.
        if (_inspection.scanParts) scanPart(part.content, c);
        if (!part.content.empty() && _inspection.openArchives && looksLikeArchive(part.content)) {
            listing = inspectArchive(part.content, partName, _inspection.archives);
        }
        std::string().swap(part.content);
        c.encrypted = listing.encrypted;
        if (listing.unscannable() && !c.unscannable) {
            c.unscannable = true;
            c.unscannableReason = listing.reason();
        }
        out.push_back(c);
        _entities.push_back(part.entity);
        _heads.emplace_back();
        // The archives open at each depth, the part itself at 0: a member's archive is the last
        // one listed a level up, since an archive comes before its members.
        std::vector<std::string> archives{partName};
        for (const ArchiveMember& member : listing.members) {
            archives.resize(member.depth);
            out.push_back(memberCandidate(member, part.path, archives.back(), detector, _inspection.describeTypes));
            if (member.archive) archives.push_back(member.path);
            _entities.push_back(part.entity);
            // Enough for the magic database to name a program or a document, should a report ask.
            _heads.push_back(detector == nullptr && !member.encrypted ? member.head.substr(0, kReportHead) : std::string());
        }
    }
    if (_inspection.scanParts) scanWhole(out, bodies);
    _candidates = std::move(out);
}

}  // namespace gw
