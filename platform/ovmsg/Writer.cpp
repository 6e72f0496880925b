#include "MimeModel.h"

namespace ovmsg {

namespace {

// The writer's output. A header block is held back until the writer knows whether a body follows
// it: a block received without its closing empty line gets one only then. Everything else goes to
// the sink as it is produced, so a large message is never assembled in memory. The first error
// of the sink stops the rest.
class Out {
public:
    explicit Out(ByteSink& sink) : _sink(sink) {}

    int error() const { return _error; }
    char last() const { return _last; }
    bool any() const { return _any; }

    // `lasting`: the bytes are the message's received input (see OvMsgByteSink::putLasting).
    void put(const char* data, size_t size, bool lasting = false) {
        if (size == 0 || _error != 0) return;
        if (!_levels.empty() && !_levels.back().flushed) {
            Level& top = _levels.back();
            if (!top.bodyStarted) {
                top.head.append(data, size);
                return;
            }
            flushHeads();
        }
        forward(data, size, lasting);
    }
    void put(const std::string& s) { put(s.data(), s.size()); }

    // An entity's header block starts; `nl` is its line ending.
    void beginEntity(const std::string& nl) {
        _levels.emplace_back();
        _levels.back().nl = &nl;
    }
    // Its header block is complete: what follows is its body.
    void beginBody() { _levels.back().bodyStarted = true; }
    // The entity is complete. A header block that no body byte followed goes out as it came.
    void endEntity() {
        Level level = std::move(_levels.back());
        _levels.pop_back();
        if (!level.flushed) put(level.head);
    }

private:
    struct Level {
        const std::string* nl = nullptr;
        std::string head;
        bool bodyStarted = false;
        bool flushed = false;
    };

    static bool endsWithEmptyLine(const std::string& s) {
        if (s.empty() || s.back() != '\n') return false;
        size_t p = s.size() - 1;
        if (p > 0 && s[p - 1] == '\r') --p;
        return p == 0 || s[p - 1] == '\n';
    }

    // Body bytes follow every held header block: each goes out, with the empty line that ends a
    // header block added where it came without one.
    void flushHeads() {
        for (Level& l : _levels) {
            if (l.flushed) continue;
            l.flushed = true;
            if (l.head.empty()) continue;
            if (!endsWithEmptyLine(l.head)) l.head += l.head.back() != '\n' ? *l.nl + *l.nl : *l.nl;
            forward(l.head.data(), l.head.size(), false);
            std::string().swap(l.head);
        }
    }

    void forward(const char* data, size_t size, bool lasting) {
        if (size == 0 || _error != 0) return;
        _error = lasting ? _sink.putLasting(data, size) : _sink.put(data, size);
        _last = data[size - 1];
        _any = true;
    }

    ByteSink& _sink;
    std::vector<Level> _levels;
    int _error = 0;
    char _last = 0;
    bool _any = false;
};

void writeEntity(const EntityImpl* e, Out& out);

void emit(const EntityImpl* e, const Piece& p, Out& out, const std::string& fallback) {
    switch (p.kind) {
        case Piece::Source:
            if (e->_buf && p.end <= e->_buf->size && p.begin <= p.end) {
                out.put(e->_buf->data + p.begin, p.end - p.begin, true);
            }
            return;
        case Piece::Text:
            out.put(p.text);
            return;
        case Piece::Splice:
            if (!e->_buf || !p.fits(e->_buf->size)) return;
            out.put(e->_buf->data + p.begin, p.at - p.begin, true);
            out.put(p.text);
            out.put(e->_buf->data + p.at, p.end - p.at, true);
            return;
        case Piece::None:
            out.put(fallback);
            return;
    }
}

bool endsWithNl(const std::string& s) { return !s.empty() && s.back() == '\n'; }

void writeHeaders(const EntityImpl* e, Out& out) {
    const std::string& nl = e->nl();
    emit(e, e->_headLead, out, std::string());
    const auto& fields = e->_fields;
    for (size_t i = 0; i < fields.size(); ++i) {
        const HeaderFieldImpl& f = *fields[i];
        out.put(f.raw());
        // A field that came without a line break (cut at end of input or at a NUL) is followed
        // by its received continuation when there is one; otherwise the next line needs a break.
        bool last = i + 1 == fields.size();
        if (!endsWithNl(f.raw()) && f._tail.empty() && !(last && e->_headTail.kind == Piece::Source)) out.put(nl);
        out.put(f._tail);
    }
    emit(e, e->_headTail, out, nl);
}

void writeBody(const EntityImpl* e, Out& out) {
    const std::string& nl = e->nl();
    if (e->_multipart) {
        const std::string dash = "--" + e->_boundary;
        const auto& kids = e->_children;
        for (size_t i = 0; i < kids.size(); ++i) {
            const Piece* d = i < e->_delims.size() ? &e->_delims[i] : nullptr;
            if (d && d->kind != Piece::None) {
                emit(e, *d, out, std::string());
            } else if (i == 0) {
                if (!e->_prologue.empty()) {
                    out.put(normaliseNewlines(e->_prologue.data(), e->_prologue.size(), nl));
                    out.put(nl);
                }
                out.put(dash + nl);
            } else {
                out.put(nl + dash + nl);
            }
            writeEntity(kids[i], out);
        }
        if (e->_closing.kind != Piece::None) {
            if (!e->_hasCloseDelimiter && e->_bodyChanged) out.put(nl + dash + "--" + nl);
            emit(e, e->_closing, out, std::string());
        } else {
            if (!kids.empty()) out.put(nl);
            out.put(dash + "--" + nl);
            if (!e->_epilogue.empty()) out.put(normaliseNewlines(e->_epilogue.data(), e->_epilogue.size(), nl));
        }
        return;
    }
    if (!e->_children.empty()) {
        writeEntity(e->_children.front(), out);
        return;
    }
    if (e->_hasContent) emit(e, e->_content, out, std::string());
}

void writeEntity(const EntityImpl* e, Out& out) {
    if (e->_hasSpan && !e->_subtreeChanged && e->_buf) {
        out.put(e->_buf->data + e->_spanBegin, e->_spanEnd - e->_spanBegin, true);
        return;
    }
    // A header block received without the empty line that ends it (a message or part that is
    // all header) gets one once a body follows: the body would otherwise read as header lines.
    // No header at all is left as it came: the input had no empty line there either.
    out.beginEntity(e->nl());
    writeHeaders(e, out);
    out.beginBody();
    writeBody(e, out);
    out.endEntity();
}

class StringSink : public ByteSink {
public:
    explicit StringSink(std::string& s) : _s(s) {}
    int put(const char* data, size_t size) override {
        _s.append(data, size);
        return 0;
    }

private:
    std::string& _s;
};

class CountingSink : public ByteSink {
public:
    int put(const char*, size_t size) override {
        count += size;
        return 0;
    }
    size_t count = 0;
};

}  // namespace

void writeEntity(const EntityImpl* e, std::string& out) {
    StringSink sink(out);
    Out o(sink);
    writeEntity(e, o);
}

int writeMessage(const MessageImpl* msg, ByteSink& sink) {
    const EntityImpl* root = msg->root();
    if (!root) return 0;
    if (msg->_input && !root->_subtreeChanged) {
        // Nothing changed: the message goes out exactly as it came in.
        return msg->_input->size == 0 ? 0 : sink.putLasting(msg->_input->data, msg->_input->size);
    }
    Out out(sink);
    writeEntity(root, out);
    // A message we made ends with a line break, as SMTP wants it.
    if (!msg->_input && (!out.any() || out.last() != '\n')) out.put(msg->nl());
    return out.error();
}

void writeMessage(const MessageImpl* msg, std::string& out) {
    out.clear();
    if (msg->_input && msg->root() && msg->root()->_subtreeChanged) out.reserve(msg->_input->size + 1024);
    StringSink sink(out);
    writeMessage(msg, sink);
}

std::string serialiseEntity(const EntityImpl* e) {
    std::string out;
    writeEntity(e, out);
    return out;
}

size_t serialisedSize(const EntityImpl* e) {
    if (e->_hasSpan && !e->_subtreeChanged && e->_buf) return e->_spanEnd - e->_spanBegin;
    CountingSink sink;
    Out out(sink);
    writeEntity(e, out);
    return sink.count;
}

}  // namespace ovmsg
