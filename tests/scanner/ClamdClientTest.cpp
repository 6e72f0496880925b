// Guards the clamd client: verdicts from a real private clamd over both kinds of socket, that
// no failure (a stopped daemon, one that never answers, one that answers something else) is
// ever read as clean, and the [scanner] settings with their one-line refusals.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClamdClient.h"
#include "ScannerSettings.h"
#include "support/ArchiveWriter.h"
#include "support/MilterProcess.h"
#include "support/PrivateClamd.h"

namespace {

using Kind = gw::ScanVerdict::Kind;

gw::ScannerSettings settingsFor(const std::string& clamd, unsigned scanTimeout = 10,
                                unsigned long long streamMax = 26214400) {
    gw::ScannerSettings s;
    std::string why;
    EXPECT_TRUE(gw::parseClamdAddress(clamd, s.address, why)) << why;
    s.clamd = clamd;
    s.connectTimeoutSeconds = 2;
    s.scanTimeoutSeconds = scanTimeout;
    s.streamMaxLength = streamMax;
    return s;
}

// A loopback peer that plays clamd badly: it listens on a port of its own and answers one
// connection with `reply` (nothing at all when empty), then closes: once the stream has ended,
// or at once without reading (Early). A Silent one never even accepts: the kernel completes the
// connect, and nobody reads or answers.
enum class Fake { Silent, AfterStream, Early };

class FakeClamd {
public:
    FakeClamd(std::string reply, Fake mode) : _reply(std::move(reply)), _mode(mode) {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(_fd, 8) != 0 ||
            ::getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return;
        }
        _port = ntohs(addr.sin_port);
        if (mode != Fake::Silent) _thread = std::thread([this] { serveOne(); });
    }
    ~FakeClamd() {
        ::shutdown(_fd, SHUT_RDWR);
        if (_thread.joinable()) _thread.join();
        ::close(_fd);
    }
    FakeClamd(const FakeClamd&) = delete;
    FakeClamd& operator=(const FakeClamd&) = delete;
    std::string address() const { return "inet:" + std::to_string(_port) + "@127.0.0.1"; }

private:
    void serveOne() {
        int c = ::accept(_fd, nullptr, nullptr);
        if (c < 0) return;
        std::string got;
        char buffer[4096];
        const std::string end("\0\0\0\0", 4);
        while (_mode == Fake::AfterStream && (got.size() < end.size() || got.compare(got.size() - end.size(), end.size(), end) != 0)) {
            ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        if (!_reply.empty()) ::send(c, _reply.data(), _reply.size(), MSG_NOSIGNAL);
        ::close(c);
    }

    std::string _reply;
    Fake _mode;
    int _fd = -1;
    unsigned _port = 0;
    std::thread _thread;
};

// One clamd for the verdict table: both sockets, a stream limit small enough to pass cheaply.
class RealClamd : public ::testing::Test {
protected:
    static constexpr unsigned long long kClamdStreamMax = 1000000;
    static void SetUpTestSuite() { clamd = std::make_unique<clamdtest::PrivateClamd>(clamdtest::ClamdOptions{true, kClamdStreamMax}); }
    static void TearDownTestSuite() { clamd.reset(); }
    void SetUp() override { ASSERT_TRUE(clamd->ok()) << clamd->error(); }
    static std::unique_ptr<clamdtest::PrivateClamd> clamd;
};
std::unique_ptr<clamdtest::PrivateClamd> RealClamd::clamd;

TEST_F(RealClamd, VerdictsOverUnixAndInetSockets) {
    std::string text;
    for (int i = 0; i < 400; ++i) text += "Quarterly figures, line " + std::to_string(i) + ", nothing to see.\r\n";
    const std::string zipped = archivetest::makeArchive({{"notes.txt", "read me\n"}, {"docs/eicar.com", clamdtest::eicar()}});
    // Several chunks, with the signature nowhere in them.
    const std::string large(3 * gw::ClamdClient::kChunkSize + 17, 'a');
    struct Case {
        const char* name;
        std::string content;
        unsigned long long ourLimit;
        Kind kind;
        std::string virus;
    } cases[] = {
        {"eicar", clamdtest::eicar(), 26214400, Kind::Infected, clamdtest::eicarName()},
        {"clean text", text, 26214400, Kind::Clean, ""},
        {"empty", "", 26214400, Kind::Clean, ""},
        {"eicar in a zip", zipped, 26214400, Kind::Infected, clamdtest::eicarName()},
        // Past clamd's StreamMaxLength: clamd says so and closes while we still send.
        {"over clamd's limit", std::string(2 * kClamdStreamMax, 'b'), 26214400, Kind::OverLimit, ""},
        // Past our own stream_max_length: never sent.
        {"over our limit", clamdtest::eicar(), 10, Kind::OverLimit, ""},
        {"several chunks", large, 26214400, Kind::Clean, ""},
    };
    const std::string addresses[] = {"unix:" + clamd->socketPath(),
                                     "inet:" + std::to_string(clamd->port()) + "@127.0.0.1"};
    for (const std::string& address : addresses) {
        for (const auto& c : cases) {
            SCOPED_TRACE(address + ": " + c.name);
            gw::ClamdClient client(settingsFor(address, 10, c.ourLimit));
            gw::ScanVerdict verdict;
            gw::Status s = client.scan(c.content, verdict);
            ASSERT_TRUE(s.ok()) << s.text() << "\n" << clamd->log();
            EXPECT_EQ(verdict.kind, c.kind);
            EXPECT_EQ(verdict.virusName, c.virus);
        }
        gw::Status pong = gw::ClamdClient(settingsFor(address)).ping();
        EXPECT_TRUE(pong.ok()) << pong.text();
    }
}

TEST_F(RealClamd, ConcurrentScansEachGetTheirOwnVerdict) {
    gw::ClamdClient client(settingsFor("unix:" + clamd->socketPath()));
    std::vector<std::thread> threads;
    std::vector<int> right(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                bool infected = (t + i) % 2 == 0;
                gw::ScanVerdict v;
                gw::Status s = client.scan(infected ? clamdtest::eicar() : std::string("clean ") + std::to_string(i), v);
                right[t] += s.ok() && v.kind == (infected ? Kind::Infected : Kind::Clean);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(right[t], 10) << "thread " << t;
}

TEST(ClamdClient, FailuresAreTemporaryAndNeverClean) {
    // A daemon that was there and stopped: the socket is gone.
    clamdtest::PrivateClamd clamd;
    ASSERT_TRUE(clamd.ok()) << clamd.error();
    const std::string unixAddress = "unix:" + clamd.socketPath();
    gw::ClamdClient stopped(settingsFor(unixAddress));
    gw::ScanVerdict before;
    ASSERT_TRUE(stopped.scan(clamdtest::eicar(), before).ok());
    clamd.stop();

    FakeClamd silent("", Fake::Silent);
    FakeClamd erring(std::string("Can't allocate memory ERROR", 28), Fake::AfterStream);
    FakeClamd closing("", Fake::AfterStream);
    FakeClamd babbling(std::string("stream: maybe\0", 14), Fake::AfterStream);
    // Cut short: the text so far reads as clean, the NUL that would make it the whole reply never came.
    FakeClamd unterminated("stream: OK", Fake::AfterStream);
    struct Case {
        const char* name;
        std::string address;
        unsigned scanTimeout;
        std::string text;  // the failure's text holds this
    } cases[] = {
        {"stopped", unixAddress, 10, "clamd at '" + unixAddress + "': connect: No such file or directory"},
        {"refused", "inet:" + std::to_string(miltertest::freePort()) + "@127.0.0.1", 10, "connect: Connection refused"},
        {"never answers", silent.address(), 1, "timed out after 1 s waiting for the reply"},
        {"error reply", erring.address(), 10, "failed: Can't allocate memory ERROR"},
        {"closes without a reply", closing.address(), 10, "closed the connection without a reply"},
        {"no verdict", babbling.address(), 10, "gave a reply that is no verdict: 'stream: maybe'"},
        {"cut short", unterminated.address(), 10, "closed the connection in the middle of its reply: 'stream: OK'"},
        {"unresolvable", "inet:3310@host.invalid", 10, "cannot resolve 'host.invalid'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gw::ClamdClient client(settingsFor(c.address, c.scanTimeout));
        gw::ScanVerdict verdict{Kind::Infected, "untouched"};
        auto start = std::chrono::steady_clock::now();
        gw::Status s = client.scan(std::string("hello"), verdict);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(c.scanTimeout + 2));
        ASSERT_FALSE(s.ok());
        EXPECT_TRUE(s.temporary());
        EXPECT_NE(s.text().find(c.text), std::string::npos) << s.text();
        EXPECT_EQ(s.text().find('\n'), std::string::npos) << s.text();
        EXPECT_EQ(verdict.virusName, "untouched");
    }
    EXPECT_FALSE(stopped.ping().ok());

    // "Clean" before the content was read, the connection closed on the rest: a verdict on bytes
    // clamd never saw. Large enough that the loopback's buffers cannot take it all before the close.
    FakeClamd early(std::string("stream: OK\0", 11), Fake::Early);
    const std::string big(64u << 20, 'x');
    gw::ScanVerdict v{Kind::Infected, "untouched"};
    gw::Status s = gw::ClamdClient(settingsFor(early.address(), 10, big.size())).scan(big, v);
    EXPECT_TRUE(s.temporary()) << s.text();
    EXPECT_NE(s.text().find("answered 'stream: OK' before the content was sent whole"), std::string::npos) << s.text();
    EXPECT_EQ(v.virusName, "untouched");
}

TEST(ClamdReply, OnlyTheExactVerdictFormsAreVerdicts) {
    struct Case {
        std::string reply;
        bool ok;
        Kind kind;
        std::string virus;
    } cases[] = {
        {"stream: OK", true, Kind::Clean, ""},
        {"stream: OK\n", true, Kind::Clean, ""},
        {"stream: Test-Eicar.UNOFFICIAL FOUND", true, Kind::Infected, "Test-Eicar.UNOFFICIAL"},
        {"stream: Heuristics.Phishing.Email.SpoofedDomain FOUND", true, Kind::Infected,
         "Heuristics.Phishing.Email.SpoofedDomain"},
        {"stream: Name With Spaces FOUND", true, Kind::Infected, "Name With Spaces"},
        {"INSTREAM size limit exceeded. ERROR", true, Kind::OverLimit, ""},
        {"stream: FOUND", false, Kind::Clean, ""},
        {"stream: OK FOUNDx", false, Kind::Clean, ""},
        {"stream: lstat() failed: No such file or directory. ERROR", false, Kind::Clean, ""},
        {"COMMAND READ TIMED OUT", false, Kind::Clean, ""},
        {"UNKNOWN COMMAND", false, Kind::Clean, ""},
        {"OK", false, Kind::Clean, ""},
        {"", false, Kind::Clean, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        gw::ScanVerdict v{Kind::Clean, "untouched"};
        gw::Status s = gw::parseClamdReply(c.reply, "clamd at 'unix:/x'", v);
        EXPECT_EQ(s.ok(), c.ok) << s.text();
        if (c.ok) {
            EXPECT_EQ(v.kind, c.kind);
            EXPECT_EQ(v.virusName, c.virus);
        } else {
            EXPECT_TRUE(s.temporary());
            EXPECT_EQ(s.text().rfind("clamd at 'unix:/x'", 0), 0u) << s.text();
            EXPECT_EQ(v.virusName, "untouched");
        }
    }
}

TEST(ScannerSettings, ReadsTheSectionAndRefusesBadValuesInOneLine) {
    {
        gw::GatewaySettings none;
        gw::ScannerSettings s;
        std::string error;
        ASSERT_TRUE(gw::readScannerSettings(none, s, error)) << error;
        EXPECT_FALSE(s.enabled());
        EXPECT_EQ(s.connectTimeoutSeconds, 5u);
        EXPECT_EQ(s.scanTimeoutSeconds, 60u);
        EXPECT_EQ(s.streamMaxLength, 26214400u);
        EXPECT_FALSE(s.holdOnFailure);
        EXPECT_FALSE(s.passUnscanned);
    }
    {
        gw::GatewaySettings settings;
        settings.set("scanner", "on_failure", "hold");
        settings.set("scanner", "pass_unscanned", "yes");
        gw::ScannerSettings s;
        std::string error;
        ASSERT_TRUE(gw::readScannerSettings(settings, s, error)) << error;
        EXPECT_TRUE(s.holdOnFailure);
        EXPECT_TRUE(s.passUnscanned);
    }
    struct Good {
        const char* clamd;
        gw::ClamdAddress::Kind kind;
        const char* pathOrHost;
        unsigned port;
    } good[] = {
        {"unix:/run/clamav/clamd.ctl", gw::ClamdAddress::Kind::Unix, "/run/clamav/clamd.ctl", 0},
        {"local:/run/clamav/clamd.ctl", gw::ClamdAddress::Kind::Unix, "/run/clamav/clamd.ctl", 0},
        {"inet:3310@127.0.0.1", gw::ClamdAddress::Kind::Inet, "127.0.0.1", 3310},
        {"inet:3310@av.example.org", gw::ClamdAddress::Kind::Inet, "av.example.org", 3310},
        {"inet6:3310@::1", gw::ClamdAddress::Kind::Inet6, "::1", 3310},
        {"inet6:3310@[::1]", gw::ClamdAddress::Kind::Inet6, "::1", 3310},
    };
    for (const auto& g : good) {
        SCOPED_TRACE(g.clamd);
        gw::GatewaySettings settings;
        settings.set("scanner", "clamd", g.clamd);
        settings.set("scanner", "connect_timeout", "3");
        settings.set("scanner", "scan_timeout", " 120 ");
        settings.set("scanner", "stream_max_length", "1048576");
        gw::ScannerSettings s;
        std::string error;
        ASSERT_TRUE(gw::readScannerSettings(settings, s, error)) << error;
        EXPECT_TRUE(s.enabled());
        EXPECT_EQ(s.clamd, g.clamd);
        EXPECT_EQ(s.address.kind, g.kind);
        EXPECT_EQ(g.kind == gw::ClamdAddress::Kind::Unix ? s.address.path : s.address.host, g.pathOrHost);
        EXPECT_EQ(s.address.port, g.port);
        EXPECT_EQ(s.connectTimeoutSeconds, 3u);
        EXPECT_EQ(s.scanTimeoutSeconds, 120u);
        EXPECT_EQ(s.streamMaxLength, 1048576u);
    }
    struct Bad {
        const char* key;
        std::string value;
        const char* error;
    } bad[] = {
        {"clamd", "/run/clamav/clamd.ctl", "[scanner] clamd = '/run/clamav/clamd.ctl' is not unix:PATH, inet:PORT@HOST or inet6:PORT@HOST"},
        {"clamd", "unix:clamd.ctl", "[scanner] clamd = 'unix:clamd.ctl' must name an absolute socket path"},
        {"clamd", "unix:/" + std::string(200, 'd'), "names a socket path longer than 107 bytes"},
        {"clamd", "inet:3310", "[scanner] clamd = 'inet:3310' is not inet:PORT@HOST with a port from 1 to 65535"},
        {"clamd", "inet:70000@127.0.0.1", "is not inet:PORT@HOST with a port from 1 to 65535"},
        {"clamd", "inet6:x@::1", "is not inet6:PORT@HOST with a port from 1 to 65535"},
        {"clamd", "inet:3310@", "is not inet:PORT@HOST"},
        {"connect_timeout", "0", "[scanner] connect_timeout = '0' must be a number of seconds from 1 to 86400"},
        {"scan_timeout", "5s", "[scanner] scan_timeout = '5s' must be a number of seconds from 1 to 86400"},
        {"scan_timeout", "86401", "must be a number of seconds from 1 to 86400"},
        {"stream_max_length", "-1", "[scanner] stream_max_length = '-1' must be a number of bytes from 1 to 4294967295"},
        {"stream_max_length", "25M", "must be a number of bytes from 1 to 4294967295"},
        {"stream_max_length", "4294967296", "must be a number of bytes from 1 to 4294967295"},
        {"on_failure", "accept", "[scanner] on_failure = 'accept' is neither tempfail nor hold"},
        {"pass_unscanned", "true", "[scanner] pass_unscanned = 'true' is neither yes nor no"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(std::string(b.key) + " = " + b.value);
        gw::GatewaySettings settings;
        settings.set("scanner", "clamd", "unix:/run/clamav/clamd.ctl");
        settings.set("scanner", b.key, b.value);
        gw::ScannerSettings s;
        std::string error;
        EXPECT_FALSE(gw::readScannerSettings(settings, s, error));
        EXPECT_NE(error.find(b.error), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
        EXPECT_FALSE(s.enabled()) << "a refused section leaves the caller's settings as they were";
    }
}

}  // namespace
