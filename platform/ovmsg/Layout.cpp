#include "MimeModel.h"

#include <cstring>

namespace ovmsg {

namespace {

struct Delim {
    size_t lineStart, lineEnd;  // the line, its line break included
    bool close;
};

bool lwsp(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

size_t lineEndAt(const char* d, size_t p, size_t end) {
    const void* nl = p < end ? memchr(d + p, '\n', end - p) : nullptr;
    return nl ? static_cast<size_t>(static_cast<const char*>(nl) - d) + 1 : end;
}

// Delimiter lines of `boundary` in [from, end), up to and including the first close delimiter:
// "--boundary" (or "--boundary--") at the start of a line followed only by blanks.
std::vector<Delim> scanDelimiters(const char* d, size_t from, size_t end, const std::string& boundary, bool& closed) {
    std::vector<Delim> out;
    closed = false;
    const size_t blen = boundary.size();
    size_t p = from;
    while (p < end) {
        size_t le = lineEndAt(d, p, end);
        if (le - p >= 2 + blen && d[p] == '-' && d[p + 1] == '-' && memcmp(d + p + 2, boundary.data(), blen) == 0) {
            size_t q = p + 2 + blen;
            bool close = false;
            if (q + 1 < le && d[q] == '-' && d[q + 1] == '-') {
                close = true;
                q += 2;
            }
            bool rest = true;
            for (size_t k = q; k < le; ++k)
                if (!lwsp(d[k])) {
                    rest = false;
                    break;
                }
            if (rest) {
                out.push_back({p, le, close});
                if (close) {
                    closed = true;
                    return out;
                }
            }
        }
        p = le;
    }
    return out;
}

// The line break before the delimiter line `line` belongs to it (RFC 2046), unless it already
// ends the delimiter line before (`floor`). A CR before that LF is part of the break only when
// the delimiter line itself ends in CR LF, as GMime reads it: in a message written with bare
// LFs, a part whose text ends in a CR keeps it when a delimiter follows.
size_t breakBefore(const char* d, const Delim& line, size_t floor) {
    size_t p = line.lineStart;
    if (p > floor && d[p - 1] == '\n') {
        --p;
        const bool crlfLine = line.lineEnd - line.lineStart >= 2 && d[line.lineEnd - 1] == '\n' && d[line.lineEnd - 2] == '\r';
        if (crlfLine && p > floor && d[p - 1] == '\r') --p;
    }
    return p;
}

// End of the first empty line in [from, end), or npos.
size_t blankLineEnd(const char* d, size_t from, size_t end) {
    size_t p = from;
    while (p < end) {
        size_t le = lineEndAt(d, p, end);
        if (d[p] == '\n') return p + 1;
        if (d[p] == '\r' && p + 1 < end && d[p + 1] == '\n') return p + 2;
        p = le;
    }
    return std::string::npos;
}

// The length of the line break that ends `text` (0 when none does).
size_t endingBreak(const std::string& text) {
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) return 2;
    return !text.empty() && text.back() == '\n' ? 1 : 0;
}

// Whether GMime's content window, ending at `windowEnd`, is the part ending at `partEnd` with
// one byte read into the line break before the next delimiter: GMime takes that break to be
// CR LF whenever the delimiter line ends in CR LF, so "text\n--b\r\n" loses the last byte of
// the text. The byte is the part's.
bool lineBreakMisread(const char* d, size_t size, size_t windowEnd, size_t partEnd) {
    return windowEnd + 1 == partEnd && partEnd < size && d[partEnd] == '\n';
}

}  // namespace

bool computeLayout(EntityImpl* e, size_t begin, size_t end, int depth) {
    if (!e->_buf || end > e->_buf->size || begin > end) return false;
    const char* d = e->_buf->data;
    e->_hasSpan = true;
    e->_spanBegin = begin;
    e->_spanEnd = end;
    e->_headLead = Piece::source(begin, begin);

    size_t cur = begin;
    HeaderFieldImpl* prev = nullptr;
    for (auto& f : e->_fields) {
        if (f->_offset < 0) return false;
        size_t off = static_cast<size_t>(f->_offset);
        if (off < cur || off >= end) return false;
        if (prev)
            prev->_tail.assign(d + cur, off - cur);
        else
            e->_headLead = Piece::source(begin, off);
        const std::string& name = f->name();
        const std::string& raw = f->raw();
        if (end - off < name.size() || memcmp(d + off, name.data(), name.size()) != 0) return false;
        size_t p = off + name.size();
        while (p < end && (d[p] == ' ' || d[p] == '\t')) ++p;
        if (p >= end || d[p] != ':') return false;
        ++p;
        size_t vlen = raw.size() - name.size() - 1;
        // A part that is all header ends where the delimiter line's break begins: its last
        // field's own line break is that break, which the delimiter takes.
        const size_t brk = endingBreak(raw);
        if (end - p < vlen && end - p + brk == vlen && end + brk <= e->_buf->size &&
            memcmp(d + end, raw.data() + raw.size() - brk, brk) == 0)
            vlen -= brk;
        if (end - p < vlen || memcmp(d + p, raw.data() + name.size() + 1, vlen) != 0) return false;
        size_t fieldEnd = p + vlen;
        if (fieldEnd - off != raw.size()) f->resetRaw(std::string(d + off, fieldEnd - off));
        cur = fieldEnd;
        prev = f.get();
    }
    const size_t lastEnd = cur;

    if (e->_opaque) {
        size_t bodyStart = blankLineEnd(d, lastEnd, end);
        if (bodyStart == std::string::npos) bodyStart = end;
        e->_headTail = Piece::source(lastEnd, bodyStart);
        e->_content = Piece::source(bodyStart, end);
        return true;
    }
    if (e->_multipart) {
        if (e->_boundary.empty()) return false;
        bool closed = false;
        std::vector<Delim> ds = scanDelimiters(d, lastEnd, end, e->_boundary, closed);
        size_t opens = closed ? ds.size() - 1 : ds.size();
        e->_hasCloseDelimiter = closed;
        // The region of each part: after its delimiter line up to the line break before the next.
        std::vector<std::pair<size_t, size_t>> regions;
        for (size_t i = 0; i < opens; ++i) {
            size_t cb = ds[i].lineEnd;
            size_t ce = (i + 1 < ds.size()) ? breakBefore(d, ds[i + 1], cb) : end;
            regions.emplace_back(cb, ce);
        }
        // GMime drops a part that has no bytes at all (two delimiter lines in a row).
        if (regions.size() != e->_children.size()) {
            std::vector<std::pair<size_t, size_t>> kept;
            for (const auto& r : regions)
                if (r.first != r.second) kept.push_back(r);
            regions.swap(kept);
        }
        if (regions.size() != e->_children.size()) return false;
        size_t firstLine = ds.empty() ? end : ds.front().lineStart;
        size_t x = blankLineEnd(d, lastEnd, firstLine);
        if (x == std::string::npos) x = lastEnd;
        e->_headTail = Piece::source(lastEnd, x);
        e->_delims.clear();
        size_t prevEnd = x;
        for (size_t i = 0; i < regions.size(); ++i) {
            e->_delims.push_back(Piece::source(prevEnd, regions[i].first));
            if (!computeLayout(e->_children[i], regions[i].first, regions[i].second, depth + 1)) return false;
            prevEnd = regions[i].second;
        }
        e->_closing = Piece::source(prevEnd, end);
        return true;
    }
    if (e->_kind == 3 || !e->_children.empty()) {
        size_t bodyStart = blankLineEnd(d, lastEnd, end);
        if (bodyStart == std::string::npos) bodyStart = end;
        e->_headTail = Piece::source(lastEnd, bodyStart);
        if (e->_children.empty()) {
            e->_hasContent = true;
            e->_content = Piece::source(bodyStart, end);
            return true;
        }
        return computeLayout(e->_children.front(), bodyStart, end, depth + 1);
    }
    // A leaf: GMime's content window must end where the part ends.
    if (e->_content.kind == Piece::Source) {
        if (e->_content.begin < lastEnd || e->_content.begin > end) return false;
        if (e->_content.end != end && !lineBreakMisread(d, e->_buf->size, e->_content.end, end)) return false;
        // The part is what precedes the line break before the next delimiter, as RFC 2046 has
        // it: read and written whole, whatever GMime made of the break.
        e->_content.end = end;
        e->_headTail = Piece::source(lastEnd, e->_content.begin);
        return true;
    }
    // Content GMime did not window (none at all): the body is what follows the blank line.
    size_t bodyStart = blankLineEnd(d, lastEnd, end);
    if (bodyStart == std::string::npos) bodyStart = end;
    e->_headTail = Piece::source(lastEnd, bodyStart);
    e->_hasContent = true;
    e->_content = Piece::source(bodyStart, end);
    return true;
}

void clearLayout(EntityImpl* e) {
    e->_hasSpan = false;
    e->_headLead = Piece();
    e->_headTail = Piece();
    e->_delims.clear();
    e->_closing = Piece();
    for (auto& f : e->_fields) f->_tail.clear();
    for (EntityImpl* c : e->_children) clearLayout(c);
}

}  // namespace ovmsg
