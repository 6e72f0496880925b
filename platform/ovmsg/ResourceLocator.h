#pragma once
// Content held in memory for SetContent and insertStamp.
#include "OvMsg.h"

#include <string>

namespace ovmsg {

class ResourceLocatorImpl : public OvMsgResourceLocator {
public:
    ResourceLocatorImpl(const char* data, size_t len, bool stamp) : data_(data, len), stamp_(stamp) {}
    const char* data() const override { return data_.data(); }
    size_t length() const override { return data_.size(); }
    bool isStamp() const override { return stamp_; }

    // Set once an entity accepted the locator as content: the message then releases it, and
    // OvMsg_DeleteResourceLocator leaves it alone.
    bool ownedByMessage = false;

private:
    std::string data_;
    bool stamp_;
};

}  // namespace ovmsg
