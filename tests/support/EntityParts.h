#pragma once
// Finding a part of a parsed message by its report path, and what a part is independent of the
// message that holds it: shared by the tests of the actions that act on marked parts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "MimeModel.h"
#include "OvMsg.h"

namespace parttest {

// Part path ("1", "1.2", as the report numbers them) -> entity; a test failure when absent.
inline OvMsgEntity* part(OvMsgMailMessage* m, const std::string& path) {
    for (const auto& p : OvMsg_ListParts(m)) {
        if (p.path == path) return p.entity;
    }
    ADD_FAILURE() << "no part " << path;
    return nullptr;
}

inline std::string withoutCr(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
    return s;
}

// A part's header and content, whatever message holds it and whatever its line ends.
inline std::string entityText(OvMsgEntity* e) {
    auto* impl = static_cast<ovmsg::EntityImpl*>(e);
    std::string text;
    for (const auto& f : impl->fields()) text += f->raw();
    return withoutCr(text + "\n" + impl->encodedContent());
}

}  // namespace parttest
