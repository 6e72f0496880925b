#pragma once
// The facts about a message's parts that attachment rules test: for each leaf part its file
// name (decoded, as stored and as shown, with its extensions), the type it declares, the type
// its content really is, its decoded size, and whether it could be read at all.
//
// Every leaf part is a candidate, the message's text included: a rule on the detected type must
// see an executable sent as a nameless inline part as surely as one with a name, and a body that
// is really a PE file is no body. Containers are not candidates: a multipart only groups parts,
// and an enclosed message (message/rfc822) is seen through its own leaf parts, which are listed
// like the others. Separately, `attachment` says whether a part is one in the sense a mail
// program and an administrator counting attachments use: it has a file name, or its disposition
// is "attachment", or it is not text (an inline image, a nameless octet stream). The message's
// text parts, plain or HTML, without a name, are not attachments.
//
// A part whose content cannot be decoded is kept in the list as "unscannable", with the reason;
// its name, declared type and encoded size are still there for the rules that need no content.
// Building the facts never changes the message and never fails as a whole.
#include <cstddef>
#include <string>
#include <vector>

#include "AttachmentName.h"
#include "FileType.h"
#include "OvMsg.h"

namespace gw {

struct PartFacts {
    std::string path;               // "1", "1.2", ... as OvMsg_ListParts numbers parts
    OvMsgEntity* entity = nullptr;  // borrowed: lives as long as the message, unchanged
    bool attachment = false;        // counted as an attachment (see above)
    bool hasName = false;
    AttachmentName name;       // empty when !hasName
    std::string disposition;   // "attachment", "inline" or "" as declared
    std::string declaredType;  // lower case "type/subtype" from Content-Type
    DetectedType detected;     // empty when unscannable
    size_t decodedSize = 0;    // the encoded size when unscannable
    bool unscannable = false;
    std::string unscannableReason;  // one line, when unscannable
    std::string content;            // the decoded bytes, only when asked for (AttachmentFactsOptions)
};

struct AttachmentFactsOptions {
    // Keep each part's decoded bytes in PartFacts::content (for a reader that looks inside them,
    // as an archive reader does) instead of letting them go once the type is known.
    bool keepContent = false;
    // Keep them only for the parts whose bytes start an archive the archive reader reads.
    bool keepArchives = false;
    // Ask libmagic for each part's type. It is most of what the facts cost (tens of times the
    // parse on ordinary mail), so a caller whose rules test no detected type leaves it out; the
    // detected type then stays empty and only decoding can make a part unscannable.
    bool detectTypes = true;
    // With the types, the database's description of each (as costly again).
    bool describeTypes = true;
    // Type the message's own text parts (no name, not an attachment) even when their first
    // bytes read as text. Left out, such a part keeps an empty detected type: a program or an
    // archive sent as the body shows control bytes at once and is still typed.
    bool typeTextBodies = true;
};

// The facts of every leaf part of `msg`, in part order. `detector` detects the types (null: none
// are, as with detectTypes false); a part it cannot type is unscannable with libmagic's reason.
std::vector<PartFacts> attachmentFacts(const OvMsgMailMessage* msg, FileTypeDetector* detector,
                                       const AttachmentFactsOptions& options = AttachmentFactsOptions());

// How many of `parts` are attachments.
size_t attachmentCount(const std::vector<PartFacts>& parts);

}  // namespace gw
