// Guards how a command finds its settings without --config: the installed settings file only
// for the installed executable itself, however it is reached; the built-in settings otherwise.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "InstalledLayout.h"

namespace {

namespace fs = std::filesystem;

class InstalledLayout : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("fa-layout-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "usr/bin");
        installed = (dir / "usr/bin/filteraction").string();
        std::ofstream(installed) << "installed";
        other = (dir / "build-filteraction").string();
        std::ofstream(other) << "built";
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
    std::string installed, other;
    const std::string settings = "/etc/filteraction/gateway.ini";
};

TEST_F(InstalledLayout, OnlyTheInstalledFileReadsTheInstalledSettings) {
    fs::create_symlink(dir / "usr/bin", dir / "bin");
    fs::create_hard_link(installed, dir / "linked-filteraction");
    struct Case {
        std::string running, installedPath, expected;
    } cases[] = {
        {installed, installed, settings},
        {(dir / "bin/filteraction").string(), installed, settings},  // a symlinked folder (merged /usr)
        {(dir / "linked-filteraction").string(), installed, settings},
        {other, installed, ""},                                    // a build tree's copy
        {other, (dir / "usr/bin/absent").string(), ""},            // nothing installed
        {installed, "", ""},                                       // built without an install place
        {(dir / "gone").string(), installed, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.running + " vs " + c.installedPath);
        EXPECT_EQ(gw::defaultSettingsPathFor(c.running, c.installedPath, settings), c.expected);
    }
}

TEST_F(InstalledLayout, TheTestProgramIsNoInstalledCommand) {
    EXPECT_EQ(gw::defaultSettingsPath(), "");
}

}  // namespace
