#pragma once
// The mail-message library as the action library calls it. Objects are abstract here; the
// implementation over GMime 3 and ICU lives in platform/ovmsg.
#include <cstddef>
#include <string>
#include <vector>

class OvMsgEntity;
class OvMsgMailMessage;

// Error codes of the message library: 0 is success. Texts come from OVMSGERR::I2A.
enum OvMsgError : int {
    OVMSG_OK = 0,
    OVMSG_ERR_INVALID_ARGUMENT = 1,
    OVMSG_ERR_NO_MEMORY = 2,
    OVMSG_ERR_PARSE = 3,
    OVMSG_ERR_NOT_FOUND = 4,
    OVMSG_ERR_UNKNOWN_CHARSET = 5,
    OVMSG_ERR_CONVERSION = 6,
    OVMSG_ERR_BUFFER_TOO_SMALL = 7,
    OVMSG_ERR_HEADER_INJECTION = 8,
    OVMSG_ERR_NOT_ALLOWED = 9,
    OVMSG_ERR_NO_TEXT_BODY = 10,
    OVMSG_ERR_WRITE = 11,
    OVMSG_ERR_INTERNAL = 12,
};

// Handle on content held in memory.
class OvMsgResourceLocator {
public:
    virtual ~OvMsgResourceLocator() = default;
    virtual const char* data() const = 0;
    virtual size_t length() const = 0;
    virtual bool isStamp() const = 0;
};

// The file-name facts of an entity; `hasName` (the fourth item) is non-zero when the entity
// carries a file name.
struct OvMsgAttachmentNameInfo {
    std::string contentType;  // "type/subtype", lower case
    std::string fileName;     // decoded, UTF-8
    std::string disposition;  // "attachment", "inline" or empty
    int hasName = 0;
};

class OvMsgHeaderField {
public:
    virtual ~OvMsgHeaderField() = default;
    // The field name as written, or null for a field without one.
    virtual const char* headerName() const = 0;
    // The decoded value in the charset it came in; `charset` (when not null) receives that
    // charset, null for an unencoded value, "utf-8" when encoded words of several charsets
    // were joined. Valid until the field changes.
    virtual const char* value(const char** charset) = 0;
    // Writes `text` unchanged when `charset` is null, as RFC 2047 encoded words in `charset`
    // otherwise. A bare CR or LF in the text is refused. 0 on success.
    virtual int setValue(const char* text, const char* charset) = 0;
    virtual int setParameter(const char* name, const char* value, const char* charset) = 0;
    // The field as received (or as last written), name and colon included.
    virtual const char* rawText() = 0;
};

class OvMsgEntity {
public:
    virtual ~OvMsgEntity() = default;
    // 0 a leaf part, 1 a multipart, 2 the root of the top-level message,
    // 3 a message/rfc822 part, 4 the root of an enclosed message.
    virtual int entityKind() const = 0;
    // Depth-first walk over every entity, enclosed messages included; null at the end.
    virtual OvMsgEntity* nextEntity() = 0;
    // The header walk visits the root entity of the top-level message only: every other
    // entity reports non-zero here, and nextHeaderEntity ends the walk.
    virtual int skipsHeaders() = 0;
    virtual OvMsgEntity* nextHeaderEntity() = 0;
    virtual OvMsgAttachmentNameInfo attachmentNameInfo() = 0;

    // Adds a copy of `entity` (from any message) as a child; -1 appends. Error code. A
    // single-part entity first becomes multipart/mixed whose first part is its former content
    // (with the Content-* fields that describe it). The root of a message is enclosed as
    // message/rfc822, as attachMessage does. The copy takes this message's line ending.
    virtual int insertChildEntity(OvMsgEntity* entity, int position) = 0;
    // Encloses a copy of a message entity (from messageEntity(-1), an enclosed message's root
    // or its message/rfc822 part) as message/rfc822, appended as insertChildEntity does.
    virtual int attachMessage(OvMsgEntity* message) = 0;
    // Replaces the content; on success the entity owns the locator. Error code. Any parts the
    // entity held go. The Content-Type becomes `contentType`, except that a field already
    // naming a subtype of the same top-level type keeps that subtype (a text/html set before
    // stays text/html); a non-null charset becomes the charset parameter, a null one keeps the
    // parameter there is. `transferEncoding` ("7bit", "8bit", "binary", "base64",
    // "quoted-printable"; null chooses) is used when the bytes allow it; 8-bit or long-lined
    // content asked for as 7bit goes out as quoted-printable (text) or base64.
    virtual int SetContent(OvMsgResourceLocator* content, const char* contentType, const char* charset,
                           const char* transferEncoding) = 0;

    virtual int headerCount() = 0;
    // mode 1: read only; mode 0: the field is to be changed. Null past the end.
    virtual OvMsgHeaderField* headerAt(int position, int mode) = 0;
    // The index-th field of that name (case-insensitive), counting from 1; 0 also names the
    // first field. Null when there is none.
    virtual OvMsgHeaderField* findHeader(const char* name, int index) = 0;
    // Adds a field at position (-1 appends); non-zero on success.
    virtual int addHeader(int position, const char* name, const char* value, const char* charset) = 0;
    // Fields handed out before stay readable until the message is deleted.
    virtual int removeHeaderAt(int position) = 0;
    // Removes every field of that name; OVMSG_ERR_NOT_FOUND when there was none.
    virtual int removeHeader(const char* name) = 0;
};

class OvMsgMailAddress {
public:
    virtual ~OvMsgMailAddress() = default;
    virtual const char* address() const = 0;
    virtual const char* displayName(unsigned* length) const = 0;
};

// The envelope of a message.
class OvMsgMailSessionInfo {
public:
    virtual ~OvMsgMailSessionInfo() = default;
    virtual OvMsgMailAddress* senderAddress() = 0;
    virtual int setSender(const char* text) = 0;
    virtual unsigned recipientCount() const = 0;
    // Ours: the envelope recipients in order.
    virtual const std::vector<std::string>& recipients() const = 0;
};

class OvMsgMailMessage {
public:
    virtual ~OvMsgMailMessage() = default;
    // The entity holding the message's own header; null for a malformed message.
    virtual OvMsgEntity* rootEntity() const = 0;
    // placement 1: top of the body text, 2: bottom. The locator stays with the caller.
    virtual int insertStamp(int placement, OvMsgResourceLocator* stamp, int maxNesting, const char* srcCharset,
                            const char* dstCharset) = 0;
    virtual bool isSigned() const = 0;
    virtual bool isEncrypted() const = 0;
    // 36-character queue id, made when the message is parsed or created.
    virtual const char* queueId() const = 0;
    // The whole message as one entity, for enclosure as message/rfc822 (which = -1: the root
    // entity, standing for the message with its header); null for any other value.
    virtual OvMsgEntity* messageEntity(int which) const = 0;
    virtual OvMsgMailSessionInfo* sessionInfo() const = 0;
};

OvMsgMailMessage* OvMsg_CreateMailMessage(int flags);
void OvMsg_DeleteMailMessage(OvMsgMailMessage* msg);
OvMsgResourceLocator* OvMsg_CreateResourceLocator(const void* content, int inMemory, unsigned long length,
                                                  unsigned long size, int isStamp);
// Does nothing for a locator an entity accepted (SetContent succeeded): the message owns it.
void OvMsg_DeleteResourceLocator(OvMsgResourceLocator* locator);
// Session information always belongs to its message (released with it): this does nothing.
void OvMsg_DeleteSessionInfo(OvMsgMailSessionInfo* session);
void OvMsg_FreeHeaderValue(const char* value);
// Converts `src` from `srcCharset` to `dstCharset` into `dst`; `capacity` is the room in bytes
// on entry and the bytes written on return. mode 1 substitutes `substitution` for characters
// the destination cannot hold, mode 0 fails on them. The result is zero-terminated.
int OvMsg_CharsetConverterString(const char* src, const char* srcCharset, char* dst, const char* dstCharset,
                                 unsigned long* capacity, int mode, char substitution);

// Ours: parse a message with its envelope, and write one back. Parsing never fails on the
// bytes (malformed MIME is read as far as it goes); it fails (null, *error set) only on a
// sender or recipient holding CR, LF or NUL, or an empty recipient. An unchanged message is
// written back byte for byte; a changed one keeps the received bytes of every field and part
// nothing changed and writes the rest in the message's own line ending.
OvMsgMailMessage* OvMsg_ParseMailMessage(const char* data, size_t length, const char* sender,
                                         const std::vector<std::string>& recipients, int* error);
// Ours: the same, reading the bytes where they lie instead of copying them, which saves a copy
// of a large message. The bytes must stay unchanged and in place until the message is deleted.
OvMsgMailMessage* OvMsg_ParseMailMessageInPlace(const char* data, size_t length, const char* sender,
                                                const std::vector<std::string>& recipients, int* error);
int OvMsg_WriteMailMessage(const OvMsgMailMessage* msg, std::string& out);
// Receives a message as it is written, piece by piece; `put` returns 0 to go on, or an error
// value (an errno, say) that stops the writing.
class OvMsgByteSink {
public:
    virtual int put(const char* data, size_t size) = 0;
    // Bytes as the message received them: they stay where they are, unchanged, while the message
    // object lives unchanged, so a sink may keep the pointer instead of a copy.
    virtual int putLasting(const char* data, size_t size) { return put(data, size); }

protected:
    ~OvMsgByteSink() = default;
};
// Ours: the same bytes as OvMsg_WriteMailMessage, handed to `sink` as they are produced, so that
// a large message goes to its file or socket without a whole copy in memory. 0, the sink's
// error, or OVMSG_ERR_INVALID_ARGUMENT.
int OvMsg_WriteMailMessageTo(const OvMsgMailMessage* msg, OvMsgByteSink& sink);

// Ours: the text a reader of the message sees, for rules that look into it: every text/plain and
// text/html leaf part that carries no file name (enclosed messages' too), in part order, with its
// transfer encoding undone and in UTF-8 (from its charset; bytes that charset does not hold become
// U+FFFD; without a usable charset, as UTF-8 when the bytes are, else as Latin-1). HTML keeps its
// markup. The message is not changed.
struct OvMsgTextPart {
    std::string path;  // as OvMsg_ListParts numbers it
    std::string text;
    bool html = false;
};
std::vector<OvMsgTextPart> OvMsg_TextParts(const OvMsgMailMessage* msg);

// Ours: the part tree for reports. Paths are "1", "1.2", ... as in IMAP part numbering
// (the whole message's body is "1" for a single-part message).
struct OvMsgPartInfo {
    std::string path;
    std::string contentType;  // lower case "type/subtype"
    std::string charset;      // empty when none
    std::string fileName;     // empty when none
    bool hasFileName = false;
    size_t size = 0;          // bytes of the encoded content (containers: the whole part)
    OvMsgEntity* entity = nullptr;
};
std::vector<OvMsgPartInfo> OvMsg_ListParts(const OvMsgMailMessage* msg);
// Ours: the content of a leaf part (one listed by OvMsg_ListParts that holds no parts) with its
// transfer encoding undone, into `out`. OVMSG_OK; OVMSG_ERR_NOT_ALLOWED for a multipart or an
// enclosed message (look at its parts instead); OVMSG_ERR_PARSE when the content cannot be
// decoded faithfully (damaged base64, a transfer encoding not read here, a part kept whole because
// it nests too deep); OVMSG_ERR_INVALID_ARGUMENT for an entity no message holds. `reason` says why
// in one line on every failure. The message is not changed.
int OvMsg_DecodePartContent(const OvMsgEntity* entity, std::string& out, std::string& reason);
