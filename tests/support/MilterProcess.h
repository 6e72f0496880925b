#pragma once
// `filteraction milter` for a test: started in the test's directory on a loopback port the kernel
// picked, stopped with SIGTERM by stop() or the destructor. The constructor returns once the
// milter accepts connections (or it has exited: ok() then says false and error() holds stderr).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace miltertest {

// A Lua string literal of `s`, for miltertest scripts.
inline std::string luaQuote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// A free loopback port: bound once by the kernel's choice, then released for the peer to take.
inline unsigned freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    unsigned port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

inline bool canConnect(unsigned port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

inline bool canConnectUnix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

class MilterProcess {
public:
    // `config` is relative to `dir`; its [milter] socket must be inet:port@127.0.0.1, or, with
    // `unixPath` set, unix:unixPath (then `port` is not used).
    MilterProcess(const std::string& binary, const std::string& dir, const std::string& config, unsigned port,
                  const std::string& unixPath = "")
        : _dir(dir), _port(port) {
        _pid = ::fork();
        if (_pid == 0) {
            int out = ::open((dir + "/milter.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || ::chdir(dir.c_str()) != 0) _exit(127);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execl(binary.c_str(), binary.c_str(), "milter", "--config", config.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 200 && _pid > 0; ++i) {
            if (unixPath.empty() ? canConnect(_port) : canConnectUnix(unixPath)) {
                _ok = true;
                return;
            }
            int status = 0;
            if (::waitpid(_pid, &status, WNOHANG) == _pid) {
                _status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                _pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~MilterProcess() { stop(); }
    MilterProcess(const MilterProcess&) = delete;
    MilterProcess& operator=(const MilterProcess&) = delete;

    bool ok() const { return _ok; }
    pid_t pid() const { return _pid; }
    std::string log() const {
        std::stringstream s;
        s << std::ifstream(_dir + "/milter.log").rdbuf();
        return s.str();
    }
    // SIGTERM, then the exit status (-1 when it did not exit normally).
    int stop() {
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
            int status = 0;
            while (::waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
            }
            _status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            _pid = -1;
        }
        return _status;
    }

private:
    std::string _dir;
    unsigned _port;
    pid_t _pid = -1;
    bool _ok = false;
    int _status = -1;
};

}  // namespace miltertest
