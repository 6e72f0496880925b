/*
 * Fills the scan tokens the host can supply before actions run. They come from the rule id, the
 * message size and the host name and, when a message is given, from its queue id, its envelope and
 * its To and Cc header fields. headerAddresses turns one address-list header value into ';'-joined
 * addresses, and fillHostTokens calls it for each To and Cc field it finds.
 */
#include "TokenFiller.h"

#include <unistd.h>

#include "OvMsg.h"
#include "msgu.h"

namespace gw {

std::string headerAddresses(const std::string& value) {
    std::string out;
    // Blanks and double quotes are trimmed from both ends, and an item without '@' is dropped;
    // e.g. ' "b@y" ' becomes b@y.
    auto add = [&out](std::string a) {
        size_t b = a.find_first_not_of(" \t\r\n\"");
        size_t e = a.find_last_not_of(" \t\r\n\"");
        if (b == std::string::npos) return;
        a = a.substr(b, e - b + 1);
        if (a.find('@') == std::string::npos) return;
        if (!out.empty()) out.push_back(';');
        out += a;
    };
    // Split at commas outside quotes and angle brackets; take the <addr-spec> when there is one.
    bool quoted = false;
    int angle = 0;
    std::string item;
    // The loop runs one past the end with a made-up ',' so the last item is flushed like the
    // others; e.g. 'A <a@x>, b@y' gives a@x;b@y.
    for (size_t i = 0; i <= value.size(); ++i) {
        char c = i < value.size() ? value[i] : ',';
        // A quote preceded by a backslash is escaped and does not toggle quoting.
        if (c == '"' && (i == 0 || value[i - 1] != '\\')) quoted = !quoted;
        if (!quoted && c == '<') ++angle;
        if (!quoted && c == '>' && angle > 0) --angle;
        if (c == ',' && !quoted && angle == 0) {
            size_t lt = item.rfind('<');
            size_t gt = item.rfind('>');
            // The last '<' and the last '>' frame the addr-spec only when '>' comes after '<';
            // otherwise the whole item is used.
            if (lt != std::string::npos && gt != std::string::npos && gt > lt) {
                add(item.substr(lt + 1, gt - lt - 1));
            } else {
                add(item);
            }
            item.clear();
        } else {
            item.push_back(c);
        }
    }
    return out;
}

void fillHostTokens(OvMsgMailMessage* msg, unsigned ruleId, size_t messageSize, KOLM::TokenMap<ScanToken>& tokens) {
    tokens.AddReplaceToken(4, std::to_string(ruleId).c_str());
    tokens.AddReplaceToken(33, ("Rule " + std::to_string(ruleId)).c_str());
    tokens.AddReplaceToken(32, "SMTP");
    tokens.AddReplaceToken(49, std::to_string(messageSize).c_str());
    char host[256] = {0};
    // The buffer is zeroed and one byte is held back, so the name stays terminated even when
    // gethostname truncates it.
    if (gethostname(host, sizeof host - 1) == 0) tokens.AddReplaceToken(48, host);
    // Without a message only the rule, protocol, size and host tokens are set.
    if (msg == nullptr) return;

    if (msg->queueId() != nullptr) tokens.AddReplaceToken(30, msg->queueId());
    if (OvMsgMailSessionInfo* session = msg->sessionInfo()) {
        OvMsgMailAddress* sender = session->senderAddress();
        if (sender != nullptr && sender->address() != nullptr) tokens.AddReplaceToken(23, sender->address());
        std::string rcpts;
        for (const auto& r : session->recipients()) {
            if (!rcpts.empty()) rcpts.push_back(';');
            rcpts += r;
        }
        tokens.AddReplaceToken(24, rcpts.c_str());
    }
    if (OvMsgEntity* root = msg->rootEntity()) {
        std::string list;
        for (const char* name : {"To", "Cc"}) {
            for (int i = 1;; ++i) {  // the n-th field of a name counts from 1
                OvMsgHeaderField* field = root->findHeader(name, i);
                if (field == nullptr) break;
                const char* v = field->value(nullptr);
                std::string addrs = v ? headerAddresses(v) : std::string();
                // A field with no usable address is skipped, and the search goes on to the next
                // field of that name.
                if (addrs.empty()) continue;
                if (!list.empty()) list.push_back(';');
                list += addrs;
            }
        }
        // Token 25 is set whenever there is a root entity, even to an empty list.
        tokens.AddReplaceToken(25, list.c_str());
    }
}

}  // namespace gw
