// The key-file reader.
#include "ConfigFileOnDisk.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// The file is created under a new temporary directory with a config subdirectory, and the reader
// is then given the same path written with backslashes.
TEST(ConfigFileOnDisk, ReadsSectionsAndBackslashPaths) {
    char dir[] = "/tmp/fa-keyfile-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string sub = std::string(dir) + "/config";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    const std::string path = sub + "/scanner.info";
    // The first line is a ";" comment, the first key has spaces around "=", and the key is
    // repeated in a second section to check that lookups stay within their section.
    std::ofstream(path) << "; versions\n[update]\nvirus_engine_version = 9.1.2\nvirus_pattern_version=17.5\n"
                           "[other]\nvirus_engine_version=0\n";

    // Written the Windows way: kolm_home followed by "\config\scanner.info".
    KOLM::ConfigFileOnDisk f((std::string(dir) + "\\config\\scanner.info").c_str());
    ASSERT_TRUE(f.loaded);
    std::string v = "preset";
    EXPECT_TRUE(f.getparam("update", "virus_engine_version", v));
    // [other] also has this key with value 0; only the value from [update] is returned.
    EXPECT_EQ(v, "9.1.2");
    EXPECT_TRUE(f.getparam("update", "virus_pattern_version", v));
    EXPECT_EQ(v, "17.5");
    v = "preset";
    // A failed lookup leaves the output string as it was.
    EXPECT_FALSE(f.getparam("update", "spyware_pattern_version", v));
    EXPECT_EQ(v, "preset");
    EXPECT_FALSE(f.getparam("missing", "virus_engine_version", v));
    EXPECT_FALSE(f.getparam(nullptr, "x", v));

    // When the file is missing, loaded is false and every lookup fails; a null path behaves the
    // same way.
    KOLM::ConfigFileOnDisk missing((std::string(dir) + "/nothing.info").c_str());
    EXPECT_FALSE(missing.loaded);
    EXPECT_FALSE(missing.getparam("update", "virus_engine_version", v));
    KOLM::ConfigFileOnDisk none(nullptr);
    EXPECT_FALSE(none.loaded);

    // The file goes first, then each directory, since rmdir only removes empty directories.
    unlink(path.c_str());
    rmdir(sub.c_str());
    rmdir(dir);
}
