// The limits scan: one pass over the lines of a message, before GMime sees it. It keeps the
// boundaries of the multiparts that are open (never more than the nesting limit) and the
// Content-Type of the header block being read (never more than the header block limit), so its
// memory does not grow with the number of parts, and it stops at the first limit broken.
//
// The part count follows GMime's reading, so that a limit means the same as the tree it guards:
// a header block ends at its first empty line; a part whose Content-Type is missing is
// text/plain (message/rfc822 inside multipart/digest); multipart/* with a boundary has children,
// without one it is a leaf; message/rfc822, message/news and message/global hold one enclosed
// message; a line is a delimiter of an open multipart when it is "--boundary" (or
// "--boundary--", the close) followed by nothing but blanks, the innermost multipart tried first.
#include "MimeLimits.h"

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

struct Frame {
    std::string delimiter;  // "--" + boundary
    size_t level;           // containers enclosing the children, this multipart included
    bool digest;            // multipart/digest: a child without Content-Type is an enclosed message
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsNoCase(const char* a, size_t n, const char* b) {
    if (std::strlen(b) != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

// `line` (without its line break) is `delimiter` followed by blanks only.
bool isDelimiter(const char* line, size_t length, const std::string& delimiter, bool close) {
    size_t n = delimiter.size();
    if (length < n + (close ? 2 : 0) || std::memcmp(line, delimiter.data(), n) != 0) return false;
    if (close && (line[n] != '-' || line[n + 1] != '-')) return false;
    for (size_t i = n + (close ? 2 : 0); i < length; ++i)
        if (!isBlank(line[i])) return false;
    return true;
}

// What a Content-Type value says about the part's children.
struct TypeFacts {
    bool present = false;
    bool multipart = false;
    bool digest = false;
    bool message = false;  // holds an enclosed message
    std::string boundary;  // empty: none
};

// The media type and the boundary parameter of an unfolded Content-Type value. Comments and
// RFC 2231 continuations of the boundary are rare enough in real mail to be read as GMime
// falls back on them: a type it cannot read is text/plain, a part without boundary a leaf.
TypeFacts readContentType(const std::string& value) {
    TypeFacts facts;
    size_t i = 0, n = value.size();
    auto skipBlanks = [&] {
        while (i < n && isBlank(value[i])) ++i;
    };
    auto token = [&](const char* stops) {
        size_t b = i;
        // memchr, not strchr: a NUL in the value is an ordinary byte, not one of the stops.
        while (i < n && !isBlank(value[i]) && std::memchr(stops, value[i], std::strlen(stops)) == nullptr) ++i;
        return value.substr(b, i - b);
    };
    skipBlanks();
    std::string type = token("/;");
    skipBlanks();
    if (i >= n || value[i] != '/') return facts;
    ++i;
    skipBlanks();
    std::string subtype = token(";");
    if (type.empty() || subtype.empty()) return facts;
    facts.present = true;
    facts.multipart = equalsNoCase(type.data(), type.size(), "multipart");
    facts.digest = facts.multipart && equalsNoCase(subtype.data(), subtype.size(), "digest");
    facts.message = equalsNoCase(type.data(), type.size(), "message") &&
                    (equalsNoCase(subtype.data(), subtype.size(), "rfc822") ||
                     equalsNoCase(subtype.data(), subtype.size(), "news") ||
                     equalsNoCase(subtype.data(), subtype.size(), "global"));
    if (!facts.multipart) return facts;
    while (i < n) {
        skipBlanks();
        if (i < n && value[i] == ';') {
            ++i;
            continue;
        }
        std::string name = token("=;");
        skipBlanks();
        if (i >= n || value[i] != '=') continue;
        ++i;
        skipBlanks();
        std::string v;
        if (i < n && value[i] == '"') {
            for (++i; i < n && value[i] != '"'; ++i) {
                if (value[i] == '\\' && i + 1 < n) ++i;
                v.push_back(value[i]);
            }
            if (i < n) ++i;
        } else {
            v = token(";");
        }
        if (equalsNoCase(name.data(), name.size(), "boundary") && facts.boundary.empty()) facts.boundary = v;
    }
    return facts;
}

bool namedOneOf(const char* line, size_t length, std::initializer_list<const char*> names) {
    const void* colon = std::memchr(line, ':', length);
    if (colon == nullptr) return false;
    size_t n = static_cast<size_t>(static_cast<const char*>(colon) - line);
    for (const char* name : names)
        if (equalsNoCase(line, n, name)) return true;
    return false;
}

class Scanner {
public:
    Scanner(const char* data, size_t length, const OvMsgMimeLimits& limits)
        : _data(data), _length(length), _limits(limits) {}

    OvMsgMimeShape run() {
        size_t level = 0;  // containers around the entity whose header block comes next
        bool digestChild = false;
        if (!beginEntity()) return _shape;
        for (;;) {
            TypeFacts type;
            if (readHeaderBlock(type, _shape.parts == 1) != Block::Read) return _shape;
            if (!type.present && digestChild) type.message = true;
            if (type.multipart && !type.boundary.empty()) {
                if (!deeper(level + 1)) return _shape;
                _frames.push_back({"--" + type.boundary, level + 1, type.digest});
            } else if (type.message && !delimiterFollows()) {
                // The enclosed message's header block follows at once (inside a multipart, a
                // delimiter right away means an empty part, with no message in it).
                ++level;
                digestChild = false;
                if (!deeper(level) || !beginEntity()) return _shape;
                continue;
            }
            // A body: read lines until a delimiter of an open multipart starts the next part.
            size_t frame = 0;
            if (!nextPart(frame)) return _shape;
            level = _frames[frame].level;
            digestChild = _frames[frame].digest;
            if (!beginEntity()) return _shape;
        }
    }

private:
    enum class Block { Read, Broken };

    // The next line: [begin, begin + length) without its "\n", `_pos` moved past it.
    bool nextLine(const char*& begin, size_t& length) {
        if (_pos >= _length) return false;
        begin = _data + _pos;
        const void* nl = std::memchr(begin, '\n', _length - _pos);
        size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - _data) : _length;
        length = end - _pos;
        _pos = nl ? end + 1 : _length;
        return true;
    }

    bool beginEntity() {
        if (++_shape.parts > _limits.parts) {
            _shape.broken = OvMsgLimit::Parts;
            return false;
        }
        return true;
    }

    bool deeper(size_t level) {
        if (level > _shape.nesting) _shape.nesting = level;
        if (level > _limits.nesting) {
            _shape.broken = OvMsgLimit::Nesting;
            return false;
        }
        return true;
    }

    // The delimiter of an open multipart (of any kind) on the next line.
    bool delimiterFollows() {
        if (_frames.empty()) return false;
        size_t at = _pos;
        const char* line = nullptr;
        size_t length = 0;
        bool found = nextLine(line, length) && delimiterOf(line, length) != Delimiter::None;
        _pos = at;
        return found;
    }

    // Reads a header block up to and including its empty line (or the end of the bytes) and
    // notes its last Content-Type field, the one GMime goes by. Below the message's own header,
    // a block that has a field ends, as GMime reads broken mail, at a delimiter of an open
    // multipart: that line is not read with the block.
    Block readHeaderBlock(TypeFacts& type, bool root) {
        size_t block = 0, field = 0;
        std::string contentType;
        bool inContentType = false, seenContentType = false, anyField = false;
        const char* line = nullptr;
        size_t length = 0;
        while (nextLine(line, length)) {
            size_t withBreak = _pos - static_cast<size_t>(line - _data);
            size_t text = length > 0 && line[length - 1] == '\r' ? length - 1 : length;
            if (text == 0) break;
            bool continuation = anyField && (line[0] == ' ' || line[0] == '\t');
            if (!continuation) {
                if (!root && anyField && delimiterOf(line, length) != Delimiter::None) {
                    _pos = static_cast<size_t>(line - _data);
                    break;
                }
                anyField = true;
                field = 0;
                inContentType = namedOneOf(line, text, {"Content-Type"});
                if (inContentType) {
                    seenContentType = true;
                    const char* colon = static_cast<const char*>(std::memchr(line, ':', text));
                    contentType.assign(colon + 1, line + text);
                }
            } else if (inContentType) {
                contentType.append(line, text);  // unfolded: the line break goes, the blank stays
            }
            field += withBreak;
            block += withBreak;
            if (!withinHeaderLimits(field, block)) return Block::Broken;
        }
        if (seenContentType) type = readContentType(contentType);
        return Block::Read;
    }

    bool withinHeaderLimits(size_t field, size_t block) {
        if (field > _shape.largestField) _shape.largestField = field;
        if (block > _shape.largestBlock) _shape.largestBlock = block;
        if (field > _limits.headerField) {
            _shape.broken = OvMsgLimit::HeaderField;
            return false;
        }
        if (block > _limits.headerBlock) {
            _shape.broken = OvMsgLimit::HeaderBlock;
            return false;
        }
        return true;
    }

    enum class Delimiter { None, Next, Close };

    // Which open multipart's delimiter the line is, innermost first; `frame` says whose.
    Delimiter delimiterOf(const char* line, size_t length, size_t* frame = nullptr) const {
        if (length < 2 || line[0] != '-' || line[1] != '-') return Delimiter::None;
        for (size_t i = _frames.size(); i-- > 0;) {
            if (frame != nullptr) *frame = i;
            if (isDelimiter(line, length, _frames[i].delimiter, true)) return Delimiter::Close;
            if (isDelimiter(line, length, _frames[i].delimiter, false)) return Delimiter::Next;
        }
        return Delimiter::None;
    }

    // Skips body lines up to the delimiter that starts the next part of an open multipart;
    // close delimiters on the way end their multipart (and the ones inside it). False at the end
    // of the bytes. `frame` is the multipart whose next part starts.
    bool nextPart(size_t& frame) {
        const char* line = nullptr;
        size_t length = 0;
        while (!_frames.empty() && nextLine(line, length)) {
            size_t i = 0;
            switch (delimiterOf(line, length, &i)) {
                case Delimiter::None: break;
                case Delimiter::Close: _frames.resize(i); break;
                case Delimiter::Next:
                    // A delimiter with nothing after it starts no part.
                    if (_pos >= _length) return false;
                    _frames.resize(i + 1);
                    frame = i;
                    return true;
            }
        }
        // No multipart is open: the rest is one body, with nothing more to count.
        return false;
    }

    const char* _data;
    size_t _length;
    const OvMsgMimeLimits& _limits;
    size_t _pos = 0;
    std::vector<Frame> _frames;
    OvMsgMimeShape _shape;
};

}  // namespace

OvMsgMimeShape OvMsg_CheckMimeLimits(const char* data, size_t length, const OvMsgMimeLimits& limits) {
    if (data == nullptr) length = 0;
    return Scanner(data, length, limits).run();
}
