#pragma once
// A private clamd for a test: its configuration, socket, log and signature database under a
// temporary directory, the database holding only one signature, EICAR's test string by its
// MD5 and size (test.hdb), since the official database is not to be had in tests. It listens
// on `<dir>/clamd.sock` and, when asked, on 127.0.0.1 at a port picked here; `streamMaxLength`
// sets its StreamMaxLength (clamd's own default when 0). The constructor returns once clamd
// answers PING, or with error() saying why not (clamd missing: CI installs clamav-daemon); the
// destructor stops it and removes the directory. Tests run as root, as `User root` needs.
//
//   clamdtest::PrivateClamd clamd({/*tcp*/ true, /*streamMaxLength*/ 4096});
//   ASSERT_TRUE(clamd.ok()) << clamd.error();
//   ... "unix:" + clamd.socketPath(), "inet:" + std::to_string(clamd.port()) + "@127.0.0.1"
//
// One object belongs to one test thread; the daemon itself serves any number of connections.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/MilterProcess.h"

namespace clamdtest {

// The EICAR test string, which every scanner reports and which harms nothing.
inline const std::string& eicar() {
    static const std::string text = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
    return text;
}

// The name clamd reports for it from the private database.
inline const char* eicarName() { return "Test-Eicar.UNOFFICIAL"; }

struct ClamdOptions {
    bool tcp = false;
    unsigned long long streamMaxLength = 0;
};

class PrivateClamd {
public:
    explicit PrivateClamd(const ClamdOptions& options = ClamdOptions()) {
        namespace fs = std::filesystem;
        const char* binary = "/usr/sbin/clamd";
        if (!fs::exists(binary)) {
            _error = "a private clamd needs /usr/sbin/clamd (the clamav-daemon package)";
            return;
        }
        static std::atomic<int> serial{0};
        _root = fs::temp_directory_path() /
                ("fa-clamd-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
        fs::remove_all(_root);
        fs::create_directories(_root / "db");
        // MD5 and size of eicar(): a signature clamd names "Test-Eicar.UNOFFICIAL".
        std::ofstream(_root / "db/test.hdb") << "44d88612fea8a8f36de82e1278abb02f:68:Test-Eicar\n";
        std::ofstream conf(_root / "clamd.conf");
        conf << "Foreground yes\n"
             << "User root\n"
             << "LocalSocket " << socketPath() << "\n"
             << "DatabaseDirectory " << (_root / "db").string() << "\n"
             << "LogFile " << (_root / "clamd.log").string() << "\n"
             << "LogTime yes\n"
             << "SelfCheck 0\n";
        if (options.tcp) {
            _port = miltertest::freePort();
            conf << "TCPSocket " << _port << "\nTCPAddr 127.0.0.1\n";
        }
        if (options.streamMaxLength) conf << "StreamMaxLength " << options.streamMaxLength << "\n";
        conf.close();

        _pid = ::fork();
        if (_pid == 0) {
            std::string out = (_root / "clamd.out").string();
            if (std::freopen(out.c_str(), "w", stdout) == nullptr || std::freopen(out.c_str(), "a", stderr) == nullptr) {
                _exit(127);
            }
            std::string c = (_root / "clamd.conf").string();
            ::execl(binary, "clamd", "-c", c.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Loading one signature takes well under a second; a loaded machine gets thirty.
        for (int i = 0; i < 300; ++i) {
            if (pings()) return;
            int status = 0;
            if (::waitpid(_pid, &status, WNOHANG) == _pid) {
                _pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        _error = "clamd did not answer PING: " + log();
    }

    ~PrivateClamd() {
        stop();
        if (_root.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(_root, ignored);
    }
    PrivateClamd(const PrivateClamd&) = delete;
    PrivateClamd& operator=(const PrivateClamd&) = delete;

    // Stops clamd now (SIGTERM, then SIGKILL after ten seconds); the directory stays until the
    // destructor, without the socket clamd removes as it goes.
    void stop() {
        if (_pid <= 0) return;
        ::kill(_pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100 && ::waitpid(_pid, &status, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (::waitpid(_pid, &status, WNOHANG) == 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, &status, 0);
        }
        _pid = -1;
        std::error_code ignored;
        std::filesystem::remove(socketPath(), ignored);
    }

    bool ok() const { return _error.empty(); }
    const std::string& error() const { return _error; }
    std::string socketPath() const { return (_root / "clamd.sock").string(); }
    // The loopback TCP port; 0 unless asked for.
    unsigned port() const { return _port; }
    std::string log() const {
        std::stringstream s;
        s << std::ifstream(_root / "clamd.out").rdbuf() << std::ifstream(_root / "clamd.log").rdbuf();
        return s.str();
    }

private:
    // PING over the unix socket, by hand: the helper must not lean on the client it tests.
    bool pings() const {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = socketPath();
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        timeval tv{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        bool pong = false;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd, "zPING", 6, MSG_NOSIGNAL) == 6) {
            char reply[16] = {};
            ssize_t n = ::recv(fd, reply, sizeof reply - 1, 0);
            pong = n >= 5 && std::memcmp(reply, "PONG", 5) == 0;
        }
        ::close(fd);
        return pong;
    }

    std::filesystem::path _root;
    unsigned _port = 0;
    pid_t _pid = -1;
    std::string _error;
};

}  // namespace clamdtest
