// The stamp action end to end: a stamp record made with `filteraction admin`, then
// `filteraction scan --action stamp:1-ID` over fixture messages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "IcuConv.h"
#include "MimeModel.h"
#include "ovmsg/MimeTestUtil.h"
#include "support/CliRun.h"

namespace fs = std::filesystem;

namespace {

using clitest::CliRun;
using clitest::runCli;

// The UTF-8 text of every text/plain and text/html leaf outside enclosed messages.
std::vector<std::string> bodyTexts(const std::string& bytes) {
    std::vector<std::string> texts;
    mimetest::MessagePtr m = mimetest::parse(bytes);
    for (OvMsgEntity* e : mimetest::walk(m.get())) {
        auto* part = static_cast<ovmsg::EntityImpl*>(e);
        const std::string type = part->mediaType();
        if (!part->children().empty() || (type != "text/plain" && type != "text/html") ||
            part->dispositionType() == "attachment")
            continue;
        const std::string decoded = part->decodedContent();
        std::string text;
        ovmsg::convert(decoded.data(), decoded.size(), part->charset().empty() ? "us-ascii" : part->charset().c_str(),
                       "utf-8", text, true);
        texts.push_back(text);
    }
    return texts;
}

TEST(StampScan, ARecordFromTheStoreIsStampedIntoRealMessages) {
    // The process ID in the name keeps parallel test runs apart, and removing the directory first
    // clears leftovers from an earlier run that had the same ID.
    const fs::path dir = fs::temp_directory_path() / ("fa-stamp-scan-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The stamp holds an ampersand and a non-ASCII UTF-8 line with no final newline, and the
    // checks below look for both.
    std::ofstream(dir / "stamp.txt") << "Confidential & internal\n\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";
    CliRun add = runCli(dir, "admin --store s.db add stamp --name footer --text-file stamp.txt --placement 2 "
                             "--signed-tnef 1");
    ASSERT_EQ(add.status, 0) << add.err;
    // The admin command prints the new record's ID on its first line. Cutting at the first CR or
    // LF keeps only that ID, and with neither present npos keeps the whole output.
    const std::string id = add.out.substr(0, add.out.find_first_of("\r\n"));

    const char* names[] = {"alternative.eml", "mixed-attachments.eml", "iso-2022-jp.eml", "shift_jis.eml",
                           "signed.eml", "tnef.eml"};
    std::string files;
    // Each fixture path is quoted so that it stays one argument on the command line.
    for (const char* n : names) files += " '" + mimetest::fixturePath(n) + "'";
    CliRun scan = runCli(dir, "scan --store s.db --action stamp:1-" + id + " --out out --json" + files);
    ASSERT_EQ(scan.status, 0) << scan.err;
    const auto report = nlohmann::json::parse(scan.out);
    // The report needs one entry per input, and the first action must report success even for the
    // protected fixtures.
    ASSERT_EQ(report["messages"].size(), std::size(names));
    for (const auto& m : report["messages"]) EXPECT_TRUE(m["actions"][0]["result"].get<bool>()) << m["input"];

    for (const char* n : names) {
        SCOPED_TRACE(n);
        const std::string in = mimetest::fixture(n);
        const std::string out = mimetest::readFile((dir / "out" / n).string());
        ASSERT_FALSE(out.empty());
        if (std::string(n) == "signed.eml" || std::string(n) == "tnef.eml") {
            EXPECT_EQ(out, in);  // protected mail: the record does not ask for it
            continue;
        }
        // 998 is the RFC 5322 limit on line length, so stamping must not leave overlong lines.
        EXPECT_LE(mimetest::longestLine(out), 998u);
        const std::vector<std::string> texts = bodyTexts(out);
        // Requiring at least one readable body part keeps the loop below from passing when there
        // is nothing to check.
        ASSERT_FALSE(texts.empty());
        for (const std::string& t : texts) {
            EXPECT_NE(t.find("Confidential &"), std::string::npos) << t;
            EXPECT_NE(t.find("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"), std::string::npos) << t;
        }
    }
    // An ASSERT failure returns from the test early, so this cleanup runs only on a passing path.
    fs::remove_all(dir);
}

}  // namespace
