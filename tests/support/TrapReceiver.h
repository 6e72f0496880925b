#pragma once
// A loopback SNMP trap receiver for tests: snmptrapd in the foreground on 127.0.0.1 and a UDP
// port picked free just before it starts, accepting only the community it is given, writing
// one line per trap ("TRAP|<security info>|<varbinds with numeric OIDs>") to a file of its own.
// The constructor returns once snmptrapd listens; the destructor stops it and removes its files.
//
//   traptest::TrapReceiver traps("sekrit");
//   ASSERT_TRUE(traps.ok()) << traps.error();
//   ... send to "127.0.0.1:" + std::to_string(traps.port()) ...
//   std::vector<std::string> got = traps.waitFor(1);
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace traptest {

class TrapReceiver {
public:
    explicit TrapReceiver(const std::string& community) {
        std::string pattern = (std::filesystem::temp_directory_path() / "fa-traps-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            _error = "cannot make a temporary directory";
            return;
        }
        _dir = pattern;
        std::ofstream(_dir + "/snmptrapd.conf") << "authCommunity log,execute,net " << community << "\n";
        // A port may be taken between the probe and snmptrapd's bind: try a few.
        for (int attempt = 0; attempt < 5 && _port == 0; ++attempt) {
            unsigned port = freeUdpPort();
            if (port == 0) continue;
            if (start(port)) _port = port;
        }
        if (_port == 0 && _error.empty()) _error = "snmptrapd did not start: " + log();
    }
    ~TrapReceiver() {
        stop();
        std::error_code ignored;
        if (!_dir.empty()) std::filesystem::remove_all(_dir, ignored);
    }
    TrapReceiver(const TrapReceiver&) = delete;
    TrapReceiver& operator=(const TrapReceiver&) = delete;

    bool ok() const { return _port != 0; }
    const std::string& error() const { return _error; }
    unsigned port() const { return _port; }
    std::string server() const { return "127.0.0.1:" + std::to_string(_port); }

    // The trap lines received so far, waiting up to five seconds for at least `count`.
    std::vector<std::string> waitFor(size_t count) const {
        std::vector<std::string> lines;
        for (int i = 0; i < 100; ++i) {
            lines = traps();
            if (lines.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return lines;
    }
    std::vector<std::string> traps() const {
        std::vector<std::string> out;
        std::istringstream in(log());
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("TRAP|", 0) == 0) out.push_back(line);
        }
        return out;
    }

private:
    static unsigned freeUdpPort() {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) return 0;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        unsigned port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port = ntohs(a.sin_port);
        }
        ::close(fd);
        return port;
    }
    std::string log() const {
        std::stringstream s;
        s << std::ifstream(_dir + "/traps.log").rdbuf();
        return s.str();
    }
    bool start(unsigned port) {
        stop();
        std::string logPath = _dir + "/traps.log";
        std::vector<std::string> args = {"/usr/sbin/snmptrapd", "-f", "-Lf", logPath, "-On", "-C", "-m", "",
                                         "-c", _dir + "/snmptrapd.conf", "-F", "TRAP|%P|%v\n",
                                         "udp:127.0.0.1:" + std::to_string(port)};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (_dir + "/stdout.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (_dir + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int rc = posix_spawn(&_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            _pid = -1;
            _error = std::string("cannot run snmptrapd: ") + std::strerror(rc);
            return false;
        }
        // snmptrapd writes its version line once it listens; it exits when the port is taken.
        for (int i = 0; i < 100; ++i) {
            if (log().find("NET-SNMP version") != std::string::npos) return true;
            int status = 0;
            if (::waitpid(_pid, &status, WNOHANG) == _pid) {
                _pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void stop() {
        if (_pid <= 0) return;
        ::kill(_pid, SIGTERM);
        int status = 0;
        while (::waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
        }
        _pid = -1;
    }

    std::string _dir;
    std::string _error;
    unsigned _port = 0;
    pid_t _pid = -1;
};

}  // namespace traptest
