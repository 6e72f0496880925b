// Facts of a parsed message for the rules' conditions (ParsedMessageFacts.h).
#include "ParsedMessageFacts.h"

#include "EnvelopeAddress.h"
#include "HtmlText.h"
#include "OvMsg.h"
#include "RuleConfig.h"
#include "msgu.h"

namespace gw {
namespace {

class ByteCounter final : public OvMsgByteSink {
public:
    int put(const char*, size_t size) override {
        count += size;
        return 0;
    }
    uint64_t count = 0;
};

}  // namespace

ParsedMessageFacts::ParsedMessageFacts(OvMsgMailMessage* msg, SessionFacts session, std::optional<uint64_t> size)
    : _msg(msg),
      _session(std::move(session)),
      _sender(envelopeSender(msg)),
      _recipients(envelopeRecipients(msg)),
      _size(size) {}

std::vector<std::string> ParsedMessageFacts::headerValues(const std::string& name) const {
    return gw::headerValues(msgu::getRootEntity(_msg), name);
}

std::optional<uint64_t> ParsedMessageFacts::messageSize() const {
    if (!_size) {
        ByteCounter counter;
        if (OvMsg_WriteMailMessageTo(_msg, counter) != 0) return std::nullopt;
        _size = counter.count;
    }
    return _size;
}

const std::vector<std::string>& ParsedMessageFacts::bodyTexts() const {
    if (!_texts) {
        std::vector<std::string> texts;
        for (auto& part : OvMsg_TextParts(_msg)) texts.push_back(part.html ? htmlText(part.text) : std::move(part.text));
        _texts = std::move(texts);
    }
    return *_texts;
}

}  // namespace gw
