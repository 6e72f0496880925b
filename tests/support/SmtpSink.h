#pragma once
// A loopback SMTP peer for tests: tests/support/smtp_sink.py under the Debian interpreter (the
// one with aiosmtpd), listening on 127.0.0.1 on a port the kernel picks, so parallel tests never
// race for one. The constructor returns once the sink listens; the destructor stops it and
// removes everything it wrote. It accepts every recipient and message unless told otherwise.
//
//   smtptest::SmtpSink sink({{"later@example.net", "451 4.2.0 try later"},
//                            {"bad@example.net", "550 5.1.1 no such user"}});
//   ASSERT_TRUE(sink.ok()) << sink.error();
//   gw::SmtpResult r = gw::sendSmtp("127.0.0.1", sink.port(), from, rcpts, data);
//   std::vector<smtptest::SinkMessage> got = sink.messages();  // in the order accepted
//
// Refusals at other steps go in the second argument:
//
//   smtptest::SinkFaults faults;
//   faults.mailReply = "451 4.3.0 sender check unavailable";
//   smtptest::SmtpSink sink({}, faults);
//
// A reply may span lines: separate them with '\n' and write each with its code, "550-..." on
// all but the last. One object belongs to one test thread; messages() may be called any time.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#ifndef FA_SMTP_SINK_SCRIPT
#define FA_SMTP_SINK_SCRIPT FA_TEST_DATA "/../support/smtp_sink.py"
#endif

extern char** environ;

namespace smtptest {

// One message the sink accepted: the envelope as it arrived and the data after dot-unstuffing
// (CRLF line ends, as on the wire).
struct SinkMessage {
    std::string from;                     // empty for the null sender
    std::vector<std::string> recipients;  // only those the sink accepted
    std::string data;
};

struct SinkFaults {
    std::string mailReply;              // set: every MAIL FROM gets this reply
    std::string dataReply;              // set: the DATA command gets this reply
    std::string messageReply;           // set: the end of the data gets this reply, nothing is kept
    std::set<std::string> hangUpAt;     // RCPT TO one of these drops the connection, no reply
};

class SmtpSink {
public:
    // recipientReplies: address (as in RCPT TO, without <>) -> the reply it gets instead of 250.
    explicit SmtpSink(const std::map<std::string, std::string>& recipientReplies = {},
                      const SinkFaults& faults = {}) {
        std::string pattern = (std::filesystem::temp_directory_path() / "fa-smtp-sink-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            _error = "cannot make a temporary directory";
            return;
        }
        _dir = pattern;
        std::error_code ec;
        if (!std::filesystem::create_directory(mailDir(), ec)) {
            _error = "cannot make " + mailDir() + ": " + ec.message();
            return;
        }

        std::vector<std::string> args = {"/usr/bin/python3", FA_SMTP_SINK_SCRIPT, "--dir", mailDir()};
        for (const auto& [address, reply] : recipientReplies) args.insert(args.end(), {"--rcpt", address, reply});
        for (const auto& address : faults.hangUpAt) args.insert(args.end(), {"--hang-up", address});
        if (!faults.mailReply.empty()) args.insert(args.end(), {"--mail", faults.mailReply});
        if (!faults.dataReply.empty()) args.insert(args.end(), {"--data", faults.dataReply});
        if (!faults.messageReply.empty()) args.insert(args.end(), {"--message", faults.messageReply});
        start(args);
    }

    ~SmtpSink() {
        if (_stdin >= 0) ::close(_stdin);  // the sink leaves on its own when this closes
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
            int status = 0;
            while (::waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        std::error_code ignored;
        if (!_dir.empty()) std::filesystem::remove_all(_dir, ignored);
    }
    SmtpSink(const SmtpSink&) = delete;
    SmtpSink& operator=(const SmtpSink&) = delete;

    bool ok() const { return _port != 0; }
    const std::string& error() const { return _error; }  // why it did not start, with its stderr
    unsigned port() const { return _port; }

    // How many messages were accepted so far, without reading them.
    size_t count() const {
        size_t n = 0;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(mailDir(), ec)) n += entry.path().extension() == ".env";
        return n;
    }

    std::vector<SinkMessage> messages() const {
        std::vector<std::pair<unsigned long, SinkMessage>> found;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(mailDir(), ec)) {
            // N.env is written after N.eml: a message without it is not finished yet.
            if (entry.path().extension() != ".env") continue;
            std::string stem = entry.path().stem().string();
            if (stem.empty() || stem.find_first_not_of("0123456789") != std::string::npos) continue;
            SinkMessage m;
            std::istringstream env(readFile(entry.path().string()));
            for (std::string line; std::getline(env, line);) {
                if (line.rfind("from ", 0) == 0) m.from = line.substr(5);
                if (line.rfind("to ", 0) == 0) m.recipients.push_back(line.substr(3));
            }
            m.data = readFile(mailDir() + "/" + stem + ".eml");
            found.emplace_back(std::stoul(stem), std::move(m));
        }
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<SinkMessage> out;
        for (auto& f : found) out.push_back(std::move(f.second));
        return out;
    }

private:
    std::string mailDir() const { return _dir + "/mail"; }
    std::string logPath() const { return _dir + "/sink.log"; }

    static std::string readFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    void start(const std::vector<std::string>& args) {
        int toChild[2];
        int fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0) {
            _error = "pipe failed";
            return;
        }
        if (::pipe2(fromChild, O_CLOEXEC) != 0) {
            ::close(toChild[0]);
            ::close(toChild[1]);
            _error = "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, logPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int rc = ::posix_spawn(&_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        _stdin = toChild[1];
        if (rc != 0) {
            _pid = -1;
            ::close(fromChild[0]);
            _error = std::string("cannot start /usr/bin/python3: ") + std::strerror(rc);
            return;
        }
        // The sink prints its port once it listens; a generous wait covers a loaded machine.
        std::string line;
        pollfd p{fromChild[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos) {
            int ready = ::poll(&p, 1, 30000);
            if (ready < 0 && errno == EINTR) continue;
            char buf[64];
            ssize_t n = ready > 0 ? ::read(fromChild[0], buf, sizeof buf) : 0;
            if (n <= 0) break;
            line.append(buf, static_cast<size_t>(n));
        }
        ::close(fromChild[0]);
        unsigned long port = 0;
        if (line.find('\n') != std::string::npos) port = std::strtoul(line.c_str(), nullptr, 10);
        if (port == 0 || port > 65535) {
            _error = "the SMTP sink did not start: " + readFile(logPath());
            return;
        }
        _port = static_cast<unsigned>(port);
    }

    std::string _dir;         // owned: removed with everything in it by the destructor
    pid_t _pid = -1;          // the sink process, reaped by the destructor
    int _stdin = -1;          // write end of the sink's stdin, closed by the destructor
    unsigned _port = 0;
    std::string _error;
};

}  // namespace smtptest
