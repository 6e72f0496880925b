// Collection and differences of a milter message. The differences are computed from the
// collected form and the final text alone, so a failure here leaves nothing half applied: the
// caller applies the edits only once they are all known.
#include "MilterMessage.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

namespace gw {
namespace milter {
namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Unfolded, blanks collapsed, trimmed: what the reader of the field sees.
std::string normalised(const std::string& value) {
    std::string out;
    bool blank = false;
    for (char c : value) {
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t') {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out.push_back(' ');
        blank = false;
        out.push_back(c);
    }
    return out;
}

// Protocol form of a field value: folds as "\n" followed by the blank that was there.
std::string protocolValue(const std::string& raw) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
        out.push_back(raw[i]);
    }
    size_t start = out.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : out.substr(start);
}

// Line ends of the header value as CRLF, for the text handed to the rules.
std::string crlfValue(const std::string& value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c == '\r') {
            if (i + 1 < value.size() && value[i + 1] == '\n') ++i;
            out += "\r\n";
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

std::string stripAngles(const std::string& address) {
    size_t open = address.find('<');
    size_t close = address.rfind('>');
    if (open != std::string::npos && close != std::string::npos && close > open) {
        return address.substr(open + 1, close - open - 1);
    }
    return address;
}

void CollectedMessage::begin(const std::string& sender) {
    _size = 0;
    _oversize = false;
    _sender = stripAngles(sender);
    _recipients.clear();
    _rawRecipients.clear();
    _headers.clear();
    _body.clear();
}

void CollectedMessage::release() {
    std::vector<HeaderField>().swap(_headers);
    std::string().swap(_body);
}

void CollectedMessage::addRecipient(const std::string& recipient) {
    _rawRecipients.push_back(recipient);
    _recipients.push_back(stripAngles(recipient));
}

bool CollectedMessage::grow(size_t n) {
    if (_oversize) return false;
    if (n > _limit || _size > _limit - n) {
        // Past the limit nothing more is kept: the message goes on unchanged.
        _oversize = true;
        _headers.clear();
        _headers.shrink_to_fit();
        std::string().swap(_body);
        return false;
    }
    _size += n;
    return true;
}

bool CollectedMessage::addHeader(const std::string& name, const std::string& value) {
    if (!grow(name.size() + value.size() + 4)) return false;
    _headers.push_back({name, value});
    return true;
}

bool CollectedMessage::addBody(const char* data, size_t length) {
    if (!grow(length)) return false;
    _body.append(data, length);
    return true;
}

std::string CollectedMessage::bytes() const {
    std::string out;
    out.reserve(_size + 2);
    for (const auto& h : _headers) {
        out += h.name;
        out += ": ";
        out += crlfValue(h.value);
        out += "\r\n";
    }
    out += "\r\n";
    out += _body;
    return out;
}

void splitMessage(const std::string& bytes, std::vector<HeaderField>& headers, std::string& body) {
    headers.clear();
    body.clear();
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t eol = bytes.find('\n', pos);
        size_t next = eol == std::string::npos ? bytes.size() : eol + 1;
        std::string line = bytes.substr(pos, (eol == std::string::npos ? bytes.size() : eol) - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
            pos = next;
            break;
        }
        if ((line[0] == ' ' || line[0] == '\t') && !headers.empty()) {
            headers.back().value += "\n" + line;
        } else {
            size_t colon = line.find(':');
            if (colon == std::string::npos) break;  // not a header line: the body starts here
            headers.push_back({line.substr(0, colon), protocolValue(line.substr(colon + 1))});
        }
        pos = next;
    }
    body = bytes.substr(std::min(pos, bytes.size()));
}

MessageEdits diffMessage(const CollectedMessage& before, const std::string& finalBytes,
                         const std::vector<std::string>& finalRecipients) {
    MessageEdits edits;
    std::vector<HeaderField> after;
    std::string body;
    splitMessage(finalBytes, after, body);

    std::map<std::string, std::vector<const HeaderField*>> old, now;
    for (const auto& h : before.headers()) old[lower(h.name)].push_back(&h);
    for (const auto& h : after) now[lower(h.name)].push_back(&h);

    std::vector<HeaderEdit> removals;
    std::map<std::string, size_t> seen;  // fields of each name met so far in the final header
    size_t insertAt = 0;
    bool atTop = true;  // no field the MTA already has came before this one
    for (const auto& h : after) {
        std::string key = lower(h.name);
        size_t index = seen[key]++;
        const auto& was = old[key];
        if (index < was.size()) {
            atTop = false;
            if (normalised(was[index]->value) != normalised(h.value)) {
                edits.headers.push_back({HeaderEdit::Change, h.name, static_cast<int>(index + 1), h.value});
            }
        } else if (atTop) {
            edits.headers.push_back({HeaderEdit::Insert, h.name, static_cast<int>(insertAt++), h.value});
        } else {
            edits.headers.push_back({HeaderEdit::Append, h.name, 0, h.value});
        }
    }
    for (const auto& entry : old) {
        size_t kept = now.count(entry.first) ? now[entry.first].size() : 0;
        for (size_t i = entry.second.size(); i > kept; --i) {
            removals.push_back({HeaderEdit::Remove, entry.second[i - 1]->name, static_cast<int>(i), std::string()});
        }
    }
    // Changes first, then removals, then additions: indexes of a name stay those the MTA counts.
    std::stable_partition(edits.headers.begin(), edits.headers.end(),
                          [](const HeaderEdit& e) { return e.kind == HeaderEdit::Change; });
    auto firstAddition = std::find_if(edits.headers.begin(), edits.headers.end(),
                                      [](const HeaderEdit& e) { return e.kind != HeaderEdit::Change; });
    edits.headers.insert(firstAddition, removals.begin(), removals.end());

    if (body != before.body()) {
        edits.replaceBody = true;
        edits.body = std::move(body);
    }

    std::set<std::string> had, has;
    for (const auto& r : before.recipients()) had.insert(lower(r));
    for (const auto& r : finalRecipients) {
        if (!had.count(lower(r)) && has.insert(lower(r)).second) edits.addRecipients.push_back(r);
        has.insert(lower(r));
    }
    for (size_t i = 0; i < before.recipients().size(); ++i) {
        if (!has.count(lower(before.recipients()[i]))) edits.removeRecipients.push_back(before.rawRecipients()[i]);
    }
    return edits;
}

}  // namespace milter
}  // namespace gw
