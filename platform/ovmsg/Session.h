#pragma once
// The envelope of a message: sender address object and recipient list.
#include "OvMsg.h"

#include <string>
#include <vector>

namespace ovmsg {

class MailAddressImpl : public OvMsgMailAddress {
public:
    const char* address() const override { return _address.c_str(); }
    const char* displayName(unsigned* length) const override {
        if (length) *length = static_cast<unsigned>(_display.size());
        return _display.c_str();
    }
    std::string _address;
    std::string _display;
};

class SessionInfoImpl : public OvMsgMailSessionInfo {
public:
    OvMsgMailAddress* senderAddress() override { return _hasSender ? &_sender : nullptr; }
    // "Name <mailbox>", "<mailbox>" or a bare mailbox; CR, LF and NUL are refused.
    int setSender(const char* text) override;
    unsigned recipientCount() const override { return static_cast<unsigned>(_rcpts.size()); }
    const std::vector<std::string>& recipients() const override { return _rcpts; }

    // Validates every entry first and changes nothing when one is refused.
    bool setRecipients(const std::vector<std::string>& entries, bool append);

    MailAddressImpl _sender;
    bool _hasSender = false;
    std::vector<std::string> _rcpts;
};

// The mailbox of an envelope entry: the text inside angle brackets when it has them,
// otherwise the trimmed entry. Empty when the entry is empty or carries CR, LF or NUL.
std::string envelopeMailbox(const std::string& entry);

// The entries of a ";"-separated recipient list as administrators type it. An empty entry (a
// trailing ";") names nobody and is passed over; an entry that names somebody wrongly is kept,
// so that whoever reads it refuses it.
std::vector<std::string> envelopeEntries(const std::string& list);

}  // namespace ovmsg
