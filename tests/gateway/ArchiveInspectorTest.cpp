// Guards what rules see inside an attached archive: every member of each format with its path,
// size and first bytes, archives inside archives, encryption reported rather than failed on,
// damage and every limit turning into an unscannable part with its reason, and a bomb stopped
// at the limit rather than after it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ArchiveInspector.h"
#include "GatewaySettings.h"
#include "support/ArchiveWriter.h"

namespace {

using archivetest::Entry;
using archivetest::Format;
using archivetest::makeArchive;

const std::string kScript = "var x = 1;\nWScript.Echo(x);\n";
const std::string kText = "hello\n";

// Bytes deflate cannot shrink, so that cutting an archive in half cuts into its first member.
std::string noise(size_t n) {
    std::string s(n, '\0');
    std::uint32_t x = 12345;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// "path size" per member, one line each, for comparing a whole listing at once.
std::string summary(const gw::ArchiveListing& l) {
    std::string s;
    for (const auto& m : l.members) s += m.path + " " + std::to_string(m.size) + (m.encrypted ? " encrypted" : "") + "\n";
    return s;
}

TEST(ArchiveInspector, ListsTheMembersOfEachFormat) {
    const std::vector<Entry> two = {{"a.js", kScript}, {"docs/b.txt", kText}};
    const std::string expected = "p/a.js 28\np/docs/b.txt 6\n";
    const struct {
        const char* name;
        Format format;
    } cases[] = {
        {"zip", {"zip"}},
        {"zip stored", {"zip", nullptr, "zip:compression=store"}},
        {"7z", {"7zip"}},
        {"tar", {"pax"}},
        {"tar.gz", {"pax", "gzip"}},
        {"tar.bz2", {"pax", "bzip2"}},
        {"tar.xz", {"pax", "xz"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = makeArchive(two, c.format);
        EXPECT_TRUE(gw::looksLikeArchive(bytes.substr(0, 512)));
        gw::ArchiveListing l = gw::inspectArchive(bytes, "p", gw::ArchiveLimits());
        EXPECT_FALSE(l.unscannable()) << l.reason();
        EXPECT_FALSE(l.encrypted);
        EXPECT_EQ(summary(l), expected);
        ASSERT_EQ(l.members.size(), 2u);
        EXPECT_EQ(l.members[1].name, "b.txt");
        EXPECT_EQ(l.members[0].head, kScript);
        EXPECT_TRUE(l.members[0].readWhole);
        EXPECT_EQ(l.members[0].depth, 1u);
        EXPECT_EQ(l.expandedBytes, kScript.size() + kText.size());
    }
}

TEST(ArchiveInspector, ACompressedFileIsOneMemberNamedAsUnpacked) {
    const struct {
        const char* filter;
        const char* part;
        const char* member;
    } cases[] = {
        {"gzip", "report.csv.gz", "report.csv.gz/report.csv"},
        {"bzip2", "Report.CSV.BZ2", "Report.CSV.BZ2/Report.CSV"},
        {"xz", "report.csv.xz", "report.csv.xz/report.csv"},
        {"gzip", "noextension", "noextension/noextension"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.part);
        std::string bytes = makeArchive({{"ignored", "a,b\n1,2\n"}}, {"raw", c.filter});
        gw::ArchiveListing l = gw::inspectArchive(bytes, c.part, gw::ArchiveLimits());
        EXPECT_FALSE(l.unscannable()) << l.reason();
        ASSERT_EQ(l.members.size(), 1u);
        EXPECT_EQ(l.members[0].path, c.member);
        EXPECT_EQ(l.members[0].head, "a,b\n1,2\n");
        EXPECT_FALSE(l.members[0].archive);
    }
}

TEST(ArchiveInspector, OpensArchivesInsideArchivesToTheDepthLimit) {
    std::string inner = makeArchive({{"a.js", kScript}});
    std::string tgz = makeArchive({{"run.exe", std::string("MZ\x90\x00", 4)}}, {"pax", "gzip"});
    std::string outer = makeArchive({{"inner.zip", inner}, {"notes.txt", kText}, {"more/tools.tgz", tgz}});

    gw::ArchiveListing all = gw::inspectArchive(outer, "outer.zip", gw::ArchiveLimits());
    EXPECT_FALSE(all.unscannable()) << all.reason();
    EXPECT_EQ(summary(all), "outer.zip/inner.zip " + std::to_string(inner.size()) +
                                "\nouter.zip/inner.zip/a.js 28\nouter.zip/notes.txt 6\nouter.zip/more/tools.tgz " +
                                std::to_string(tgz.size()) + "\nouter.zip/more/tools.tgz/run.exe 4\n");
    ASSERT_EQ(all.members.size(), 5u);
    EXPECT_TRUE(all.members[0].archive);
    EXPECT_EQ(all.members[1].depth, 2u);
    EXPECT_EQ(all.members[1].name, "a.js");
    EXPECT_FALSE(all.members[2].archive);
    EXPECT_EQ(all.members[3].name, "tools.tgz");

    // One level fewer: the inner zip is listed, its members are not, and the part is unscannable.
    gw::ArchiveLimits shallow;
    shallow.depth = 1;
    gw::ArchiveListing cut = gw::inspectArchive(outer, "outer.zip", shallow);
    EXPECT_TRUE(cut.unscannable());
    EXPECT_EQ(cut.breach.setting, "archive_depth_limit");
    EXPECT_EQ(cut.reason(), "over archive_depth_limit: archives nested more than 1 deep");
    EXPECT_TRUE(cut.status.ok());
    ASSERT_EQ(cut.members.size(), 1u);
    EXPECT_EQ(cut.members[0].path, "outer.zip/inner.zip");
}

// Members larger than the bytes kept from their start: the head is cut, the size is whole, and
// an archive found by its first block is still opened from its whole content.
TEST(ArchiveInspector, LargeMembersKeepTheirHeadAndLargeArchivesOpenWhole) {
    const std::string big = noise(100000);
    std::string inner = makeArchive({{"big.bin", big}, {"last.js", kScript}}, {"zip", nullptr, "zip:compression=store"});
    ASSERT_GT(inner.size(), gw::ArchiveLimits().headBytes * 4);
    std::string outer = makeArchive({{"inner.zip", inner}});
    gw::ArchiveListing l = gw::inspectArchive(outer, "outer.zip", gw::ArchiveLimits());
    EXPECT_FALSE(l.unscannable()) << l.reason();
    ASSERT_EQ(l.members.size(), 3u) << summary(l);
    EXPECT_EQ(l.members[0].size, inner.size());
    EXPECT_EQ(l.members[0].head, inner.substr(0, gw::ArchiveLimits().headBytes));
    EXPECT_EQ(l.members[1].path, "outer.zip/inner.zip/big.bin");
    EXPECT_EQ(l.members[1].size, big.size());
    EXPECT_EQ(l.members[1].head, big.substr(0, gw::ArchiveLimits().headBytes));
    EXPECT_EQ(l.members[2].path, "outer.zip/inner.zip/last.js");
    EXPECT_EQ(l.members[2].head, kScript);
}

// A member name in a charset that does not convert is a warning, not damage: it is listed.
// (7z stores names as UTF-16, which libarchive's writer cannot make of these bytes.)
TEST(ArchiveInspector, NamesThatAreNotUtf8AreListed) {
    for (const char* format : {"zip", "pax"}) {
        SCOPED_TRACE(format);
        std::string bytes = makeArchive({{"caf\xE9.exe", "MZ"}, {"next.txt", kText}}, {format});
        gw::ArchiveListing l = gw::inspectArchive(bytes, "p", gw::ArchiveLimits());
        EXPECT_FALSE(l.unscannable()) << l.reason();
        ASSERT_EQ(l.members.size(), 2u) << summary(l);
        EXPECT_EQ(l.members[0].name.rfind("caf", 0), 0u) << l.members[0].name;
        EXPECT_EQ(l.members[0].name.substr(l.members[0].name.size() - 4), ".exe");
        EXPECT_EQ(l.members[1].path, "p/next.txt");
    }
}

TEST(ArchiveInspector, EncryptedMembersAreListedUnreadAndReported) {
    const struct {
        const char* name;
        const char* options;
    } cases[] = {
        {"traditional", "zip:encryption=zipcrypt"},
        {"aes256", "zip:encryption=aes256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string secret = makeArchive({{"invoice.exe", "MZ" + std::string(1000, 'x')}}, {"zip", nullptr, c.options, "pw"});
        gw::ArchiveListing l = gw::inspectArchive(secret, "secret.zip", gw::ArchiveLimits());
        EXPECT_TRUE(l.encrypted);
        EXPECT_FALSE(l.unscannable()) << l.reason();
        ASSERT_EQ(l.members.size(), 1u);
        EXPECT_EQ(l.members[0].path, "secret.zip/invoice.exe");
        EXPECT_TRUE(l.members[0].encrypted);
        EXPECT_FALSE(l.members[0].readWhole);
        EXPECT_EQ(l.members[0].size, 1002u);  // as declared
        EXPECT_TRUE(l.members[0].head.empty());

        // Inside a plain archive, the encryption still shows on the whole part.
        std::string outer = makeArchive({{"readme.txt", kText}, {"secret.zip", secret}});
        gw::ArchiveListing o = gw::inspectArchive(outer, "outer.zip", gw::ArchiveLimits());
        EXPECT_TRUE(o.encrypted);
        EXPECT_FALSE(o.unscannable()) << o.reason();
        ASSERT_EQ(o.members.size(), 3u);
        EXPECT_FALSE(o.members[1].encrypted);
        EXPECT_TRUE(o.members[2].encrypted);
        EXPECT_EQ(o.members[2].path, "outer.zip/secret.zip/invoice.exe");
    }
}

TEST(ArchiveInspector, DamagedBytesAreUnscannableWithTheReason) {
    std::string zip = makeArchive({{"a.js", kScript + noise(5000)}, {"b.txt", kText}});
    std::string gz = makeArchive({{"x", std::string(100000, 'y')}}, {"raw", "gzip"});
    std::string inner = zip.substr(0, zip.size() / 2);
    const struct {
        const char* name;
        std::string bytes;
        std::string text;  // the start of the failure's text
    } cases[] = {
        {"truncated zip", zip.substr(0, zip.size() / 2), "unreadable archive 'p': "},
        {"truncated gzip", gz.substr(0, gz.size() / 2), "unreadable archive 'p': "},
        {"no archive", "%PDF-1.4\n" + std::string(600, 'z'), "unreadable archive 'p': "},
        {"empty", "", "unreadable archive 'p': "},
        {"truncated zip inside a zip", makeArchive({{"in.zip", inner}}), "unreadable archive 'p/in.zip': "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gw::ArchiveListing l = gw::inspectArchive(c.bytes, "p", gw::ArchiveLimits());
        EXPECT_TRUE(l.unscannable());
        EXPECT_TRUE(l.status.permanent());
        EXPECT_FALSE(l.breach);
        EXPECT_EQ(l.reason().rfind(c.text, 0), 0u) << l.reason();
        EXPECT_GT(l.reason().size(), c.text.size()) << "libarchive's reason is missing";
    }
}

// An archive bomb, and every other limit: the part becomes unscannable naming the limit, the
// members read until then stay listed, and no more is expanded than the limit allows.
TEST(ArchiveInspector, EachLimitStopsTheReadingAtTheLimit) {
    constexpr std::uint64_t MiB = 1024 * 1024;
    std::vector<Entry> many;
    for (int i = 0; i < 10; ++i) many.push_back({"f" + std::to_string(i) + ".txt", kText});
    gw::ArchiveLimits small;
    small.bytes = MiB;
    gw::ArchiveLimits steep;  // the size limit far away: only the ratio can stop it
    steep.ratio = 10;
    gw::ArchiveLimits few;
    few.members = 5;
    const struct {
        const char* name;
        std::string bytes;
        gw::ArchiveLimits limits;
        const char* setting;
        std::string text;
        std::uint64_t maxExpanded;
        size_t members;
    } cases[] = {
        // A zip declares its size: refused before any of it is expanded.
        {"zip bomb", makeArchive({{"zeros.bin", "", 64 * MiB}}), small, "archive_size_limit",
         "more than 1048576 bytes expanded", 0, 1},
        // A gzip stream declares none: expanded up to the limit and no further. Zeros alone
        // first look like an empty tar, which must not hide them.
        {"gzip bomb", makeArchive({{"x", "", 64 * MiB}}, {"raw", "gzip"}), small, "archive_size_limit",
         "more than 1048576 bytes expanded", MiB + 1, 1},
        {"bomb in a zip", makeArchive({{"a.txt", kText}, {"z.gz", makeArchive({{"x", "zeros follow\n", 64 * MiB}}, {"raw", "gzip"})}}),
         small, "archive_size_limit", "more than 1048576 bytes expanded", MiB + 1, 3},
        {"ratio", makeArchive({{"x", "", 16 * MiB}}, {"raw", "gzip"}), steep, "archive_ratio_limit",
         "expanded more than 10 times its ", MiB + 64 * 1024, 1},
        {"members", makeArchive(many), few, "archive_member_limit", "more than 5 archive members", 5 * kText.size(), 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gw::ArchiveListing l = gw::inspectArchive(c.bytes, "p", c.limits);
        EXPECT_TRUE(l.unscannable());
        EXPECT_TRUE(l.status.ok()) << l.status.text();
        EXPECT_EQ(l.breach.setting, c.setting);
        EXPECT_EQ(l.breach.text.rfind(c.text, 0), 0u) << l.breach.text;
        EXPECT_LE(l.expandedBytes, c.maxExpanded);
        EXPECT_EQ(l.members.size(), c.members) << summary(l);
        if (c.maxExpanded > MiB) {
            EXPECT_GT(l.expandedBytes, MiB) << "stopped before the limit";
        }
    }
}

// A zip that declares a small size for a member of many megabytes: whatever libarchive makes of
// the lie, no more than the size limit is expanded, and the part is unscannable.
TEST(ArchiveInspector, AZipLyingAboutItsSizeCostsNoMoreThanTheLimit) {
    constexpr std::uint32_t kReal = 8u * 1024 * 1024;
    std::string zip = makeArchive({{"a.bin", "", kReal}});
    const std::string real("\x00\x00\x80\x00", 4);  // kReal, little-endian
    const std::string lie("\x64\x00\x00\x00", 4);   // 100
    size_t patched = 0;
    for (size_t at = zip.find(real); at != std::string::npos; at = zip.find(real, at + 4), ++patched) {
        zip.replace(at, 4, lie);
    }
    ASSERT_GT(patched, 0u);
    gw::ArchiveLimits small;
    small.bytes = 1024 * 1024;
    gw::ArchiveListing l = gw::inspectArchive(zip, "p", small);
    EXPECT_TRUE(l.unscannable());
    EXPECT_LE(l.expandedBytes, small.bytes + 1) << l.reason();
}

TEST(ArchiveInspector, TellsArchivesByTheirFirstBytes) {
    std::string tar = makeArchive({{"a", "b"}}, {"pax"});
    const struct {
        const char* name;
        std::string head;
        bool archive;
    } cases[] = {
        {"zip", std::string("PK\x03\x04", 4) + "rest", true},
        {"empty zip", std::string("PK\x05\x06", 4), true},
        {"7z", std::string("7z\xBC\xAF\x27\x1C\x00\x04", 8), true},
        {"rar", std::string("Rar!\x1A\x07\x01\x00", 8), true},
        {"gzip", std::string("\x1F\x8B\x08\x00", 4), true},
        {"bzip2", "BZh91AY&SY", true},
        {"xz", std::string("\xFD" "7zXZ\x00\x00", 7), true},
        {"tar", tar.substr(0, 512), true},
        {"pdf", "%PDF-1.7\n", false},
        {"exe", "MZ\x90", false},
        {"text starting BZh", "BZhello", false},
        {"tar cut before its mark", tar.substr(0, 260), false},
        {"nothing", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gw::looksLikeArchive(c.head), c.archive);
    }
}

TEST(ArchiveInspector, LimitsAreReadFromTheGatewaySection) {
    gw::GatewaySettings settings;
    std::string error;
    ASSERT_TRUE(gw::GatewaySettings::loadText("[gateway]\narchive_depth_limit = 3\narchive_size_limit = 2048\n", settings, error))
        << error;
    gw::ArchiveLimits limits;
    ASSERT_TRUE(gw::readArchiveLimits(settings, limits, error)) << error;
    EXPECT_EQ(limits.depth, 3u);
    EXPECT_EQ(limits.bytes, 2048u);
    EXPECT_EQ(limits.members, gw::ArchiveLimits().members);
    EXPECT_EQ(limits.ratio, gw::ArchiveLimits().ratio);

    // The built-in settings carry the built-in values.
    gw::GatewaySettings defaults = gw::GatewaySettings::defaults();
    gw::ArchiveLimits fromDefaults;
    fromDefaults.depth = fromDefaults.members = 1;
    fromDefaults.bytes = fromDefaults.ratio = 1;
    ASSERT_TRUE(gw::readArchiveLimits(defaults, fromDefaults, error)) << error;
    EXPECT_EQ(fromDefaults.depth, gw::ArchiveLimits().depth);
    EXPECT_EQ(fromDefaults.members, gw::ArchiveLimits().members);
    EXPECT_EQ(fromDefaults.bytes, gw::ArchiveLimits().bytes);
    EXPECT_EQ(fromDefaults.ratio, gw::ArchiveLimits().ratio);

    ASSERT_TRUE(gw::GatewaySettings::loadText("[gateway]\narchive_member_limit = -1\n", settings, error)) << error;
    gw::ArchiveLimits kept;
    EXPECT_FALSE(gw::readArchiveLimits(settings, kept, error));
    EXPECT_EQ(error, "[gateway] archive_member_limit = '-1' must be a whole number from 1 up");
    EXPECT_EQ(kept.members, gw::ArchiveLimits().members);
}

}  // namespace
