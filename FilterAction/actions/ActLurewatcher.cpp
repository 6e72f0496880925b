// Suspicious-part feedback: each MIME entity that the scanner's heuristic trap marked is mailed,
// as the one child of a new message, to the feedback mailbox, under a subject that names the
// scan engine and pattern versions. The scanned message is only read: the message library
// copies the entity into the feedback message, so the scanned message and its delivery are the
// same whether a feedback succeeds or fails.
//
// The scanner names entities by handle (the entity object's address, at pointer width). A handle
// is only used once the message library has confirmed that it is one of this message's entities;
// any other is passed over without a word. One entity's failed feedback is logged with its
// handle and id; the others are still sent, and the action then fails.
#include "ActLurewatcher.h"

#include <memory>
#include <vector>

#include "ActionGuard.h"
#include "ActionUtils.h"
#include "MarkedEntityList.h"
#include "NotifyFormat.h"
#include "OvMsg.h"
#include "msgu.h"

namespace {

const ScanToken kTokenMarkedForFeedback = 2;

// The envelope sender: the name "KOLM" over the null reverse path. A bare "KOLM" is no mailbox
// that SMTP (or the host's adapter) accepts, and mail the gateway makes itself must not draw
// bounces back into it.
const char kFeedbackSender[] = "KOLM <>";

// The Date text as notifications write it.
constexpr int kDateLength = 259;

struct MessageDeleter {
    void operator()(OvMsgMailMessage* m) const { OvMsg_DeleteMailMessage(m); }
};

}  // namespace

ActLurewatcher::~ActLurewatcher() = default;

bool ActLurewatcher::construct(const char*, unsigned) { return true; }

std::string ActLurewatcher::serialize() { return std::string(); }

bool ActLurewatcher::takeAction(OvMsgMailMessage* msg, const OvMsgMailMessage* original, bool& msgConsumed,
                                KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& adapter,
                                const NamedObjMgrForScanner& namedObjects) {
    return guardTakeAction(getType(), [&]() -> bool {
        (void)original; (void)msgConsumed; (void)namedObjects;
        std::vector<MarkedEntity> marked;
        if (!parseMarkedEntityList(tokens.GetToken(kTokenMarkedForFeedback), marked)) {
            ActionUtils::L2("No marked MIME Entities for lurewatcher.");
            return true;
        }
        if (feedbackAddress().empty()) {
            ActionUtils::L3("No feedback address is set: %u marked MIME Entities not sent to lurewatcher.",
                            static_cast<unsigned>(marked.size()));
            return true;
        }
        bool result = true;
        for (const MarkedEntity& m : marked) {
            if (!msgu::existEntity(msg, m.entity)) continue;
            if (!_do_SampleDrop_Feedback(m.entity, adapter)) {
                ActionUtils::L2("Failed to lurewatcher the MIME Entity (0x%0*llX, id=%u).", kEntityHandleDigits,
                                entityHandleValue(m.entity), m.id);
                result = false;
            }
        }
        return result;
    });
}

// One feedback message, made, sent and released here: the adapter does not keep it.
bool ActLurewatcher::_do_SampleDrop_Feedback(OvMsgEntity* entity, OvGwAdapter& adapter) {
    std::unique_ptr<OvMsgMailMessage, MessageDeleter> message(OvMsg_CreateMailMessage(0));
    if (!message) {
        ActionUtils::L1("Failed to create Message object instance.");
        return false;
    }
    OvMsgEntity* root = message->rootEntity();
    if (root == nullptr) {
        ActionUtils::L1("Cannot retrieve root Entity from the composing notification message.");
        return false;
    }
    const std::string& destination = feedbackAddress();
    if (!msgu::setRcpt(message.get(), destination.c_str(), false)) {
        ActionUtils::L1("Failed to set recipient address(es) into notification message, length %u byte(s)",
                        static_cast<unsigned>(destination.size()));
        return false;
    }
    OvMsgMailSessionInfo* session = message->sessionInfo();
    if (session == nullptr) {
        ActionUtils::L1("Invalid session information.");
        return false;
    }
    session->setSender(kFeedbackSender);
    msgu::setHeader(root, "Subject", feedbackSubject().c_str(), nullptr);
    msgu::setHeader(root, "Content-Transfer-Encoding", "7bit", nullptr);
    msgu::setHeader(root, "TO", destination.c_str(), nullptr);
    // What every mail needs besides: its author, its date and its own id. A feedback made
    // before init chose a From (a host that skipped it) goes from postmaster at this host.
    const std::string from = feedbackFrom().empty() ? "postmaster@localhost" : feedbackFrom();
    msgu::setHeader(root, "From", from.c_str(), nullptr);
    char date[kDateLength + 1] = {0};
    formatNotifyDate(date, kDateLength);
    msgu::setHeader(root, "Date", date, nullptr);
    const std::string domain = messageIdDomain().empty() ? "localhost" : messageIdDomain();
    const char* queueId = message->queueId();
    const std::string messageId = "<" + std::string(queueId ? queueId : "feedback") + "@" + domain + ">";
    msgu::setHeader(root, "Message-ID", messageId.c_str(), nullptr);
    int rc = root->insertChildEntity(entity, -1);
    if (rc != OVMSG_OK) {
        ActionUtils::L1("Insert child entity failed:%d", rc);
        return false;
    }
    // A sample the adapter did not take is a feedback that did not happen: it is reported, not
    // counted as sent.
    unsigned error = 0;
    int sent = adapter.sendDirect(&error, message.get());
    if (sent != 0 || error != 0) {
        ActionUtils::L1("Failed to send the lurewatcher feedback message. err=0x%08X(%u)", error, error);
        return false;
    }
    return true;
}
