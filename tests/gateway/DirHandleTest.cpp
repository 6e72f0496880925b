// The no-follow walk that every queue command reaches its files through: a link anywhere below
// the root is refused (the root itself may be one), and a queued "file" that is a link or a FIFO
// is never opened as the message.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "DirHandle.h"

namespace fs = std::filesystem;

namespace {

class DirHandleTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("fa-dirhandle-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "queue/a/b");
        fs::create_directories(dir / "outside/b");
        std::ofstream(dir / "outside/b/mail.eml") << "outside";
        std::ofstream(dir / "queue/a/b/mail.eml") << "inside";
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(DirHandleTest, ALinkBelowTheRootIsRefusedWhereverItIs) {
    fs::create_symlink(dir / "queue", dir / "root-link");
    fs::create_directories(dir / "queue/l");
    fs::create_symlink(dir / "outside", dir / "queue/l/a");         // the first component a link
    fs::create_symlink(dir / "outside/b", dir / "queue/a/linked");  // the last one a link
    std::ofstream(dir / "queue/a/file") << "x";
    struct Case {
        fs::path root;
        std::vector<std::string> below;
        int error;
        const char* failedAt;
    } cases[] = {
        {dir / "queue", {"a", "b"}, 0, ""},
        {dir / "root-link", {"a", "b"}, 0, ""},  // an administrator's link to another disk
        {dir / "queue", {"l", "a", "b"}, ELOOP, "queue/l/a"},
        {dir / "queue", {"a", "linked"}, ELOOP, "queue/a/linked"},
        {dir / "queue", {"a", "file"}, ENOTDIR, "queue/a/file"},
        {dir / "queue", {"a", "none"}, ENOENT, "queue/a/none"},
        {dir / "queue", {"a", ".."}, EINVAL, "queue/a/.."},
        {dir / "queue", {"a/b"}, EINVAL, "queue/a/b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root.string() + " " + std::to_string(c.below.size()) + " " + c.failedAt);
        gw::DirHandle h;
        std::string failedAt;
        EXPECT_EQ(gw::DirHandle::openBelow(c.root.string(), c.below, h, &failedAt), c.error);
        EXPECT_EQ(h.valid(), c.error == 0);
        if (c.error != 0) {
            EXPECT_EQ(failedAt, (dir / c.failedAt).string());
        } else {
            std::string content;
            EXPECT_EQ(h.readFile("mail.eml", content), 0);
            EXPECT_EQ(content, "inside");
        }
    }
    EXPECT_NE(gw::walkFailureText(ELOOP).find("symbolic link"), std::string::npos);
}

TEST_F(DirHandleTest, AFileThatIsALinkOrAFifoIsNotRead) {
    fs::create_symlink(dir / "outside/b/mail.eml", dir / "queue/a/b/link.eml");
    ASSERT_EQ(::mkfifo((dir / "queue/a/b/fifo.eml").c_str(), 0600), 0);
    gw::DirHandle h;
    ASSERT_EQ(gw::DirHandle::openBelow((dir / "queue").string(), {"a", "b"}, h), 0);
    std::string content = "unchanged";
    EXPECT_EQ(h.readFile("link.eml", content), ELOOP);
    EXPECT_EQ(h.readFile("fifo.eml", content), EINVAL);  // returns at once: no writer is waited for
    EXPECT_EQ(content, "unchanged");
    EXPECT_EQ(h.readFile("mail.eml", content, 3), 0);
    EXPECT_EQ(content, "ins");

    std::vector<std::string> names;
    ASSERT_EQ(h.list(names), 0);
    EXPECT_EQ(names, (std::vector<std::string>{"fifo.eml", "link.eml", "mail.eml"}));
    struct stat st;
    ASSERT_EQ(h.statAt("link.eml", st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

}  // namespace
