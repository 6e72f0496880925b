#pragma once
// A message that is only passed through: it answers its queue id and nothing else. Enough for
// the tokens that do not read the message's content.
#include <string>

#include "OvMsg.h"

namespace tokentest {

class PassThroughMessage : public OvMsgMailMessage {
public:
    explicit PassThroughMessage(std::string id = "3f2a9c1e-0000-4000-8000-00000000abcd") : id(std::move(id)) {}
    OvMsgEntity* rootEntity() const override { return nullptr; }
    int insertStamp(int, OvMsgResourceLocator*, int, const char*, const char*) override { return 1; }
    bool isSigned() const override { return false; }
    bool isEncrypted() const override { return false; }
    const char* queueId() const override { return id.c_str(); }
    OvMsgEntity* messageEntity(int) const override { return nullptr; }
    OvMsgMailSessionInfo* sessionInfo() const override { return nullptr; }

    std::string id;
};

}  // namespace tokentest
