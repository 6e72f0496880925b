#include "MimeModel.h"

#include <algorithm>
#include <cstring>

namespace ovmsg {

namespace {

// Deeper structures are kept as one opaque part: every walk over the tree stays bounded.
const int kMaxDepth = 256;

int kindOf(GMimeObject* o) {
    if (GMIME_IS_MULTIPART(o)) return 1;
    if (GMIME_IS_MESSAGE_PART(o)) return 3;
    return 0;
}

std::string detectNl(const char* data, size_t len) {
    const void* lf = len ? memchr(data, '\n', len) : nullptr;
    if (!lf) return "\r\n";
    const char* p = static_cast<const char*>(lf);
    return (p > data && p[-1] == '\r') ? "\r\n" : "\n";
}

void appendFields(EntityImpl* e, GMimeHeaderList* list, std::vector<std::unique_ptr<HeaderFieldImpl>>& out) {
    if (!list) return;
    int n = g_mime_header_list_get_count(list);
    for (int i = 0; i < n; ++i) {
        GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
        if (!h) continue;
        const char* rn = g_mime_header_get_raw_name(h);
        const char* rv = g_mime_header_get_raw_value(h);
        std::string name = rn ? rn : "";
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        std::string raw = name + ":" + (rv ? rv : "");
        auto f = std::make_unique<HeaderFieldImpl>(e, name, std::move(raw));
        f->_offset = g_mime_header_get_offset(h);
        out.push_back(std::move(f));
    }
}

// The text GMime would write for an object's content; used where no byte layout exists.
std::string gmimeContentText(GMimeObject* o, const std::string& nl) {
    GObj<GMimeStream> mem(g_mime_stream_mem_new());
    g_mime_object_write_content_to_stream(o, nullptr, mem.get());
    GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
    if (!a || !a->len) return std::string();
    return normaliseNewlines(reinterpret_cast<const char*>(a->data), a->len, nl);
}

void setLeafContent(EntityImpl* e, GMimePart* part) {
    e->_hasContent = true;
    GMimeDataWrapper* w = g_mime_part_get_content(part);
    GMimeStream* s = w ? g_mime_data_wrapper_get_stream(w) : nullptr;
    if (!s) return;
    const Buffer* b = e->_buf.get();
    // With a persistent parser stream the content is a window on our own buffer.
    if (b && GMIME_IS_STREAM_MEM(s) &&
        g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(s)) ==
            g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(b->stream.get()))) {
        gint64 start = s->bound_start, end = s->bound_end;
        if (end < 0) end = static_cast<gint64>(b->size);
        if (start >= 0 && start <= end && static_cast<size_t>(end) <= b->size) {
            e->_content = Piece::source(static_cast<size_t>(start), static_cast<size_t>(end));
            return;
        }
    }
    GObj<GMimeStream> mem(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(w, mem.get());
    GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
    e->_content = Piece::own(a ? std::string(reinterpret_cast<const char*>(a->data), a->len) : std::string());
}

}  // namespace

Buffer::~Buffer() {
    stream = GObj<GMimeStream>();
    if (!array) return;
    // Borrowed bytes stay their owner's: only the array's own record is freed.
    if (borrowed) (void)g_byte_array_steal(array, nullptr);
    g_byte_array_unref(array);
}

namespace {

BufferPtr bufferOver(guint8* bytes, size_t len, bool borrowed) {
    ensureGMime();
    auto b = std::make_shared<Buffer>();
    b->array = g_byte_array_new_take(bytes, len);
    b->borrowed = borrowed;
    b->stream = GObj<GMimeStream>(g_mime_stream_mem_new_with_byte_array(b->array));
    g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(b->stream.get()), FALSE);
    // An empty GByteArray has no data pointer; keep a valid one for the readers.
    b->data = b->array->data ? reinterpret_cast<const char*>(b->array->data) : "";
    b->size = b->array->len;
    return b;
}

}  // namespace

BufferPtr makeBuffer(const char* data, size_t len) {
    // Exactly the bytes' size: a sized GByteArray rounds its room up to a power of two, up to
    // twice a large message.
    guint8* copy = static_cast<guint8*>(g_malloc(len ? len : 1));
    if (len) std::memcpy(copy, data, len);
    return bufferOver(copy, len, false);
}

BufferPtr borrowBuffer(const char* data, size_t len) {
    // GMime only reads the array; the cast lets it hold the caller's bytes without a copy.
    return len ? bufferOver(reinterpret_cast<guint8*>(const_cast<char*>(data)), len, true) : makeBuffer(data, 0);
}

void buildFromGMime(MessageImpl& msg, EntityImpl* e, GMimeObject* part, GMimeMessage* message, int depth) {
    std::vector<std::unique_ptr<HeaderFieldImpl>> fields;
    if (message) appendFields(e, g_mime_object_get_header_list(GMIME_OBJECT(message)), fields);
    if (part) appendFields(e, g_mime_object_get_header_list(part), fields);
    // The message's own fields and its top-level part's Content-* fields form one block.
    std::stable_sort(fields.begin(), fields.end(),
                     [](const std::unique_ptr<HeaderFieldImpl>& a, const std::unique_ptr<HeaderFieldImpl>& b) {
                         return a->_offset < b->_offset;
                     });
    e->_fields = std::move(fields);

    if (!part) {
        e->_hasContent = true;
        return;
    }
    if (depth >= kMaxDepth && (GMIME_IS_MULTIPART(part) || GMIME_IS_MESSAGE_PART(part))) {
        // Kept whole: written back from the buffer, or as GMime writes it.
        if (!e->isRoot()) e->_kind = 0;
        e->_multipart = false;
        e->_hasContent = true;
        e->_content = Piece::own(gmimeContentText(part, msg.nl()));
        e->_opaque = true;
        return;
    }
    if (GMIME_IS_MULTIPART(part)) {
        GMimeMultipart* mp = GMIME_MULTIPART(part);
        e->_multipart = true;
        const char* b = g_mime_multipart_get_boundary(mp);
        e->_boundary = b ? b : "";
        const char* pro = g_mime_multipart_get_prologue(mp);
        const char* epi = g_mime_multipart_get_epilogue(mp);
        e->_prologue = pro ? pro : "";
        e->_epilogue = epi ? epi : "";
        // Last part first: taking the last one out of GMime's list moves nothing, and each part
        // GMime holds is freed once its entity is built, so GMime's tree and ours are never both
        // whole.
        for (int i = g_mime_multipart_get_count(mp); i-- > 0;) {
            GMimeObject* c = g_mime_multipart_get_part(mp, i);
            if (c) {
                EntityImpl* ce = msg.newEntity(kindOf(c));
                ce->_parent = e;
                ce->_buf = e->_buf;
                e->_children.push_back(ce);
                buildFromGMime(msg, ce, c, nullptr, depth + 1);
            }
            GObj<GMimeObject> done(g_mime_multipart_remove_at(mp, i));
        }
        std::reverse(e->_children.begin(), e->_children.end());
        for (size_t i = 0; i < e->_children.size(); ++i) e->_children[i]->_siblingIndex = i;
        return;
    }
    if (GMIME_IS_MESSAGE_PART(part)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
        if (!inner) {
            e->_hasContent = true;
            return;
        }
        EntityImpl* ie = msg.newEntity(4);
        ie->_parent = e;
        ie->_buf = e->_buf;
        e->_children.push_back(ie);
        buildFromGMime(msg, ie, g_mime_message_get_mime_part(inner), inner, depth + 1);
        return;
    }
    if (GMIME_IS_PART(part)) {
        setLeafContent(e, GMIME_PART(part));
        return;
    }
    e->_hasContent = true;
}

namespace {

std::unique_ptr<MessageImpl> parseBuffer(BufferPtr input) {
    auto msg = std::make_unique<MessageImpl>();
    msg->_input = std::move(input);
    msg->_nl = detectNl(msg->_input->data, msg->_input->size);
    EntityImpl* root = msg->newEntity(2);
    root->_buf = msg->_input;
    msg->_root = root;

    GObj<GMimeParser> parser(g_mime_parser_new_with_stream(msg->_input->stream.get()));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    g_mime_parser_set_persist_stream(parser.get(), TRUE);
    GObj<GMimeMessage> gm(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!gm) {
        // Nothing GMime recognises: the bytes stay one opaque body.
        root->_hasContent = true;
        root->_content = Piece::source(0, msg->_input->size);
        root->_hasSpan = true;
        root->_spanBegin = 0;
        root->_spanEnd = msg->_input->size;
        root->_headLead = Piece::source(0, 0);
        root->_headTail = Piece::source(0, 0);
        return msg;
    }
    buildFromGMime(*msg, root, g_mime_message_get_mime_part(gm.get()), gm.get(), 0);
    if (!computeLayout(root, 0, msg->_input->size, 0)) {
        clearLayout(root);
        msg->_layoutLost = true;
    }
    return msg;
}

}  // namespace

std::unique_ptr<MessageImpl> parseMessage(const char* data, size_t len) { return parseBuffer(makeBuffer(data, len)); }

std::unique_ptr<MessageImpl> parseMessageInPlace(const char* data, size_t len) {
    return parseBuffer(borrowBuffer(data, len));
}

EntityImpl* parsePart(MessageImpl& msg, const std::string& bytes) {
    BufferPtr buf = makeBuffer(bytes.data(), bytes.size());
    GObj<GMimeParser> parser(g_mime_parser_new_with_stream(buf->stream.get()));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    g_mime_parser_set_persist_stream(parser.get(), TRUE);
    GObj<GMimeObject> part(g_mime_parser_construct_part(parser.get(), nullptr));
    if (!part) return nullptr;
    EntityImpl* e = msg.newEntity(kindOf(part.get()));
    e->_buf = buf;
    buildFromGMime(msg, e, part.get(), nullptr, 1);
    if (!computeLayout(e, 0, buf->size, 1)) clearLayout(e);
    return e;
}

}  // namespace ovmsg
