// The virus scanner through `scan` and `scan --pipe` when it matters most: a notification about
// what clamd found names the virus and the file; a clamd that takes the content and never
// answers holds the message for another try once [scanner] scan_timeout has passed; content
// over clamd's own StreamMaxLength is held for good, since clamd will never take it; and a
// notification that carries the infected message passes the rules again, so a clamd that fails
// by then keeps the notification back rather than sending it unscanned. No failure may let a
// message or a copy of it leave: the relay's sink and the --out folder stay empty.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ArchiveWriter.h"
#include "support/CliRun.h"
#include "support/PrivateClamd.h"
#include "support/SampleFiles.h"
#include "support/SmtpSink.h"
#include "support/VirusMail.h"

namespace fs = std::filesystem;

namespace {

using samplefiles::base64;

using virusmail::File;
using virusmail::message;

const File kEicar{"eicar.com", "application/octet-stream", clamdtest::eicar()};

// A clamd that misbehaves on a unix socket in the test's directory, served by a thread of the
// test. Hang: it accepts every connection and reads all it is sent, and never answers.
// DiesOnSecondSighting: it answers as the private clamd would (EICAR's name when the stream holds
// the EICAR string, clean otherwise) until it sees EICAR a second time; then it closes that
// connection without a reply and stops listening, so every later connect is refused. Which
// connection that is does not depend on how many other parts were scanned before it.
class FakeClamd {
public:
    enum class Mode { Hang, DiesOnSecondSighting };

    FakeClamd(std::string path, Mode mode) : _path(std::move(path)), _mode(mode) {
        _listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        _stop = ::eventfd(0, EFD_CLOEXEC);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, _path.c_str(), sizeof addr.sun_path - 1);
        ::unlink(_path.c_str());
        if (_listener < 0 || _stop < 0 || _path.size() >= sizeof addr.sun_path ||
            ::bind(_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(_listener, 16) != 0) {
            _error = std::string("cannot listen on ") + _path + ": " + std::strerror(errno);
            return;
        }
        _thread = std::thread([this] { serve(); });
    }
    ~FakeClamd() {
        if (_thread.joinable()) {
            uint64_t one = 1;
            if (::write(_stop, &one, sizeof one) != sizeof one) std::abort();
            _thread.join();
        }
        if (_listener >= 0) ::close(_listener);
        if (_stop >= 0) ::close(_stop);
        ::unlink(_path.c_str());
    }
    FakeClamd(const FakeClamd&) = delete;
    FakeClamd& operator=(const FakeClamd&) = delete;

    bool ok() const { return _error.empty(); }
    const std::string& error() const { return _error; }
    std::string address() const { return "unix:" + _path; }
    // Connections accepted so far.
    int accepted() const { return _accepted; }
    // Streams seen holding EICAR so far.
    int sightings() const { return _sightings; }

private:
    struct Conn {
        int fd;
        std::string in;
    };

    void serve() {
        std::vector<Conn> conns;
        for (;;) {
            std::vector<pollfd> fds{{_stop, POLLIN, 0}, {_listener, POLLIN, 0}};
            for (const Conn& c : conns) fds.push_back({c.fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[0].revents != 0) break;
            if (_listener >= 0 && (fds[1].revents & POLLIN) != 0) {
                int c = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    conns.push_back({c, {}});
                    ++_accepted;
                }
            }
            // Newly accepted connections are polled on the next round.
            for (size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                Conn& c = conns[i - 2];
                char buffer[65536];
                ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    ::close(c.fd);
                    c.fd = -1;
                    continue;
                }
                if (_mode == Mode::Hang) continue;
                c.in.append(buffer, static_cast<size_t>(n));
                std::string content;
                if (!streamEnded(c.in, content)) continue;
                const bool infected = content.find(clamdtest::eicar()) != std::string::npos;
                if (infected && ++_sightings >= 2) {
                    ::close(c.fd);
                    c.fd = -1;
                    ::close(_listener);
                    _listener = -1;
                    ::unlink(_path.c_str());
                    continue;
                }
                const std::string reply =
                    infected ? std::string("stream: ") + clamdtest::eicarName() + " FOUND" : std::string("stream: OK");
                ::send(c.fd, reply.c_str(), reply.size() + 1, MSG_NOSIGNAL);
                ::close(c.fd);
                c.fd = -1;
            }
            std::vector<Conn> open;
            for (Conn& c : conns) {
                if (c.fd >= 0) open.push_back(std::move(c));
            }
            conns.swap(open);
        }
        for (const Conn& c : conns) ::close(c.fd);
    }

    // "zINSTREAM\0", then chunks of a 4-byte big-endian length and the bytes, a zero length last.
    static bool streamEnded(const std::string& in, std::string& content) {
        const std::string command("zINSTREAM\0", 10);
        if (in.size() < command.size()) return false;
        size_t at = command.size();
        content.clear();
        while (in.size() >= at + 4) {
            const auto* p = reinterpret_cast<const unsigned char*>(in.data() + at);
            const size_t n = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | size_t(p[3]);
            if (n == 0) return true;
            if (in.size() < at + 4 + n) return false;
            content.append(in, at + 4, n);
            at += 4 + n;
        }
        return false;
    }

    std::string _path;
    Mode _mode;
    int _listener = -1;
    int _stop = -1;
    std::atomic<int> _sightings{0};
    std::atomic<int> _accepted{0};
    std::string _error;
    std::thread _thread;
};

class VirusFailures : public clitest::CliTest {
protected:
    // The notification record 1 of the store s.db.
    void addNotification(const std::vector<std::string>& fields) {
        std::vector<std::string> argv = {FA_CLI_BINARY, "admin", "--store", "s.db", "add", "notify",
                                         "--name",      "alert", "--sender", "gw@example.net", "--recipients",
                                         "admin@example.net;"};
        argv.insert(argv.end(), fields.begin(), fields.end());
        clitest::CliRun r = clitest::runProgram(dir.string(), argv);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // The messages in one queue of the spool: "hold", or "retry" for what may pass later.
    std::vector<std::string> queued(const std::string& queue) const {
        std::vector<std::string> out;
        if (!fs::exists(dir / "var/spool" / queue)) return out;
        for (const auto& e : fs::recursive_directory_iterator(dir / "var/spool" / queue)) {
            if (e.path().extension() == ".eml") out.push_back(clitest::readFile(e.path()));
        }
        return out;
    }
};

// The notification body is base64 after its header.
std::string notificationBody(const smtptest::SinkMessage& m) {
    return samplefiles::unbase64(m.data.substr(m.data.find("\r\n\r\n") + 4));
}

// What clamd found reaches the notification of the rule that matched: the virus's name and
// the file it was in, the zip itself when the virus was a member of it.
TEST_F(VirusFailures, TheNotificationNamesTheVirusAndTheFile) {
    clamdtest::PrivateClamd clamd;
    ASSERT_TRUE(clamd.ok()) << clamd.error();
    smtptest::SmtpSink sink;
    ASSERT_TRUE(sink.ok()) << sink.error();
    write("rules.ini", "[General-Notification]\nPreferredCharset = utf-8\n[gateway]\nstore = s.db\nspool = var/spool\n"
                       "smtp_relay = 127.0.0.1:" + std::to_string(sink.port()) + "\n[scanner]\nclamd = unix:" +
                           clamd.socketPath() + "\n[rule virus]\nid = 1\nvirus = yes\naction = notify:1-1\n"
                           "action = deleteattachment:F\n");
    addNotification({"--subject", "Virus %VIRUSNAME% in %FILENAME%", "--body",
                     "Removed %FILENAME%: it carried %VIRUSNAME% (%DETECTED%)."});
    const File doc{"notes.pdf", "application/pdf", "%PDF-1.4\n1 0 obj\n<<>>\nendobj\n"};
    const File zipped{"invoice.zip", "application/zip",
                      archivetest::makeArchive({{"readme.txt", "hello"}, {"eicar.com", clamdtest::eicar()}})};
    const std::string name = clamdtest::eicarName();
    struct Case {
        const char* what;
        std::vector<File> files;
        std::string file;      // the part the rule marked
        std::string detected;  // where in it the virus is
    };
    const Case cases[] = {
        {"an EICAR attachment", {doc, kEicar}, "eicar.com", "eicar.com"},
        // The archive goes whole; the report names the member.
        {"EICAR inside a zip", {zipped, doc}, "invoice.zip", "invoice.zip/eicar.com"},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write("m.eml", message(c.files));
        clitest::CliRun r = clitest::runCli(dir, "scan --config rules.ini --json m.eml");
        ASSERT_EQ(r.status, 0) << r.err << r.out;
        std::vector<smtptest::SinkMessage> got = sink.messages();
        ASSERT_EQ(got.size(), seen + 2) << r.out;
        const smtptest::SinkMessage* note = nullptr;
        const smtptest::SinkMessage* delivered = nullptr;
        for (size_t i = seen; i < got.size(); ++i) (got[i].from == "gw@example.net" ? note : delivered) = &got[i];
        seen = got.size();
        ASSERT_TRUE(note != nullptr && delivered != nullptr) << r.out;
        EXPECT_EQ(note->recipients, std::vector<std::string>{"admin@example.net"});
        EXPECT_NE(note->data.find("Subject: Virus " + name + " in " + c.file + "\r\n"), std::string::npos)
            << note->data;
        const std::string body = notificationBody(*note);
        EXPECT_NE(body.find("Removed " + c.file + ": it carried " + name + " (virus " + name + ": " + c.detected + ")."),
                  std::string::npos)
            << body;
        // The message itself goes on without the infected part.
        EXPECT_EQ(delivered->recipients, std::vector<std::string>{"bob@example.net"});
        EXPECT_EQ(delivered->data.find(base64(clamdtest::eicar())), std::string::npos) << delivered->data;
        EXPECT_EQ(delivered->data.find(c.file), std::string::npos) << delivered->data;
        EXPECT_NE(delivered->data.find(base64(doc.bytes)), std::string::npos) << delivered->data;
    }
}

// clamd gave no verdict: one that read the content and never answered is a failure that may
// pass (held as it came in hold, not retry, whose run would deliver it without the rules; the
// pipe leaves the message with Postfix);
// content clamd refuses as over its own StreamMaxLength never passes (held for good, by the
// pipe too). Either way the reason says what clamd did, and nothing of the message leaves.
TEST_F(VirusFailures, NoVerdictHoldsTheMessageAndNothingLeaves) {
    FakeClamd hanging((dir / "hang.sock").string(), FakeClamd::Mode::Hang);
    ASSERT_TRUE(hanging.ok()) << hanging.error();
    // Our own limit is well above clamd's: clamd is the one that refuses.
    clamdtest::PrivateClamd small({false, 4096});
    ASSERT_TRUE(small.ok()) << small.error();
    smtptest::SmtpSink sink;
    ASSERT_TRUE(sink.ok()) << sink.error();
    const File big{"big.bin", "application/octet-stream", std::string(64 * 1024, 'x')};
    const File doc{"notes.pdf", "application/pdf", "%PDF-1.4\n1 0 obj\n<<>>\nendobj\n"};
    struct Case {
        const char* what;
        std::string scanner;  // the [scanner] section's keys
        std::vector<File> files;
        bool temporary;
        std::vector<std::string> reason;  // the hold reason holds each of these
        int pipeStatus;
        size_t heldByPipe;  // messages the pipe put in the hold queue
    };
    const Case cases[] = {
        {"clamd never answers",
         "clamd = " + hanging.address() + "\nscan_timeout = 1\n",
         {kEicar, doc},
         true,
         {"rule virus: virus scan failed: clamd at '" + hanging.address() + "'",
          "timed out after 1 s waiting for the reply"},
         75,
         0},
        {"over clamd's StreamMaxLength",
         "clamd = unix:" + small.socketPath() + "\nstream_max_length = 1048576\n",
         {big},
         false,
         {"rule virus: cannot be scanned for viruses: big.bin: clamd at 'unix:" + small.socketPath() +
          "': size limit exceeded"},
         0,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "var");
        write("rules.ini", "[gateway]\nstore =\nspool = var/spool\nsmtp_relay = 127.0.0.1:" +
                               std::to_string(sink.port()) + "\n[scanner]\n" + c.scanner +
                               "[rule virus]\nid = 1\nvirus = yes\naction = deleteattachment:F\n");
        write("m.eml", message(c.files));
        clitest::CliRun r = clitest::runCli(dir, "scan --config rules.ini --json m.eml");
        EXPECT_EQ(r.status, 1) << r.err;
        nlohmann::json m = nlohmann::json::parse(r.out)["messages"][0];
        EXPECT_EQ(m["disposition"]["fate"], "held") << m.dump(1);
        EXPECT_EQ(m["disposition"]["temporary"], c.temporary) << m.dump(1);
        const std::string reason = m["disposition"].value("reason", "");
        for (const std::string& part : c.reason) EXPECT_NE(reason.find(part), std::string::npos) << reason;
        EXPECT_EQ(m["rules"], nlohmann::json::array()) << m.dump(1);
        // The held copy is the message as it came, the part the rule could not judge included.
        const std::vector<std::string> kept = queued("hold");
        ASSERT_EQ(kept.size(), 1u) << m.dump(1);
        for (const File& f : c.files) EXPECT_NE(kept[0].find(base64(f.bytes)), std::string::npos) << f.name;
        EXPECT_TRUE(queued("retry").empty());

        fs::remove_all(dir / "var");
        r = clitest::runCli(dir, "scan --pipe --config rules.ini --from alice@example.org -- bob@example.net < m.eml");
        EXPECT_EQ(r.status, c.pipeStatus) << r.err;
        if (c.pipeStatus != 0) {
            for (const std::string& part : c.reason) EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
        }
        EXPECT_EQ(queued("hold").size(), c.heldByPipe);
        // Left with Postfix means left nowhere here.
        EXPECT_TRUE(queued("retry").empty());
        EXPECT_TRUE(queued("outbox").empty());
        EXPECT_EQ(sink.count(), 0u);
    }
    // One wait per message, not one per part: after the first timeout the other part was not
    // sent to the same clamd (one connection for the scan, one for the pipe).
    EXPECT_EQ(hanging.accepted(), 2);
}

// A notification that encloses the infected message is scanned again before it is sent. With a
// clamd that answers, the rule recognises its own notification and it goes out; with one that
// fails by then, the notification is kept in the hold queue, never sent unscanned, and the
// message itself, whose own scan was whole, goes on without its virus.
TEST_F(VirusFailures, ARescanThatGetsNoVerdictKeepsTheNotificationBack) {
    clamdtest::PrivateClamd clamd;
    ASSERT_TRUE(clamd.ok()) << clamd.error();
    smtptest::SmtpSink sink;
    ASSERT_TRUE(sink.ok()) << sink.error();
    addNotification({"--subject", "Virus %VIRUSNAME%", "--body", "Found %VIRUSNAME% in %FILENAME%.", "--attach"});
    write("m.eml", message({kEicar}));
    const std::string subject = "Subject: Virus " + std::string(clamdtest::eicarName()) + "\r\n";
    for (const bool dies : {false, true}) {
        SCOPED_TRACE(dies ? "clamd fails on the rescan" : "clamd answers the rescan");
        fs::remove_all(dir / "var");
        std::unique_ptr<FakeClamd> fake;
        std::string address = "unix:" + clamd.socketPath();
        if (dies) {
            fake = std::make_unique<FakeClamd>((dir / "dies.sock").string(), FakeClamd::Mode::DiesOnSecondSighting);
            ASSERT_TRUE(fake->ok()) << fake->error();
            address = fake->address();
        }
        write("rules.ini", "[General-Notification]\nPreferredCharset = utf-8\n[gateway]\nstore = s.db\n"
                           "spool = var/spool\nsmtp_relay = 127.0.0.1:" + std::to_string(sink.port()) +
                               "\n[scanner]\nclamd = " + address + "\nconnect_timeout = 2\nscan_timeout = 5\n"
                               "[rule virus]\nid = 1\nvirus = yes\naction = notify:1-1\naction = deleteattachment:F\n");
        const size_t before = sink.count();
        clitest::CliRun r = clitest::runCli(dir, "scan --config rules.ini --json m.eml");
        nlohmann::json m = nlohmann::json::parse(r.out)["messages"][0];
        std::vector<smtptest::SinkMessage> got = sink.messages();
        ASSERT_GE(got.size(), before);
        const std::vector<smtptest::SinkMessage> sent(got.begin() + static_cast<long>(before), got.end());
        const smtptest::SinkMessage* note = nullptr;
        const smtptest::SinkMessage* delivered = nullptr;
        for (const auto& g : sent) (g.from == "gw@example.net" ? note : delivered) = &g;

        // The message's own scan found the virus either way: it goes on without it.
        EXPECT_EQ(m["disposition"]["fate"], "delivered") << m.dump(1);
        ASSERT_TRUE(delivered != nullptr) << m.dump(1);
        EXPECT_EQ(delivered->data.find(base64(clamdtest::eicar())), std::string::npos) << delivered->data;
        if (!dies) {
            EXPECT_EQ(r.status, 0) << r.err << m.dump(1);
            ASSERT_EQ(sent.size(), 2u) << m.dump(1);
            ASSERT_TRUE(note != nullptr) << m.dump(1);
            EXPECT_NE(note->data.find("X-kolm-reprocess-type: notification"), std::string::npos) << note->data;
            EXPECT_NE(note->data.find(subject), std::string::npos) << note->data;
            // The enclosed message is the one received, infected part and all.
            EXPECT_NE(note->data.find(base64(clamdtest::eicar())), std::string::npos);
            EXPECT_TRUE(queued("hold").empty());
            continue;
        }
        // The failure met was the rescan's: the fake answered the message's own scan.
        EXPECT_EQ(fake->sightings(), 2);
        EXPECT_EQ(sent.size(), 1u) << m.dump(1);
        EXPECT_EQ(note, nullptr) << note->data;
        // The notify action failed, and the scan says not all went well.
        EXPECT_EQ(r.status, 1) << r.err;
        ASSERT_EQ(m["notifications"].size(), 1u) << m.dump(1);
        EXPECT_EQ(m["notifications"][0]["destination"], "hold") << m.dump(1);
        EXPECT_EQ(m["notifications"][0]["error"], 1005) << m.dump(1);
        // Its reason names what the rescan met.
        const std::string why = m["notifications"][0].value("reason", "");
        EXPECT_NE(why.find("an action failed when the message was scanned: rule virus: virus scan failed: clamd at"),
                  std::string::npos)
            << m.dump(1);
        ASSERT_EQ(m["actions"].size(), 2u) << m.dump(1);
        EXPECT_EQ(m["actions"][0]["type"], "notify");
        EXPECT_EQ(m["actions"][0]["result"], false);
        // The notification waits in the hold queue as composed, with the message it encloses.
        const std::vector<std::string> kept = queued("hold");
        ASSERT_EQ(kept.size(), 1u) << m.dump(1);
        EXPECT_NE(kept[0].find("X-kolm-reprocess-type: notification"), std::string::npos) << kept[0];
        EXPECT_NE(kept[0].find(subject), std::string::npos) << kept[0];
        EXPECT_NE(kept[0].find(base64(clamdtest::eicar())), std::string::npos) << kept[0];
        EXPECT_TRUE(queued("retry").empty());
    }
}

}  // namespace
