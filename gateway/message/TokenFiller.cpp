/*
 * Fills a token map with what the host knows of a message before any action runs. fillHostTokens
 * sets the rule, protocol, size and host tokens first, then the mail id, envelope and header
 * recipients when the message supplies them. headerRecipients merges the To and Cc mailboxes for
 * the header-recipient token.
 */
#include "TokenFiller.h"

#include <unistd.h>

#include "AddressList.h"
#include "OvMsg.h"
#include "TokenIds.h"
#include "msgu.h"

namespace gw {

mailaddr::AddressList headerRecipients(OvMsgEntity* root) {
    mailaddr::AddressList list = mailaddr::fieldAddresses(root, "To");
    mailaddr::AddressList cc = mailaddr::fieldAddresses(root, "Cc");
    list.mailboxes.insert(list.mailboxes.end(), cc.mailboxes.begin(), cc.mailboxes.end());
    // Only the first unreadable text is kept: Cc's counts only when To had none.
    if (list.unreadable.empty()) list.unreadable = cc.unreadable;
    return list;
}

void fillHostTokens(OvMsgMailMessage* msg, unsigned ruleId, size_t messageSize, KOLM::TokenMap<ScanToken>& tokens) {
    tokens.AddReplaceToken(kTokenRuleId, std::to_string(ruleId).c_str());
    // This default name, "Rule 7" for id 7, stands until a later step replaces token 33.
    tokens.AddReplaceToken(kTokenRuleName, ("Rule " + std::to_string(ruleId)).c_str());
    tokens.AddReplaceToken(kTokenProtocol, "SMTP");
    tokens.AddReplaceToken(kTokenMessageSize, std::to_string(messageSize).c_str());
    char host[256] = {0};
    // Reading one byte less than the buffer keeps a terminating zero even if the name is cut
    // short. When the call fails, the token is not set.
    if (gethostname(host, sizeof host - 1) == 0) tokens.AddReplaceToken(kTokenHostName, host);
    // With no message, only the rule, protocol, size and host tokens are set.
    if (msg == nullptr) return;

    if (msg->queueId() != nullptr) tokens.AddReplaceToken(kTokenMailId, msg->queueId());
    if (OvMsgMailSessionInfo* session = msg->sessionInfo()) {
        OvMsgMailAddress* sender = session->senderAddress();
        if (sender != nullptr && sender->address() != nullptr) tokens.AddReplaceToken(kTokenSender, sender->address());
        std::string rcpts;
        for (const auto& r : session->recipients()) {
            // Recipients are joined by ';', e.g. "a@x;b@y". With none, the token is set to an
            // empty string.
            if (!rcpts.empty()) rcpts.push_back(';');
            rcpts += r;
        }
        tokens.AddReplaceToken(kTokenRecipients, rcpts.c_str());
    }
    if (OvMsgEntity* root = msg->rootEntity()) {
        tokens.AddReplaceToken(kTokenHeaderRecipients, headerRecipients(root).joined(';').c_str());
    }
}

}  // namespace gw
