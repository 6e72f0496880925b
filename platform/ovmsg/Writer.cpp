#include "MimeModel.h"

namespace ovmsg {

namespace {

void emit(const EntityImpl* e, const Piece& p, std::string& out, const std::string& fallback) {
    switch (p.kind) {
        case Piece::Source:
            if (e->buf_ && p.end <= e->buf_->size && p.begin <= p.end) out.append(e->buf_->data + p.begin, p.end - p.begin);
            return;
        case Piece::Text:
            out += p.text;
            return;
        case Piece::Splice:
            if (!e->buf_ || !p.fits(e->buf_->size)) return;
            out.append(e->buf_->data + p.begin, p.at - p.begin);
            out += p.text;
            out.append(e->buf_->data + p.at, p.end - p.at);
            return;
        case Piece::None:
            out += fallback;
            return;
    }
}

bool endsWithNl(const std::string& s) { return !s.empty() && s.back() == '\n'; }

// Whether out[begin, end) ends with an empty line: "\n" or "\r\n" that follows a line break or
// stands alone.
bool endsWithEmptyLine(const std::string& out, size_t begin, size_t end) {
    if (end == begin || out[end - 1] != '\n') return false;
    size_t p = end - 1;
    if (p > begin && out[p - 1] == '\r') --p;
    return p == begin || out[p - 1] == '\n';
}

void writeHeaders(const EntityImpl* e, std::string& out) {
    const std::string& nl = e->nl();
    emit(e, e->headLead_, out, std::string());
    const auto& fields = e->fields_;
    for (size_t i = 0; i < fields.size(); ++i) {
        const HeaderFieldImpl& f = *fields[i];
        out += f.raw();
        // A field that came without a line break (cut at end of input or at a NUL) is followed
        // by its received continuation when there is one; otherwise the next line needs a break.
        bool last = i + 1 == fields.size();
        if (!endsWithNl(f.raw()) && f.tail_.empty() && !(last && e->headTail_.kind == Piece::Source)) out += nl;
        out += f.tail_;
    }
    emit(e, e->headTail_, out, nl);
}

void writeBody(const EntityImpl* e, std::string& out) {
    const std::string& nl = e->nl();
    if (e->multipart_) {
        const std::string dash = "--" + e->boundary_;
        const auto& kids = e->children_;
        for (size_t i = 0; i < kids.size(); ++i) {
            const Piece* d = i < e->delims_.size() ? &e->delims_[i] : nullptr;
            if (d && d->kind != Piece::None) {
                emit(e, *d, out, std::string());
            } else if (i == 0) {
                if (!e->prologue_.empty()) {
                    out += normaliseNewlines(e->prologue_.data(), e->prologue_.size(), nl);
                    out += nl;
                }
                out += dash + nl;
            } else {
                out += nl + dash + nl;
            }
            writeEntity(kids[i], out);
        }
        if (e->closing_.kind != Piece::None) {
            if (!e->hasCloseDelimiter_ && e->bodyChanged_) out += nl + dash + "--" + nl;
            emit(e, e->closing_, out, std::string());
        } else {
            if (!kids.empty()) out += nl;
            out += dash + "--" + nl;
            if (!e->epilogue_.empty()) out += normaliseNewlines(e->epilogue_.data(), e->epilogue_.size(), nl);
        }
        return;
    }
    if (!e->children_.empty()) {
        writeEntity(e->children_.front(), out);
        return;
    }
    if (e->hasContent_) emit(e, e->content_, out, std::string());
}

}  // namespace

void writeEntity(const EntityImpl* e, std::string& out) {
    if (e->hasSpan_ && !e->subtreeChanged_ && e->buf_) {
        out.append(e->buf_->data + e->spanBegin_, e->spanEnd_ - e->spanBegin_);
        return;
    }
    const size_t headStart = out.size();
    writeHeaders(e, out);
    const size_t headEnd = out.size();
    writeBody(e, out);
    // A header block received without the empty line that ends it (a message or part that is
    // all header) gets one once a body follows: the body would otherwise read as header lines.
    // No header at all is left as it came: the input had no empty line there either.
    if (out.size() > headEnd && headEnd > headStart && !endsWithEmptyLine(out, headStart, headEnd)) {
        const std::string& nl = e->nl();
        out.insert(headEnd, out[headEnd - 1] != '\n' ? nl + nl : nl);
    }
}

void writeMessage(const MessageImpl* msg, std::string& out) {
    out.clear();
    const EntityImpl* root = msg->root();
    if (!root) return;
    if (msg->input_ && !root->subtreeChanged_) {
        // Nothing changed: the message goes out exactly as it came in.
        out.assign(msg->input_->data, msg->input_->size);
        return;
    }
    if (msg->input_) out.reserve(msg->input_->size + 1024);
    writeEntity(root, out);
    // A message we made ends with a line break, as SMTP wants it.
    if (!msg->input_ && !endsWithNl(out)) out += msg->nl();
}

std::string serialiseEntity(const EntityImpl* e) {
    std::string out;
    writeEntity(e, out);
    return out;
}

size_t serialisedSize(const EntityImpl* e) {
    if (e->hasSpan_ && !e->subtreeChanged_ && e->buf_) return e->spanEnd_ - e->spanBegin_;
    return serialiseEntity(e).size();
}

}  // namespace ovmsg
