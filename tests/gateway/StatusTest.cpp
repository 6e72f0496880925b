// Guards the host's result type: each way of building one tells success from a failure that may
// pass and one that will not, and a failed system call keeps its step, path, errno and reason.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "Status.h"

namespace {

TEST(Status, EachConstructorGivesItsCodeTextAndErrno) {
    struct Case {
        const char* name;
        gw::Status status;
        gw::Status::Code code;
        std::string text;
        int error;
        std::string step;
    };
    const Case cases[] = {
        {"success", gw::Status(), gw::Status::Code::Ok, "", 0, ""},
        {"temporary", gw::Status::temporaryFailure("relay down"), gw::Status::Code::Temporary, "relay down", 0, ""},
        {"permanent", gw::Status::permanentFailure("no such user", 0), gw::Status::Code::Permanent, "no such user",
         0, ""},
        {"errno", gw::Status::fromErrno("fsync", "/x/y", EIO), gw::Status::Code::Temporary,
         "fsync '/x/y': Input/output error", EIO, "fsync"},
        {"errno kept in a caller's text", gw::Status::fromErrno("rename", "/a", ENOSPC).withText("cannot keep '/a'"),
         gw::Status::Code::Temporary, "cannot keep '/a'", ENOSPC, "rename"},
        {"success stays success", gw::Status().withText("ignored"), gw::Status::Code::Ok, "", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.status.code(), c.code);
        EXPECT_EQ(c.status.ok(), c.code == gw::Status::Code::Ok);
        EXPECT_EQ(c.status.temporary(), c.code == gw::Status::Code::Temporary);
        EXPECT_EQ(c.status.permanent(), c.code == gw::Status::Code::Permanent);
        EXPECT_EQ(c.status.text(), c.text);
        EXPECT_EQ(c.status.error(), c.error);
        EXPECT_EQ(std::string(c.status.step()), c.step);
    }
}

}  // namespace
