// Composition of one notification from its record and the scanned message: tokens substituted
// into subject, trap text and body; the body converted to the gateway's destination charset (or
// left in UTF-8 and labelled so when it cannot be); the envelope from the record's recipients,
// the scanned message's sender and recipients; and, when asked, the scanned message enclosed.
//
// The scanned message is only read. Values taken from it (addresses, its From header, token
// values) are made single-line before they reach a header of the notification, and are
// HTML-escaped where they fill the body, which goes out as text/html: the template's markup is
// the administrator's, a subject or file name from the mail is text. An address taken from the
// scanned message joins the envelope only when the host will accept it: one bad address would
// otherwise cost the whole notification. A composition that fails releases its message and
// sends nothing.
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <memory>
#include <string>
#include <vector>

#include "ActNotify.h"
#include "AddressList.h"
#include "ActionUtils.h"
#include "EnvelopeCheck.h"
#include "NotifyFormat.h"
#include "OvMsg.h"
#include "Session.h"
#include "msgu.h"
#include "Utf8Cut.h"
#include "uiNotifyArea.h"

namespace {

constexpr ScanToken kTokenSender = 23;
constexpr ScanToken kTokenRecipients = 24;
const char kHiddenRecipients[] = ";\"NotificationRecipients\"<NotificationRecipients>";
constexpr unsigned long kSubjectBuffer = 1024;
constexpr int kDateBuffer = 260;

bool sameCharset(const char* a, const char* b) { return a != nullptr && b != nullptr && strcasecmp(a, b) == 0; }

// Whether a ";"-separated list names anybody at all.
bool namesAnybody(const std::string& list) { return list.find_first_not_of("; \t") != std::string::npos; }

std::string tokenText(KOLM::TokenMap<ScanToken>& tokens, ScanToken token, bool& present) {
    const char* v = tokens.GetToken(token);
    present = v != nullptr;
    return v ? v : "";
}

// The scanned message's From header, as UTF-8, without adding one to a message that has none.
bool fromHeaderOf(OvMsgMailMessage* msg, std::string& out) {
    OvMsgEntity* root = msgu::getRootEntity(msg);
    if (root == nullptr) return false;
    OvMsgHeaderField* field = root->findHeader("From", 0);
    if (field == nullptr) return false;
    const char* charset = nullptr;
    const char* value = field->value(&charset);
    if (value == nullptr) return false;
    out = value;
    if (charset != nullptr && *charset && !sameCharset(charset, "utf-8")) {
        std::string utf8;
        int error = 0;
        if (msgu::conv(value, charset, "utf-8", utf8, error, true)) {
            out = utf8;
        } else if (!msgu::conv(value, "utf-8", "utf-8", utf8, error, false) &&
                   msgu::conv(value, "iso-8859-1", "utf-8", utf8, error, true)) {
            // A charset nobody knows: its bytes come undecoded. Latin-1 keeps every one of them
            // and hands on UTF-8, as the rest of the notification is.
            out = utf8;
        }
    }
    return true;
}

// Adds one address of the scanned message to the notification's envelope, read as the
// envelope setter reads an entry and checked by the rules the host's adapter applies to every
// recipient. False, with the reason, when it is not added.
bool addCheckedRecipient(OvMsgMailMessage* message, const std::string& entry, std::string& why) {
    const std::string mailbox = ovmsg::envelopeMailbox(entry);
    if (!mailaddr::checkEnvelopeRecipient(mailbox, why)) {
        why = mailaddr::checkEnvelope(std::string(), {mailbox});
        return false;
    }
    // The setter splits at ";": a quoted local part holding one would become two bad entries.
    if (mailbox.find(';') != std::string::npos) {
        why = "recipient holds ';'";
        return false;
    }
    if (!msgu::setRcpt(message, mailbox.c_str(), true)) {
        why = "refused by the envelope setter";
        return false;
    }
    return true;
}

}  // namespace

OvMsgHeaderField* ActNotify::_get_header(OvMsgEntity* entity, const char* name) {
    if (entity == nullptr) return nullptr;
    if (OvMsgHeaderField* field = entity->findHeader(name, 0)) return field;
    if (entity->addHeader(-1, name, "", nullptr) == 0) {
        ActionUtils::L2("Failed to set header '%s'.", name);
        return nullptr;
    }
    OvMsgHeaderField* field = entity->findHeader(name, 0);
    if (field == nullptr) ActionUtils::L2("Failed to get header '%s'.", name);
    return field;
}

bool ActNotify::_add_sender_into_header(OvMsgEntity* entity, OvMsgMailSessionInfo* session, const char* charset) {
    OvMsgHeaderField* field = _get_header(entity, "From");
    if (field == nullptr || session == nullptr) return false;
    OvMsgMailAddress* address = session->senderAddress();
    if (address == nullptr) return false;
    const char* mailbox = address->address();
    if (mailbox == nullptr) return false;
    unsigned length = 0;
    const char* display = address->displayName(&length);
    std::unique_ptr<const char, void (*)(const char*)> encoded(nullptr, OvMsg_FreeHeaderValue);
    if (display != nullptr && *display) {
        int error = 0;
        encoded.reset(msgu::genRfc2047(display, charset, error));
    }
    std::string shown = encoded ? encoded.get() : mailbox;
    std::string value;
    value.reserve(1024);
    value += "\"" + shown + "\" <" + mailbox + ">";
    return field->setValue(value.c_str(), nullptr) == 0;
}

ActNotify::Notification ActNotify::_compose(OvMsgMailMessage* msg,
                                                                          const OvMsgMailMessage* original,
                                                                          KOLM::TokenMap<ScanToken>& tokens,
                                                                          const uiNotifyArea* record,
                                                                          std::string& trapText) {
    using Message = Notification;
    const char* dst = ActionUtils::getDefaultDstCharset();

    std::string subject;
    ActionUtils::replaceTokens(tokens, record->subject, *msg, subject);
    if (subject.empty()) subject = record->subject;
    subject = singleHeaderLine(subject);
    trapText.clear();
    if (record->sendSnmp && !record->snmpText.empty()) ActionUtils::replaceTokens(tokens, record->snmpText, *msg, trapText);
    std::string body;
    ActionUtils::replaceTokens(tokens, record->body, *msg, body, appendHtmlEscaped);

    std::string converted;
    std::string bodyCharset = dst;
    int convError = 0;
    if (!msgu::conv(body.c_str(), "utf-8", dst, converted, convError, false)) {
        ActionUtils::L1("Cannot convert from charset 'utf-8' to '%s', error %u ('%s') with string: %.32s.", dst,
                        static_cast<unsigned>(convError), OVMSGERR::I2A(convError), utf8Prefix(body, 32).c_str());
        converted = body;
        bodyCharset = "utf-8";
    }

    Message message(OvMsg_CreateMailMessage(0));
    if (!message) {
        ActionUtils::L1("Failed to create Message object instance.");
        return nullptr;
    }
    OvMsgEntity* root = message->rootEntity();
    if (root == nullptr) {
        ActionUtils::L1("Cannot retrieve root Entity from the composing notification message.");
        return nullptr;
    }
    // A record meant only for the scanned message's sender or recipients names nobody here; its
    // envelope then starts empty instead of refusing the notification.
    if (namesAnybody(record->recipients) && !msgu::setRcpt(message.get(), record->recipients.c_str(), false)) {
        ActionUtils::L1("Failed to set recipient address(es) into notification message, length %u byte(s).",
                        static_cast<unsigned>(record->recipients.size()));
        return nullptr;
    }
    std::string toText = record->recipients;
    OvMsgMailSessionInfo* session = message->sessionInfo();
    if (session == nullptr) {
        ActionUtils::L1("Invalid session information.");
        return nullptr;
    }
    if (!record->sender.empty()) {
        int rc = session->setSender(record->sender.c_str());
        if (rc != 0) {
            ActionUtils::L1("Failed to set sender address into notification message, error %u ('%s'), length %u byte(s).",
                            static_cast<unsigned>(rc), OVMSGERR::I2A(rc), static_cast<unsigned>(record->sender.size()));
            return nullptr;
        }
        _add_sender_into_header(root, session, dst);
    }

    if (record->notifySender) {
        std::string candidate;
        bool present = false;
        if (_senderFromMime) {
            present = fromHeaderOf(msg, candidate);
        } else {
            candidate = tokenText(tokens, kTokenSender, present);
        }
        candidate = singleHeaderLine(candidate);
        bool added = false;
        if (present && !candidate.empty() && candidate != " ") {
            // The From field is a header, not an envelope entry: its mailboxes are read the way
            // every header address is, so a comment or a quoted local part does not spoil them.
            // Each is a candidate of its own; one the host would refuse is passed over. A field
            // that does not read as a list of addresses ("bob@exa mple.com" reads as "bob@exa"
            // and "mple.com") names nobody for certain: it is passed over whole.
            std::vector<std::string> mailboxes;
            if (_senderFromMime) {
                mailaddr::AddressList from = mailaddr::fieldAddresses(msgu::getRootEntity(msg), "From");
                if (from.complete()) {
                    for (const auto& m : from.mailboxes) mailboxes.push_back(m.address);
                } else {
                    ActionUtils::L3("Notification recipient passed over: the From field is not a list of addresses.");
                }
            } else {
                mailboxes.push_back(candidate);
            }
            if (mailboxes.empty()) ActionUtils::L3("Invalid message sender for SMTP Notification recipient.");
            for (const std::string& mailbox : mailboxes) {
                std::string why;
                if (addCheckedRecipient(message.get(), mailbox, why)) {
                    added = true;
                } else {
                    ActionUtils::L3("Invalid message sender for SMTP Notification recipient.");
                    ActionUtils::L3("Notification recipient passed over: %s", why.c_str());
                }
            }
            toText += ";" + candidate;
        }
        if (!added) {
            ActionUtils::L3("Original message sender is empty and cannot be added into SMTP notification recipient.");
        }
    }

    if (record->notifyRecipients) {
        bool present = false;
        std::string list = tokenText(tokens, kTokenRecipients, present);
        if (_hideRecipients) {
            toText += kHiddenRecipients;
        } else if (present) {
            toText += ";" + list;
        }
        if (present) {
            unsigned position = 0;
            size_t start = 0;
            while (start <= list.size()) {
                size_t end = list.find(';', start);
                if (end == std::string::npos) end = list.size();
                std::string entry = list.substr(start, end - start);
                ++position;
                start = end + 1;
                if (entry.empty() || isPop3Placeholder(entry.c_str())) continue;
                std::string why;
                if (!addCheckedRecipient(message.get(), entry, why)) {
                    ActionUtils::L3("Original message recipient (%u) is empty and cannot be added into SMTP notification recipient.",
                                    position);
                }
            }
        }
    }

    OvMsgHeaderField* contentType = _get_header(root, "Content-Type");
    OvMsgHeaderField* subjectField = contentType ? _get_header(root, "Subject") : nullptr;
    if (contentType == nullptr || subjectField == nullptr) {
        ActionUtils::L1("Failed to create Message object instance.");
        return nullptr;
    }

    char buffer[kSubjectBuffer];
    unsigned long length = kSubjectBuffer;
    int error = 0;
    const char* encoded = msgu::conv(subject.c_str(), "utf-8", dst, buffer, length, error, false);
    int rc;
    if (encoded != nullptr && *encoded) {
        rc = subjectField->setValue(encoded, dst);
    } else {
        rc = subjectField->setValue(subject.c_str(), "utf-8");
    }
    if (encoded != nullptr && encoded != buffer && encoded != subject.c_str()) std::free(const_cast<char*>(encoded));
    if (rc != 0) ActionUtils::L1("Failed to set Subject string, error %u ('%s').", static_cast<unsigned>(rc), OVMSGERR::I2A(rc));

    contentType->setValue("text/html", nullptr);
    rc = contentType->setParameter("charset", dst, nullptr);
    if (rc != 0) {
        ActionUtils::L2("Cannot set charset to be '%s', error %u ('%s').", dst, static_cast<unsigned>(rc), OVMSGERR::I2A(rc));
    }
    if (sameCharset(dst, "iso-2022-jp")) {
        ActionUtils::L2("charset iso-2022-jp set Content-Transfer-Encoding as 7bit");
        msgu::setHeader(root, "Content-Transfer-Encoding", "7bit", nullptr);
    } else {
        ActionUtils::L2("set Content-Transfer-Encoding as base64");
        msgu::setHeader(root, "Content-Transfer-Encoding", "base64", nullptr);
    }
    char date[kDateBuffer] = {0};
    formatNotifyDate(date, kDateBuffer - 1);
    msgu::setHeader(root, "Date", date, nullptr);
    msgu::setHeader(root, "MIME-Version", "1.0", nullptr);
    toText = singleHeaderLine(toText);
    if (!toText.empty()) msgu::setHeader(root, "To", toText.c_str(), nullptr);

    if (converted.empty()) converted = " ";
    OvMsgResourceLocator* locator = OvMsg_CreateResourceLocator(converted.data(), 1, converted.size(), converted.size(), 0);
    if (locator == nullptr) {
        ActionUtils::L1("Failed to create Resource Locator object before disclaimer insertion.");
        return nullptr;
    }
    const char* contentCharset = nullptr;
    const char* encoding = "base64";
    if (sameCharset(bodyCharset.c_str(), "iso-2022-jp")) {
        contentCharset = "iso-2022-jp";
        encoding = "7bit";
    } else if (sameCharset(bodyCharset.c_str(), "utf-8")) {
        contentCharset = "utf-8";
    }
    rc = root->SetContent(locator, "text/plain", contentCharset, encoding);
    if (rc != 0) {
        OvMsg_DeleteResourceLocator(locator);
        ActionUtils::L1("Failed to insert disclaimer message when composing notification message, error %u ('%s').",
                        static_cast<unsigned>(rc), OVMSGERR::I2A(rc));
        return nullptr;
    }

    if (record->attachMessage) {
        const OvMsgMailMessage* source = record->attachCurrent ? msg : original;
        OvMsgEntity* enclosed = source ? source->messageEntity(-1) : nullptr;
        rc = enclosed ? root->attachMessage(enclosed) : OVMSG_ERR_INVALID_ARGUMENT;
        if (rc != 0) {
            ActionUtils::L1("Failed to insert scanning message into notification message, error %u ('%s').",
                            static_cast<unsigned>(rc), OVMSGERR::I2A(rc));
            return nullptr;
        }
    }
    return message;
}
