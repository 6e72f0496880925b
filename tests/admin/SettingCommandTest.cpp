#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

namespace {

struct CliRun {
    int status = -1;
    std::string out;
};

// Runs the command with stderr discarded; arguments are quoted for the shell by the caller.
CliRun runCli(const std::string& args) {
    CliRun run;
    const std::string command = std::string(FA_CLI_BINARY) + " " + args + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    std::array<char, 4096> buffer;
    size_t n = 0;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) run.out.append(buffer.data(), n);
    int raw = pclose(pipe);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

TEST(SettingCommand, TokensAreListedInTableOrder) {
    CliRun run = runCli("tokens");
    ASSERT_EQ(0, run.status);
    EXPECT_EQ(0u, run.out.find("%SENDER%\n%RCPTS%\n%HEADER_RCPTS%\n%SUBJECT%\n"));
    EXPECT_NE(std::string::npos, run.out.find("%DEF_CHARSET%\n%XMAILID%\n%MAILCHARSET%\n"));
    EXPECT_EQ(28, std::count(run.out.begin(), run.out.end(), '\n'));
}

TEST(SettingCommand, EncodeAndDecode) {
    struct {
        const char* args;
        int status;
        const char* out;
    } cases[] = {
        {"setting encode quarantine --ids 5,12", 0, "2-5-12\n"},
        {"setting decode 2 2-5-12", 0, "{\"ids\":[5,12]}\n"},
        {"setting decode notify 1-7-9", 0, "{\"ids\":[7]}\n"},
        {"setting decode quarantine 2-5", 1, ""},
        {"setting decode stamp 0-0", 1, ""},
        {"setting encode handoff --ip 10.0.0.5 --port 25", 0, "blob1;ip=10.0.0.5;port=25\n"},
        {"setting decode handoff 'blob1;ip=10.0.0.5;port=25'", 0, "{\"ip\":\"10.0.0.5\",\"port\":25}\n"},
        {"setting decode handoff 'blob1;ip=10.0.0.5'", 1, ""},
        {"setting encode postpone --hour 6 --min 30", 0, "blob1;hour=6;min=30\n"},
        {"setting decode 12 'blob1;hour=6;min=30'", 0, "{\"hour\":6,\"min\":30}\n"},
        {"setting encode bcc --rcpt 'a@example.org; b@example.org'", 0, "blob1;rcpt=a@example.org%3B%20b@example.org\n"},
        {"setting decode readdress 'blob1;rcpt=a@example.org'", 0, "{\"rcpt\":\"a@example.org\"}\n"},
        {"setting encode tagsubject --flag T --tag '[SPAM] '", 0, "T[SPAM] \n"},
        {"setting decode tagsubject 'F[x]'", 0, "{\"flag\":false,\"tag\":\"[x]\"}\n"},
        {"setting decode tagsubject T", 1, ""},
        {"setting encode deleteattachment --all-delete", 0, "T\n"},
        {"setting decode deleteattachment ''", 0, "{\"all_delete\":false}\n"},
        {"setting decode delete 'anything'", 0, "{}\n"},
        {"setting encode virusclean", 0, "\n"},
        {"setting encode delete --ip x", 2, ""},       // a field of another action
        {"setting encode archive", 2, ""},             // no ids
        {"setting encode archive --ids 5,x", 2, ""},
        {"setting encode handoff --port 99999999999", 2, ""},
        {"setting encode tagsubject --flag yes", 2, ""},
        {"setting decode frob x", 2, ""},
        {"setting decode 6 x", 2, ""},
        {"setting", 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        CliRun run = runCli(c.args);
        EXPECT_EQ(c.status, run.status);
        EXPECT_EQ(c.out, run.out);
    }
}

}  // namespace
