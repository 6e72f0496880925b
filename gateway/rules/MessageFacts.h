#pragma once
// What a rule's conditions may know of one message: its envelope and header, its size, the
// text of its text parts, the SMTP session it came in on, and the attachment candidates found
// in its parts and archives. The conditions read facts through this interface only, so the rules
// layer knows no message library and a test can state facts directly (PlainMessageFacts).
//
// A fact that a front end cannot supply is "unknown" (an empty optional, a null list): a
// condition on it neither holds nor fails, and so neither does its negation.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gw {

// The SMTP session as the MTA told it. For each value: absent, the front end could not tell;
// present and empty, it told that there is none (a local submission has no client address, an
// unauthenticated client no login).
struct SessionFacts {
    std::optional<std::string> clientAddress;      // a bare IPv4 or IPv6 literal
    std::optional<std::string> authenticatedUser;  // the SASL login
    std::optional<std::string> daemonName;         // the MTA's name for the listener it came in on
};

// One file a message carries: a MIME part, or a member of an archive inside one.
struct AttachmentCandidate {
    // The decoded file name without Unicode direction controls: the name the file is opened by.
    std::string name;
    // As a mail program shows it: "invoice<U+202E>fdp.exe" shows as "invoiceexe.pdf".
    std::string displayedName;
    std::vector<std::string> extensions;  // every extension, lower case, the last one last
    std::string declaredType;             // lower case "type/subtype" from the message
    std::string detectedType;             // lower case "type/subtype" from the content
    std::string detectedDescription;      // what the content looks like, in words
    uint64_t size = 0;                    // decoded bytes
    bool encrypted = false;               // an encrypted archive, or a member of one
    bool unscannable = false;             // could not be decoded or opened within the limits
    std::string unscannableReason;        // why, in one line
    // Counted by "attachments": a part with a file name, an attachment disposition or content
    // that is not text. A text part that is really something else (an executable sent as the
    // body) is a candidate but no attachment; so is every archive member.
    bool attachment = true;
    std::string partPath;                 // the MIME part that holds it ("1.2")
    std::string memberPath;               // inside an archive: "invoice.zip/inner.zip/src/a.js"; else empty
    std::string archivePath;              // the archive that holds it: "invoice.zip/inner.zip"
    // What the virus scanner named in it; empty: nothing found, or not scanned (see scanned).
    std::string virusName;
    // The scanner gave a verdict on it. A part is scanned whole, archives and all, so a
    // member is never scanned apart from its part and its part carries what was found.
    bool scanned = false;
    // Of an infected archive part: the file inside it the scanner objects to
    // ("invoice.zip/inner.zip/eicar.com"); empty when not told.
    std::string virusMember;
    // The message as a whole, not a part: the scanner found something in its raw form that no
    // part shows on its own (a candidate only then).
    bool wholeMessage = false;
    // One of the message's own text parts, which the scanner found infected: no attachment to
    // cut out, so what removes infected attachments takes the message instead.
    bool textBody = false;
};

class MessageFacts {
public:
    virtual ~MessageFacts() = default;

    // The envelope the message came with (not one an earlier rule changed).
    virtual const std::string& sender() const = 0;
    virtual const std::vector<std::string>& recipients() const = 0;
    // The decoded values of the message's own header fields of that name (case-insensitive).
    virtual std::vector<std::string> headerValues(const std::string& name) const = 0;
    // The message's size in bytes.
    virtual std::optional<uint64_t> messageSize() const = 0;
    // The decoded text of each text part in UTF-8, HTML parts stripped to their text.
    virtual const std::vector<std::string>& bodyTexts() const = 0;
    virtual const SessionFacts& session() const = 0;
    // Null: the attachments were not inspected.
    virtual const std::vector<AttachmentCandidate>* attachments() const = 0;
};

// Facts stated outright, for front ends that have them at hand and for tests.
struct PlainMessageFacts : MessageFacts {
    std::string envelopeSender;
    std::vector<std::string> envelopeRecipients;
    std::vector<std::pair<std::string, std::string>> header;  // name, decoded value
    std::optional<uint64_t> size;
    std::vector<std::string> texts;
    SessionFacts smtp;
    std::optional<std::vector<AttachmentCandidate>> candidates;

    const std::string& sender() const override { return envelopeSender; }
    const std::vector<std::string>& recipients() const override { return envelopeRecipients; }
    std::vector<std::string> headerValues(const std::string& name) const override;
    std::optional<uint64_t> messageSize() const override { return size; }
    const std::vector<std::string>& bodyTexts() const override { return texts; }
    const SessionFacts& session() const override { return smtp; }
    const std::vector<AttachmentCandidate>* attachments() const override {
        return candidates ? &*candidates : nullptr;
    }
};

}  // namespace gw
