// Guards the setting and tokens commands: each setting string encodes and decodes to the
// promised output, and every refusal says why in one line on stderr.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/CliRun.h"

namespace {

using clitest::CliRun;

// The fixture's dir is passed to every command run, so all cases run against the same directory
// that CliTest prepares.
class SettingCommand : public clitest::CliTest {
protected:
    CliRun run(const std::string& args) { return clitest::runCli(dir, args); }
};

TEST_F(SettingCommand, TokensAreListedInTableOrder) {
    CliRun run = this->run("tokens");
    ASSERT_EQ(0, run.status);
    // Each line: number, name, meaning.
    EXPECT_EQ(0u, run.out.find("23\t%SENDER%\tenvelope sender\n24\t%RCPTS%\tenvelope recipients\n25\t%HEADER_RCPTS%\t"));
    EXPECT_NE(std::string::npos, run.out.find("\n42\t%VIRUSNAME%\tvirus name\n"));
    EXPECT_NE(std::string::npos, run.out.find("\n5\t%MAILCHARSET%\tcharset of the message\n"));
    // One newline per token means exactly 28 tokens are listed.
    EXPECT_EQ(28, std::count(run.out.begin(), run.out.end(), '\n'));
    // No token is left without a meaning.
    EXPECT_EQ(std::string::npos, run.out.find("\t\n"));
}

TEST_F(SettingCommand, EncodeAndDecode) {
    struct {
        const char* args;
        int status;
        const char* out;
        // The reason is a prefix match, so a longer line with more after the reason still passes.
        const char* reason = "";  // on stderr, after "filteraction setting: ", when refused
    } cases[] = {
        {"setting encode quarantine --ids 5,12", 0, "2-5-12\n"},
        {"setting decode 2 2-5-12", 0, "{\"ids\":[5,12]}\n"},
        {"setting decode notify 1-7-9", 0, "{\"ids\":[7]}\n"},
        {"setting decode quarantine 2-5", 1, "", "quarantine needs an id list"},
        {"setting decode stamp 0-0", 1, "", "stamp needs an id list"},
        {"setting encode handoff --ip 10.0.0.5 --port 25", 0, "blob1;ip=10.0.0.5;port=25\n"},
        {"setting decode handoff 'blob1;ip=10.0.0.5;port=25'", 0, "{\"ip\":\"10.0.0.5\",\"port\":25}\n"},
        {"setting decode handoff 'blob1;ip=10.0.0.5'", 1, "", "handoff setting lacks the field(s): port"},
        {"setting encode postpone --hour 6 --min 30", 0, "blob1;hour=6;min=30\n"},
        {"setting decode 12 'blob1;hour=6;min=30'", 0, "{\"hour\":6,\"min\":30}\n"},
        {"setting encode bcc --rcpt 'a@example.org; b@example.org'", 0, "blob1;rcpt=a@example.org%3B%20b@example.org\n"},
        {"setting decode readdress 'blob1;rcpt=a@example.org'", 0, "{\"rcpt\":\"a@example.org\"}\n"},
        {"setting encode tagsubject --flag T --tag '[SPAM] '", 0, "T[SPAM] \n"},
        {"setting decode tagsubject 'F[x]'", 0, "{\"flag\":false,\"tag\":\"[x]\"}\n"},
        {"setting decode tagsubject T", 1, "", "tagsubject needs the flag character"},
        {"setting encode deleteattachment --all-delete", 0, "T\n"},
        {"setting decode deleteattachment ''", 0, "{\"all_delete\":false}\n"},
        {"setting decode delete 'anything'", 0, "{}\n"},
        {"setting encode virusclean", 0, "\n"},
        {"setting encode delete --ip x", 2, "", "--ip does not apply to delete"},       // a field of another action
        {"setting encode archive", 2, "", "archive needs --ids"},             // no ids
        {"setting encode archive --ids 5,x", 2, "", "--ids wants decimal ids"},
        {"setting encode handoff --port 99999999999", 2, "", "--port wants a number"},
        {"setting encode tagsubject --flag yes", 2, "", "--flag wants T or F"},
        {"setting decode frob x", 2, "", "unknown action type 'frob'"},
        {"setting decode 6 x", 2, "", "unknown action type '6'"},
        {"setting", 2, "", "A subcommand is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        CliRun run = this->run(c.args);
        EXPECT_EQ(c.status, run.status);
        EXPECT_EQ(c.out, run.out);
        if (c.status == 0) {
            // A success prints nothing on stderr. A refusal prints exactly one line, starting with
            // the command's name.
            EXPECT_EQ("", run.err);
        } else {
            // One line: the command's name, then the reason.
            EXPECT_EQ(0u, run.err.find(std::string("filteraction setting: ") + c.reason)) << run.err;
            EXPECT_EQ(1, std::count(run.err.begin(), run.err.end(), '\n')) << run.err;
        }
    }
}

}  // namespace
