/*
 * Turns envelope sender and recipient text into mailboxes for a session. envelopeEntries splits a
 * semicolon-separated list into its non-blank entries. envelopeMailbox reduces each entry to the
 * trimmed text between its last '<' and the next '>', or to the whole trimmed entry when there is
 * no such pair. SessionInfoImpl's setSender and setRecipients store the results. Text holding CR,
 * LF or NUL is refused before anything is stored.
 */
#include "Session.h"

#include <cstring>

namespace ovmsg {

namespace {

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

// The explicit length of 3 keeps the NUL in the search set; a plain literal would end at it.
bool hasControl(const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

}  // namespace

std::string envelopeMailbox(const std::string& entry) {
    if (hasControl(entry)) return std::string();
    std::string t = trim(entry);
    // rfind takes the last '<', so "a <b> <c>" yields "c".
    size_t lt = t.rfind('<');
    if (lt != std::string::npos) {
        size_t gt = t.find('>', lt);
        if (gt != std::string::npos) return trim(t.substr(lt + 1, gt - lt - 1));
    }
    return t;
}

std::vector<std::string> envelopeEntries(const std::string& list) {
    std::vector<std::string> entries;
    size_t start = 0;
    for (;;) {
        const size_t end = list.find(';', start);
        std::string entry = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Entries of only blanks or tabs are skipped: "a;;b" gives two entries.
        if (entry.find_first_not_of(" \t") != std::string::npos) entries.push_back(std::move(entry));
        if (end == std::string::npos) return entries;
        start = end + 1;
    }
}

int SessionInfoImpl::setSender(const char* text) {
    if (!text) return OVMSG_ERR_INVALID_ARGUMENT;
    std::string t(text);
    if (hasControl(t)) return OVMSG_ERR_HEADER_INJECTION;
    t = trim(t);
    MailAddressImpl a;
    size_t lt = t.rfind('<');
    size_t gt = lt == std::string::npos ? std::string::npos : t.find('>', lt);
    if (lt != std::string::npos && gt != std::string::npos) {
        a._address = trim(t.substr(lt + 1, gt - lt - 1));
        std::string name = trim(t.substr(0, lt));
        // A quoted display name loses its quotes, and a backslash keeps the character after it:
        // "x\"y" in quotes gives x"y. A backslash just before the closing quote stays as it is.
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
            std::string un;
            for (size_t i = 1; i + 1 < name.size(); ++i) {
                if (name[i] == '\\' && i + 2 < name.size()) ++i;
                un.push_back(name[i]);
            }
            name = un;
        }
        a._display = name;
    } else {
        a._address = t;
    }
    _sender = a;
    _hasSender = true;
    return OVMSG_OK;
}

bool SessionInfoImpl::setRecipients(const std::vector<std::string>& entries, bool append) {
    std::vector<std::string> boxes;
    boxes.reserve(entries.size());
    for (const std::string& e : entries) {
        std::string box = envelopeMailbox(e);
        // One entry with no mailbox fails the whole call. _rcpts is changed only after every entry
        // has passed, so a failed call leaves it as it was.
        if (box.empty()) return false;
        boxes.push_back(std::move(box));
    }
    if (!append) _rcpts.clear();
    _rcpts.insert(_rcpts.end(), boxes.begin(), boxes.end());
    return true;
}

}  // namespace ovmsg
