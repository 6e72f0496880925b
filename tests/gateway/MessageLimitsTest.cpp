// Guards the limits on one message through the real command: a message just past a limit is
// held as received, its reason naming that limit, and the failure is permanent (never 75); one
// just within every limit goes on as usual. Bad limit values stop the start with their key.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "MessageLimits.h"
#include "support/CliRun.h"

namespace fs = std::filesystem;
using clitest::readFile;
using clitest::runCli;

namespace {

const std::string kHead = "From: a@example.org\nTo: b@example.org\nSubject: limits\nMIME-Version: 1.0\n";

// The message and the root: `parts` entities in all.
std::string withParts(size_t parts) {
    std::string m = kHead + "Content-Type: multipart/mixed; boundary=b\n\n";
    for (size_t i = 1; i < parts; ++i) m += "--b\n\nx\n";
    return m + "--b--\n";
}

// Multiparts `depth` deep inside one another.
std::string nestedDepth(int depth) {
    std::string m = kHead;
    for (int i = 0; i < depth; ++i) {
        m += "Content-Type: multipart/mixed; boundary=n" + std::to_string(i) + "\n\n--n" + std::to_string(i) + "\n";
    }
    m += "\nleaf\n";
    for (int i = depth; i-- > 0;) m += "--n" + std::to_string(i) + "--\n";
    return m;
}

// One header field of exactly `bytes` bytes, line end included.
std::string withField(size_t bytes) { return kHead + "X-Long: " + std::string(bytes - 9, 'a') + "\n\nbody\n"; }

// A header block of exactly `bytes` bytes, made of folded fields well within the field limit.
std::string withBlock(size_t bytes) {
    std::string block = kHead;
    const std::string field = "X-Pad: " + std::string(1000 - 8, 'p') + "\n";
    while (block.size() + field.size() + 100 <= bytes) block += field;
    block += "X-End: " + std::string(bytes - block.size() - 8, 'e') + "\n";
    return block + "\nbody\n";
}

class MessageLimits : public clitest::CliTest {};

TEST_F(MessageLimits, JustPastALimitIsHeldNamingItJustWithinGoesOn) {
    const OvMsgMimeLimits d;
    const struct {
        const char* name;
        std::string bytes;
        const char* limit;  // nullptr: within every limit
    } cases[] = {
        {"parts at the limit", withParts(d.parts), nullptr},
        {"parts past it", withParts(d.parts + 1), "mime_part_limit"},
        {"nesting at the limit", nestedDepth(static_cast<int>(d.nesting)), nullptr},
        {"nesting past it", nestedDepth(static_cast<int>(d.nesting) + 1), "mime_nesting_limit"},
        {"a field at the limit", withField(d.headerField), nullptr},
        {"a field past it", withField(d.headerField + 1), "header_size_limit"},
        {"a block at the limit", withBlock(d.headerBlock), nullptr},
        {"a block past it", withBlock(d.headerBlock + 1), "header_block_limit"},
    };
    std::string args = "scan --json --action virusclean";
    for (size_t i = 0; i < std::size(cases); ++i) {
        write("m" + std::to_string(i) + ".eml", cases[i].bytes);
        args += " m" + std::to_string(i) + ".eml";
    }
    clitest::CliRun r = runCli(dir, args);
    EXPECT_EQ(r.status, 1) << r.err;  // some were held: never 75
    auto report = nlohmann::json::parse(r.out);
    ASSERT_EQ(report["messages"].size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto& m = report["messages"][i];
        const auto& disposition = m["disposition"];
        if (cases[i].limit == nullptr) {
            EXPECT_EQ(disposition["fate"], "delivered") << disposition.dump();
            EXPECT_FALSE(disposition.contains("limit"));
            continue;
        }
        EXPECT_EQ(disposition["fate"], "held") << disposition.dump();
        EXPECT_EQ(disposition["limit"], cases[i].limit);
        EXPECT_EQ(disposition["temporary"], false);
        EXPECT_EQ(disposition["reason"].get<std::string>().rfind(std::string("over ") + cases[i].limit + ": ", 0), 0u)
            << disposition["reason"];
        fs::path copy = dir / "var/spool/hold" / (m["queue_id"].get<std::string>() + ".eml");
        ASSERT_TRUE(fs::exists(copy));
        EXPECT_EQ(readFile(copy), cases[i].bytes);  // kept as received
        auto sidecar = nlohmann::json::parse(readFile(fs::path(copy).replace_extension(".json")));
        EXPECT_EQ(sidecar["reason"], disposition["reason"]);
        // Never looked into: no part tree, no action ran.
        EXPECT_TRUE(m["parts"].empty());
        EXPECT_TRUE(m["actions"].empty());
    }
}

TEST_F(MessageLimits, SettingsLowerTheLimitsAndBadValuesStopTheStart) {
    write("m.eml", withParts(5));
    write("low.ini", "[gateway]\nmime_part_limit = 4\n");
    clitest::CliRun r = runCli(dir, "scan --config low.ini --json --action virusclean m.eml");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["messages"][0]["disposition"]["reason"],
              "over mime_part_limit: more than 4 MIME parts");
    // The pipe Postfix runs holds it by the same settings, not by the built-in limits.
    write("pipe.ini", "[gateway]\nstore =\nspool = var/spool\nsmtp_relay = 127.0.0.1:9\nmime_part_limit = 4\n");
    r = runCli(dir, "scan --pipe --config pipe.ini --from a@example.org -- b@example.org < m.eml");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("fate=held place="), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("reason=over mime_part_limit: more than 4 MIME parts"), std::string::npos) << r.err;

    const struct {
        std::string line, error;
    } bad[] = {
        {"mime_part_limit = 0", "[gateway] mime_part_limit = '0' must be a whole number from 1 up"},
        {"mime_nesting_limit = -3", "[gateway] mime_nesting_limit = '-3' must be a whole number from 1 up"},
        {"header_size_limit = 100k", "[gateway] header_size_limit = '100k' must be a whole number from 1 up"},
        {"header_block_limit =", "[gateway] header_block_limit = '' must be a whole number from 1 up"},
        {"mime_part_limit = 99999999999999999999", "[gateway] mime_part_limit = '99999999999999999999' must"},
        {"archive_depth_limit = 0", "[gateway] archive_depth_limit = '0' must be a whole number from 1 up"},
        {"archive_size_limit = 100M", "[gateway] archive_size_limit = '100M' must be a whole number from 1 up"},
        {"archive_ratio_limit = x", "[gateway] archive_ratio_limit = 'x' must be a whole number from 1 up"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.line);
        write("bad.ini", "[gateway]\n" + c.line + "\n");
        clitest::CliRun b = runCli(dir, "scan --config bad.ini --action virusclean m.eml");
        EXPECT_EQ(b.status, 2);
        EXPECT_NE(b.err.find(c.error), std::string::npos) << b.err;
        EXPECT_EQ(std::count(b.err.begin(), b.err.end(), '\n'), 1) << b.err;
    }
}

}  // namespace
