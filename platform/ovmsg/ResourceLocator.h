#pragma once
// Content held in memory for SetContent and insertStamp.
#include "OvMsg.h"

#include <string>

namespace ovmsg {

class ResourceLocatorImpl : public OvMsgResourceLocator {
public:
    ResourceLocatorImpl(const char* data, size_t len, bool stamp) : _data(data, len), _stamp(stamp) {}
    const char* data() const override { return _data.data(); }
    size_t length() const override { return _data.size(); }
    bool isStamp() const override { return _stamp; }

    // Set once an entity accepted the locator as content: the message then releases it, and
    // OvMsg_DeleteResourceLocator leaves it alone.
    bool ownedByMessage = false;

private:
    std::string _data;
    bool _stamp;
};

}  // namespace ovmsg
