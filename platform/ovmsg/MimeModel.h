#pragma once
// The message model behind the OvMsg interfaces. GMime parses the input and encodes new
// content; this model owns the header blocks and the tree after parsing and writes the
// message back: an unchanged message as its input bytes, a changed one from the original
// byte pieces of every field and part that nothing changed plus newly written text for
// what changed.
#include "GObj.h"
#include "ResourceLocator.h"
#include "MimeParams.h"
#include "OvMsg.h"
#include "Session.h"
#include "TransferCoding.h"

#include <gmime/gmime.h>

#include <list>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace ovmsg {

// Bytes that a message or a copied part was parsed from. GMime's content streams point into
// the same byte array, so nothing is copied twice.
struct Buffer {
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer();

    GObj<GMimeStream> stream;  // reads `array`, never frees it
    GByteArray* array = nullptr;
    bool borrowed = false;     // `array` holds the caller's bytes: freed by the caller, not here
    const char* data = nullptr;
    size_t size = 0;
};
using BufferPtr = std::shared_ptr<const Buffer>;
// Copies `len` bytes into a new buffer.
BufferPtr makeBuffer(const char* data, size_t len);
// A buffer over the caller's bytes, which must stay unchanged until the buffer is gone.
BufferPtr borrowBuffer(const char* data, size_t len);

// A run of output: bytes of a source buffer, text of our own, source bytes with text of our own
// put in at `at` (a stamp in a large body costs the stamp, not a copy of the body), or nothing
// known (the writer then makes the standard form).
struct Piece {
    enum Kind { None, Source, Text, Splice } kind = None;
    size_t begin = 0, end = 0;
    size_t at = 0;  // Splice: where `text` goes, begin <= at <= end
    std::string text;
    static Piece source(size_t b, size_t e) {
        Piece p;
        p.kind = Source;
        p.begin = b;
        p.end = e;
        return p;
    }
    static Piece own(std::string t) {
        Piece p;
        p.kind = Text;
        p.text = std::move(t);
        return p;
    }
    static Piece splice(size_t b, size_t e, size_t at, std::string t) {
        Piece p = source(b, e);
        p.kind = Splice;
        p.at = at;
        p.text = std::move(t);
        return p;
    }
    // The bytes of a Source or Splice piece lie within `size` bytes of their buffer.
    bool fits(size_t size) const { return begin <= end && end <= size && (kind != Splice || (begin <= at && at <= end)); }
};

class EntityImpl;
class MessageImpl;

class HeaderFieldImpl : public OvMsgHeaderField {
public:
    HeaderFieldImpl(EntityImpl* owner, std::string name, std::string raw);

    const char* headerName() const override;
    const char* value(const char** charset) override;
    int setValue(const char* text, const char* charset) override;
    int setParameter(const char* name, const char* value, const char* charset) override;
    const char* rawText() override;

    const std::string& name() const { return _name; }
    const std::string& raw() const { return _raw; }
    // The value after the colon, unfolded and trimmed, not decoded.
    std::string plainValue() const;
    bool modified() const { return _modified; }
    // Writes a new value text verbatim (already encoded and valid): "Name: text" + line end.
    void replaceValue(const std::string& valueText);

    // The received bytes of the field, when they differ from GMime's name and raw value only
    // in blanks before the colon.
    void resetRaw(std::string raw) { _raw = std::move(raw); }

    EntityImpl* _owner;
    std::string _tail;      // bytes the parser skipped after this field (kept as received)
    long long _offset = -1;  // where the parser found the field in the source buffer

private:
    std::string _name;
    std::string _raw;
    bool _modified = false;
    std::string _decoded, _charset;
};

class EntityImpl : public OvMsgEntity {
public:
    EntityImpl(MessageImpl* msg, int kind) : _msg(msg), _kind(kind) {}

    int entityKind() const override { return _kind; }
    OvMsgEntity* nextEntity() override;
    int skipsHeaders() override { return _kind == 2 ? 0 : 1; }
    OvMsgEntity* nextHeaderEntity() override { return nullptr; }
    OvMsgAttachmentNameInfo attachmentNameInfo() override;
    int insertChildEntity(OvMsgEntity* entity, int position) override;
    int attachMessage(OvMsgEntity* message) override;
    int SetContent(OvMsgResourceLocator* content, const char* contentType, const char* charset,
                   const char* transferEncoding) override;
    int headerCount() override { return static_cast<int>(_fields.size()); }
    OvMsgHeaderField* headerAt(int position, int mode) override;
    OvMsgHeaderField* findHeader(const char* name, int index) override;
    int addHeader(int position, const char* name, const char* value, const char* charset) override;
    int removeHeaderAt(int position) override;
    int removeHeader(const char* name) override;

    // --- model ---
    MessageImpl* message() const { return _msg; }
    EntityImpl* parent() const { return _parent; }
    // Where this entity stands in its parent's children, or npos (a root, or an entity no
    // longer listed there).
    size_t positionInParent() const;
    const std::vector<EntityImpl*>& children() const { return _children; }
    const std::vector<std::unique_ptr<HeaderFieldImpl>>& fields() const { return _fields; }
    bool isRoot() const { return _kind == 2 || _kind == 4; }
    bool isMultipart() const { return _multipart; }
    bool removed() const { return _removed; }
    const std::string& nl() const;

    // First field of that name (case-insensitive), or null.
    HeaderFieldImpl* field(const char* name) const;
    // The Content-Type field that counts: the last one, as GMime reads a block with several.
    // Null when there is none.
    HeaderFieldImpl* contentTypeField() const;
    // Content facts read from the header fields.
    StructuredValue contentTypeValue() const;
    std::string mediaType() const;  // lower case; "text/plain" when no usable Content-Type
    std::string charset() const;    // the charset parameter, or empty
    Cte transferEncoding() const;
    std::string dispositionType() const;
    bool fileName(std::string& utf8) const;

    // The encoded content bytes of a leaf, as they will be written (without line-ending change).
    bool hasContent() const { return _hasContent; }
    std::string encodedContent() const;
    // The size of encodedContent() without copying it.
    size_t encodedSize() const;
    // The content with its transfer encoding undone.
    std::string decodedContent() const;
    // Replaces the content of a leaf with `decoded` bytes written in `cte` (adjusted to what the
    // bytes allow) and sets the Content-Transfer-Encoding field to match. Marks the part changed.
    // SetContent without taking a locator: `data` is the decoded content.
    int setContentBytes(const std::string& data, const char* contentType, const char* charset,
                        const char* transferEncoding);
    // `explicitField`: write the Content-Transfer-Encoding field even for 7bit.
    int replaceDecodedContent(const std::string& decoded, Cte cte, bool explicitField = false);

    // Change marks: the writer makes new text for a changed header block or body, and keeps
    // the received bytes for every part whose subtree nothing changed.
    void markHeadersChanged();
    void markBodyChanged();
    bool subtreeChanged() const { return _subtreeChanged; }

    // --- used by the parser, the writer and the editors ---
    MessageImpl* _msg;
    EntityImpl* _parent = nullptr;
    // A hint for positionInParent, checked on every use: an edit that shifts siblings leaves
    // it stale, and the first look after the edit numbers all siblings afresh in one pass. So
    // a walk costs one pass over the siblings per edit, never a search per step. A message is
    // used by one thread at a time; the hint needs no lock.
    mutable size_t _siblingIndex = 0;
    // While the message's removal batch is open, removed children stay listed (flagged _removed)
    // until the batch closes: _removedChildren counts them, _firstLive is a hint at or before the
    // first child still there. Both are 0 whenever no batch is open.
    size_t _removedChildren = 0;
    mutable size_t _firstLive = 0;
    size_t liveChildren() const { return _children.size() - _removedChildren; }
    // The first child not removed, or null.
    EntityImpl* firstLiveChild() const;
    int _kind;
    bool _multipart = false;
    bool _removed = false;
    bool _opaque = false;  // nested too deep: kept as one part
    std::vector<EntityImpl*> _children;
    std::vector<std::unique_ptr<HeaderFieldImpl>> _fields;
    std::vector<std::unique_ptr<HeaderFieldImpl>> _deadFields;  // keeps handed-out pointers valid

    BufferPtr _buf;       // source of the Source pieces below
    bool _hasSpan = false;
    size_t _spanBegin = 0, _spanEnd = 0;
    Piece _headLead;      // bytes before the first field
    Piece _headTail;      // bytes after the last field up to the body (the blank line)
    std::vector<Piece> _delims;  // multipart: what precedes each child (delimiter line)
    Piece _closing;              // multipart: close delimiter and epilogue
    std::string _prologue, _epilogue;  // multipart texts as GMime read them (used without pieces)
    std::string _boundary;
    bool _hasCloseDelimiter = true;    // false when the received multipart lacked it
    bool _hasContent = false;
    Piece _content;              // leaf: encoded content

    bool _headersChanged = false, _bodyChanged = false, _subtreeChanged = false;
    std::unique_ptr<OvMsgResourceLocator> _ownedContent;

private:
    void addField(size_t at, std::unique_ptr<HeaderFieldImpl> f);
};

class MessageImpl : public OvMsgMailMessage {
public:
    MessageImpl();
    ~MessageImpl() override;

    OvMsgEntity* rootEntity() const override { return _root; }
    int insertStamp(int placement, OvMsgResourceLocator* stamp, int maxNesting, const char* srcCharset,
                    const char* dstCharset) override;
    bool isSigned() const override;
    bool isEncrypted() const override;
    const char* queueId() const override { return _queueId.c_str(); }
    OvMsgEntity* messageEntity(int which) const override;
    OvMsgMailSessionInfo* sessionInfo() const override { return const_cast<SessionInfoImpl*>(&_session); }

    // --- model ---
    EntityImpl* root() const { return _root; }
    EntityImpl* newEntity(int kind);
    // Takes an entity and its subtree out of the message; the objects stay allocated until
    // the message is deleted so that stale handles never point at freed memory.
    void retire(EntityImpl* e);
    bool owns(const OvMsgEntity* e) const { return _live.count(e) != 0; }
    // A removal batch: removals while it is open take entities out of the message at once
    // (owns() and removed() say so) but rewrite each parent's child list only once, at the close,
    // so n removals cost n, not n squared. Nothing may add entities or walk the tree in between.
    void beginRemovals() { ++_removalBatch; }
    void endRemovals();
    bool inRemovalBatch() const { return _removalBatch > 0; }
    unsigned _removalBatch = 0;
    std::vector<EntityImpl*> _pendingParents;  // parents with removed children still listed
    const std::string& nl() const { return _nl; }

    std::string _nl = "\r\n";
    BufferPtr _input;
    // The byte layout of the input could not be matched to GMime's tree: a changed message is
    // written in the standard form from GMime's reading, not from the received pieces.
    bool _layoutLost = false;
    EntityImpl* _root = nullptr;
    std::vector<std::unique_ptr<EntityImpl>> _arena;
    std::unordered_set<const OvMsgEntity*> _live;
    SessionInfoImpl _session;
    std::vector<std::unique_ptr<ResourceLocatorImpl>> _ownedLocators;  // taken over by SetContent
    std::string _queueId;
    // Texts handed out by msgu (charset, mail id): each stays valid and unchanged for the
    // life of the message, however often it is asked for again.
    const char* intern(const std::string& text) const;
    mutable std::list<std::string> _handedOut;
};

// --- parsing (Parse.cpp, Layout.cpp) ---
// Builds a message from bytes; never null.
std::unique_ptr<MessageImpl> parseMessage(const char* data, size_t len);
// The same, reading the bytes where they lie (see OvMsg_ParseMailMessageInPlace).
std::unique_ptr<MessageImpl> parseMessageInPlace(const char* data, size_t len);
// Parses `bytes` (written in the message's line ending) as one MIME part owned by `msg` but
// not yet in its tree. Returns the new entity or null.
EntityImpl* parsePart(MessageImpl& msg, const std::string& bytes);
// Builds the entity tree below `e` from a GMime object (no byte layout). The model keeps no
// GMime object: GMime spends over a kilobyte on every part, so each multipart's parts are
// taken out of GMime's tree (and freed) as soon as their entities are built. `part` and
// `message` are changed that way and are of no use afterwards.
void buildFromGMime(MessageImpl& msg, EntityImpl* e, GMimeObject* part, GMimeMessage* message, int depth);
// Adds the byte layout of `e` over its buffer; false when the layout cannot be trusted.
bool computeLayout(EntityImpl* e, size_t begin, size_t end, int depth);
// Drops all byte-layout facts below `e` (the writer then makes the standard form).
void clearLayout(EntityImpl* e);

// --- writing (Writer.cpp) ---
void writeEntity(const EntityImpl* e, std::string& out);
using ByteSink = OvMsgByteSink;
void writeMessage(const MessageImpl* msg, std::string& out);
// 0 or the sink's first error.
int writeMessage(const MessageImpl* msg, ByteSink& sink);

// --- editing helpers (EntityEdit.cpp) ---
// A fresh boundary that occurs in none of `texts`.
std::string makeBoundary(const std::vector<const std::string*>& texts);
std::string makeUuid();
// A bare CR or LF in `text` that is not a fold (line break followed by blank or tab) makes
// the text unusable as a header value. A trailing line break is dropped.
bool headerTextSafe(const std::string& text, std::string& cleaned);
// Folds an unencoded value at blanks so that lines stay within 78 columns where possible
// (and always within 998); existing folds are kept with the message's line end.
std::string foldPlain(const std::string& text, size_t startColumn, const std::string& nl);
// Lower-case ASCII.
std::string lowerAscii(std::string s);
// Takes an entity (and a parent that it leaves empty) out of its message; a multipart root
// left without parts becomes an empty text/plain body. Error code.
int removeEntity(EntityImpl* e);
// Drops the children flagged removed from `p`'s list in one pass (closing a removal batch), with
// the delimiters exactly as removing them one by one would leave them.
void compactChildren(EntityImpl* p);
// The entity written alone (its header block and body) in its own message's line ending.
std::string serialiseEntity(const EntityImpl* e);
// Its length, without writing it when nothing in it changed.
size_t serialisedSize(const EntityImpl* e);

}  // namespace ovmsg
