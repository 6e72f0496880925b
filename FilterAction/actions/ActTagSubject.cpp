// Subject tagging: puts the rule's tag (tokens filled) in front of every Subject of the message's
// own header, or adds a Subject holding the tag when there is none.
//
// Tag and subject are joined in UTF-8 and written back in the subject's own charset where it can
// hold them, else in the message's, else in UTF-8. A subject in a charset nobody knows is read
// in the message's charset, else the local one, when it reads there without a fault. A subject
// that cannot be read in any of its candidate charsets is left as it was, untagged, and the
// action still succeeds (a tag is never worth losing the message over); only a field that
// refuses every write fails the action. Fields tagged before a failure stay tagged.
//
// The buffers are sized to the subject: a long subject is tagged like a short one, so no spam
// escapes its tag by padding the subject. Charsets whose text holds zero bytes (UCS-2, UTF-16,
// UTF-32) cannot travel in the zero-terminated texts of the message library: they are never
// read from, and a subject that would be written in one is written in UTF-8 instead.
#include "ActTagSubject.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ActionGuard.h"
#include "ActionUtils.h"
#include "OvMsg.h"
#include "msgu.h"
#include "uiTagSubject.h"

namespace {

const ScanToken kTokenSubject = 27;

// The longest tag that is put in front of a subject, in bytes.
const size_t kMaxTagBytes = 2047;

// headerAt modes: read only, or the field that is about to change.
const int kHeaderRead = 1;
const int kHeaderChange = 0;

// OvMsg_CharsetConverterString modes: 1 substitutes "?" for what the destination cannot hold,
// 0 refuses it.
const int kConvSubstitute = 1;
const int kConvStrict = 0;

// The first room tried for a conversion; grown while the library reports it too small.
const unsigned long kFirstRoom = 2048;
const unsigned long kMaxRoom = 64ul * 1024 * 1024;

bool isAscii(const std::string& s) {
    for (unsigned char c : s)
        if (c > 127) return false;
    return true;
}

// Cuts at most `limit` bytes, never inside a UTF-8 sequence: a half character would make the
// whole tagged subject unconvertible.
std::string cutTag(const std::string& tag, size_t limit) {
    if (tag.size() <= limit) return tag;
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(tag[end]) & 0xC0) == 0x80) --end;
    if (end == 0) end = limit;  // not UTF-8 anyway: cut where asked
    return tag.substr(0, end);
}

// Converts a zero-terminated text through the message library into `out`, with as much room
// as the result needs. Returns the library's error code.
int convertText(const char* src, const char* from, const char* to, int mode, std::string& out) {
    out.clear();
    unsigned long room = std::max<unsigned long>(kFirstRoom, 4ul * strlen(src) + 16);
    for (;;) {
        std::vector<char> buffer(room);
        unsigned long capacity = room;
        int rc = OvMsg_CharsetConverterString(src, from, buffer.data(), to, &capacity, mode, '?');
        if (rc == OVMSG_OK) {
            out.assign(buffer.data(), capacity);
            return OVMSG_OK;
        }
        if (rc != OVMSG_ERR_BUFFER_TOO_SMALL || room >= kMaxRoom) return rc;
        room *= 4;
    }
}

// True when the charset writes zero bytes for ordinary text (UCS-2, UTF-16, UTF-32): such text
// cannot be handed on as a zero-terminated string.
bool encodesWithZeroBytes(const char* charset) {
    char out[32] = {0};
    unsigned long capacity = sizeof out;
    if (OvMsg_CharsetConverterString("A", "utf-8", out, charset, &capacity, kConvStrict, '?') != OVMSG_OK)
        return false;
    return memchr(out, '\0', capacity) != nullptr;
}

bool isIso88591(const char* charset) { return strncasecmp(charset, "iso-8859-1", 10) == 0; }

bool isSubjectField(OvMsgHeaderField* field) {
    const char* name = field ? field->headerName() : nullptr;
    return name != nullptr && strcasecmp(name, "subject") == 0;
}

enum class FieldResult { Next, StopTrue, StopFalse };

// What one takeAction call carries from field to field.
struct TagJob {
    std::string tag;                // the filled tag, at most kMaxTagBytes
    bool tagIsAscii = false;
    std::string messageCharset;     // never empty
    std::string lastSubjectUtf8;    // the subject last converted, for a Subject added later
    bool subjectPublished = false;
    KOLM::TokenMap<ScanToken>* tokens = nullptr;
};

// Tag in front of the field as received; nothing is decoded or converted.
void tagRaw(OvMsgEntity* entity, int position, const char* raw, const TagJob& job) {
    const char* colon = strchr(raw, ':');
    if (colon == nullptr) return;
    std::string text = job.tag + (colon + 1);
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
    if (OvMsgHeaderField* field = entity->headerAt(position, kHeaderChange)) field->setValue(text.c_str(), nullptr);
}

FieldResult tagConverted(OvMsgEntity* entity, int position, const char* value, const char* valueCharset,
                         TagJob& job) {
    OvMsgHeaderField* field = entity->headerAt(position, kHeaderChange);
    const std::string subjectCharset =
        (valueCharset != nullptr && *valueCharset != '\0') ? valueCharset : job.messageCharset;
    if (value == nullptr || field == nullptr) return FieldResult::Next;

    // The charset the subject names (or the message names for it) is read as it is, a stray
    // byte becoming a substitute. The message's and the local charset are guesses, taken only
    // when the subject reads in them without a fault: a guess that reads it with faults would
    // put the tag in front of mojibake, which no reader can undo.
    const std::string localCharset = ActionUtils::getLocalCharset();
    std::string subjectUtf8;
    int rc = OVMSG_ERR_UNKNOWN_CHARSET;
    bool named = true;
    for (const std::string& from : {subjectCharset, job.messageCharset, localCharset}) {
        const int mode = named ? kConvSubstitute : kConvStrict;
        named = false;
        if (encodesWithZeroBytes(from.c_str())) continue;
        rc = convertText(value, from.c_str(), "utf-8", mode, subjectUtf8);
        if (rc == OVMSG_OK) break;
    }
    if (rc != OVMSG_OK) {
        ActionUtils::L2("Subject left untagged: it reads in none of the charsets '%s', '%s', '%s'.",
                        subjectCharset.c_str(), job.messageCharset.c_str(), localCharset.c_str());
        ActionUtils::L3("Ignore subject tagging due to error '%s' (%u).", OVMSGERR::I2A(rc),
                        static_cast<unsigned>(rc));
        return FieldResult::StopTrue;
    }
    const std::string work = job.tag + subjectUtf8;
    job.lastSubjectUtf8 = subjectUtf8;
    if (!job.subjectPublished) {
        job.tokens->AddReplaceToken(kTokenSubject, work.c_str());
        job.subjectPublished = true;
    }

    // Back into the subject's charset, else the message's; the charset named on the field is
    // the one the bytes are really in.
    std::string output;
    std::string writeCharset;
    for (const std::string& to : {subjectCharset, job.messageCharset}) {
        if (encodesWithZeroBytes(to.c_str())) {
            output = work;
            writeCharset = "utf-8";
            break;
        }
        if (convertText(work.c_str(), "utf-8", to.c_str(), kConvStrict, output) == OVMSG_OK) {
            writeCharset = to;
            break;
        }
    }
    if (writeCharset.empty()) {
        field->setValue(work.c_str(), "utf-8");
        return FieldResult::Next;
    }

    // iso-8859-1 (and its -15 sibling) is written without a charset, as the gateway always has,
    // but only while that leaves the header 7-bit: raw Latin-1 bytes in a header cannot be read
    // back by anyone.
    const char* first;
    if (valueCharset == nullptr && ActTagSubject::tagNotEncoding()) {
        first = nullptr;
    } else if (isIso88591(writeCharset.c_str()) && isAscii(output)) {
        first = nullptr;
    } else {
        first = writeCharset.c_str();
    }
    if (field->setValue(output.c_str(), first) == OVMSG_OK) return FieldResult::Next;
    if (first != nullptr && field->setValue(output.c_str(), nullptr) == OVMSG_OK) return FieldResult::Next;
    return FieldResult::StopFalse;
}

bool addSubject(OvMsgEntity* entity, const TagJob& job) {
    const std::string work = job.tag + job.lastSubjectUtf8;
    std::string output = work;
    std::string writeCharset = "utf-8";
    if (!encodesWithZeroBytes(job.messageCharset.c_str())) {
        int rc = convertText(work.c_str(), "utf-8", job.messageCharset.c_str(), kConvSubstitute, output);
        if (rc != OVMSG_OK) {
            ActionUtils::L3("Ignore subject tagging due to error '%s' (%u).", OVMSGERR::I2A(rc),
                            static_cast<unsigned>(rc));
            return true;
        }
        writeCharset = job.messageCharset;
    }
    return entity->addHeader(-1, "Subject", output.c_str(), writeCharset.c_str()) != 0;
}

}  // namespace

ActTagSubject::~ActTagSubject() = default;

// The setting string is the admin twin's. A rejected string leaves the action as it was and is
// not logged.
bool ActTagSubject::construct(const char* text, unsigned length) {
    uiTagSubject twin;
    if (!twin.construct(text, length)) return false;
    twin.getTagSubjectAction(_tagSubject, _tag);
    return true;
}

std::string ActTagSubject::serialize() {
    uiTagSubject twin;
    twin.setTagSubjectAction(_tagSubject, _tag.c_str());
    return twin.serialize();
}

KolmErrC ActTagSubject::setTagSubjectAction(bool tagSubject, const char* tag) {
    _tagSubject = tagSubject;
    _tag = tag ? tag : "";
    return KOLM_OK;
}

KolmErrC ActTagSubject::getTagSubjectAction(bool& tagSubject, std::string& tag) {
    tagSubject = _tagSubject;
    tag = _tag;
    return KOLM_OK;
}

bool ActTagSubject::takeAction(OvMsgMailMessage* msg, const OvMsgMailMessage* original, bool& msgConsumed,
                               KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& adapter,
                               const NamedObjMgrForScanner& namedObjects) {
    return guardTakeAction(getType(), [&]() -> bool {
        (void)original; (void)adapter; (void)namedObjects;
        msgConsumed = false;
        if (msg == nullptr) return true;
        // Signed or encrypted mail is changed only when the rule says so: a tag breaks a signature.
        if (!_tagSubject && (msg->isEncrypted() || msg->isSigned())) return true;

        TagJob job;
        job.tokens = &tokens;
        std::string filled;
        ActionUtils::replaceTokens(tokens, _tag, *msg, filled);
        job.tag = cutTag(std::string(filled.c_str()), kMaxTagBytes);
        job.tagIsAscii = isAscii(job.tag);
        const char* mailCharset = msgu::getCharset(msg);
        job.messageCharset = (mailCharset != nullptr && *mailCharset != '\0') ? mailCharset
                                                                             : ActionUtils::getLocalCharset();

        for (OvMsgEntity* entity = msg->rootEntity(); entity != nullptr; entity = entity->nextHeaderEntity()) {
            if (entity->skipsHeaders()) continue;
            bool noSubject = true;
            for (int position = 0; position < entity->headerCount(); ++position) {
                OvMsgHeaderField* field = entity->headerAt(position, kHeaderRead);
                if (!isSubjectField(field)) continue;
                noSubject = false;
                const char* valueCharset = nullptr;
                const char* value = field->value(&valueCharset);
                ActionUtils::L3("Tag Subject Action find subject:%s", value ? value : "");
                const char* raw = nullptr;
                if (job.tagIsAscii && ActTagSubject::tagDirectly() && (raw = field->rawText()) != nullptr) {
                    tagRaw(entity, position, raw, job);
                    continue;
                }
                // value() may be asked again by the next read: keep what this one gave.
                std::string valueCopy = value ? value : "";
                std::string charsetCopy = valueCharset ? valueCharset : "";
                FieldResult r = tagConverted(entity, position, value ? valueCopy.c_str() : nullptr,
                                             valueCharset ? charsetCopy.c_str() : nullptr, job);
                if (r == FieldResult::StopTrue) return true;
                if (r == FieldResult::StopFalse) return false;
            }
            if (noSubject) return addSubject(entity, job);
        }
        return true;
    });
}
