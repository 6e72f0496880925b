#pragma once
// The facts the rules' conditions read (MessageFacts.h), taken from a parsed message and the
// session the front end reports. The envelope is read when the facts are made, so the conditions
// of every rule see the envelope the message came with, not one an earlier rule's action changed;
// the header is read when asked; the text of the text parts and the size (when the front end did
// not give it) are worked out at the first condition that asks and kept for the later ones.
// Borrows the message, which must outlive it; one message thread uses it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MessageFacts.h"

class OvMsgMailMessage;

namespace gw {

class ParsedMessageFacts : public MessageFacts {
public:
    // `size`: the message's size as received; empty: measured when a condition asks.
    ParsedMessageFacts(OvMsgMailMessage* msg, SessionFacts session, std::optional<uint64_t> size);

    const std::string& sender() const override { return _sender; }
    const std::vector<std::string>& recipients() const override { return _recipients; }
    std::vector<std::string> headerValues(const std::string& name) const override;
    std::optional<uint64_t> messageSize() const override;
    const std::vector<std::string>& bodyTexts() const override;
    const SessionFacts& session() const override { return _session; }
    // Not inspected yet by this host: unknown, so attachment conditions do not hold.
    const std::vector<AttachmentCandidate>* attachments() const override { return nullptr; }

private:
    OvMsgMailMessage* _msg;
    SessionFacts _session;
    std::string _sender;
    std::vector<std::string> _recipients;
    mutable std::optional<uint64_t> _size;
    mutable std::optional<std::vector<std::string>> _texts;
};

}  // namespace gw
