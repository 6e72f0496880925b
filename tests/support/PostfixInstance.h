#pragma once
// A private Postfix for a test: its own configuration, queue and data directories under a
// temporary directory, smtpd on a loopback port the test picked, logging to a file (not syslog),
// relaying everything to `relayPort`. The system's own Postfix configuration gains only an
// `alternate_config_directories` entry for this directory, removed again by the destructor
// (which also stops the instance and removes its directories). Needs root, as Postfix does.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/MilterProcess.h"

namespace postfixtest {

inline std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Held while the system's main.cf is read and rewritten: tests run in parallel processes, and
// two instances adding their directory at once would each keep only their own.
class MainCfLock {
public:
    MainCfLock() : _fd(::open("/tmp/fa-postfix-main-cf.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (_fd >= 0) ::flock(_fd, LOCK_EX);
    }
    ~MainCfLock() {
        if (_fd >= 0) ::close(_fd);
    }
    MainCfLock(const MainCfLock&) = delete;
    MainCfLock& operator=(const MainCfLock&) = delete;

private:
    int _fd;
};

class PostfixInstance {
public:
    // `extraMain` is appended to main.cf (smtpd_milters and the like), `extraMaster` to master.cf
    // (more services: a content filter's transport, a re-injection listener).
    // `tag` tells apart several instances of one process.
    PostfixInstance(unsigned relayPort, const std::string& extraMain, const std::string& tag = "",
                    const std::string& extraMaster = "") {
        namespace fs = std::filesystem;
        if (::geteuid() != 0 || !fs::exists("/usr/sbin/postfix")) {
            _error = "a private Postfix needs root and the postfix package";
            return;
        }
        _root = fs::temp_directory_path() / ("fa-postfix-" + std::to_string(::getpid()) + tag);
        fs::remove_all(_root);
        fs::create_directories(_root / "conf");
        fs::create_directories(_root / "queue");
        fs::create_directories(_root / "data");
        run("chown postfix '" + (_root / "data").string() + "'");
        _port = miltertest::freePort();

        // Every service unchrooted (the private queue holds no chroot files), smtpd on our port.
        std::ifstream in("/etc/postfix/master.cf");
        std::ofstream master(_root / "conf/master.cf");
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#' || line[0] == ' ' || line[0] == '\t') {
                master << line << "\n";
                continue;
            }
            std::istringstream fields(line);
            std::vector<std::string> f;
            for (std::string w; fields >> w;) f.push_back(w);
            if (f.size() < 8) {
                master << line << "\n";
                continue;
            }
            if (f[0] == "smtp" && f[1] == "inet") f[0] = "127.0.0.1:" + std::to_string(_port);
            f[4] = "n";
            for (size_t i = 0; i < f.size(); ++i) master << (i ? " " : "") << f[i];
            master << "\n";
        }
        master << extraMaster;
        master.close();
        std::ofstream(_root / "conf/main.cf")
            << "compatibility_level = 3.6\n"
            << "queue_directory = " << (_root / "queue").string() << "\n"
            << "data_directory = " << (_root / "data").string() << "\n"
            << "meta_directory = /etc/postfix\n"
            << "myhostname = mx.test.invalid\n"
            << "inet_interfaces = loopback-only\ninet_protocols = ipv4\nmydestination =\n"
            << "relayhost = [127.0.0.1]:" << relayPort << "\n"
            << "mynetworks = 127.0.0.0/8\nsmtpd_relay_restrictions = permit_mynetworks, reject\n"
            << "maillog_file = /dev/stdout\n"
            << "smtp_tls_security_level = none\nsmtpd_tls_security_level = none\n"
            << "alias_maps =\nalias_database =\nlocal_recipient_maps =\n"
            << "smtp_host_lookup = native\ndisable_dns_lookups = yes\n" << extraMain;

        // The default main.cf must name the private directory, or Postfix refuses it.
        {
            MainCfLock lock;
            std::string dirs = run("postconf -h alternate_config_directories 2>/dev/null");
            run("postconf -e 'alternate_config_directories = " + dirs + (dirs.empty() ? "" : " ") + conf() + "'");
        }
        run("postfix -c '" + conf() + "' set-permissions >/dev/null 2>&1");

        _pid = ::fork();
        if (_pid == 0) {
            std::string out = (_root / "postfix.out").string();
            if (std::freopen(out.c_str(), "w", stdout) == nullptr || std::freopen(out.c_str(), "a", stderr) == nullptr) {
                _exit(127);
            }
            ::execl("/usr/sbin/postfix", "postfix", "-c", conf().c_str(), "start-fg", static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 300; ++i) {
            if (miltertest::canConnect(_port)) return;
            int status = 0;
            if (::waitpid(_pid, &status, WNOHANG) == _pid) {
                _pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        _error = "postfix did not start: " + log();
    }

    ~PostfixInstance() {
        if (_root.empty()) return;
        if (_pid > 0) {
            run("postfix -c '" + conf() + "' stop >/dev/null 2>&1");
            int status = 0;
            for (int i = 0; i < 300 && ::waitpid(_pid, &status, WNOHANG) == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (::waitpid(_pid, &status, WNOHANG) == 0) {
                ::kill(_pid, SIGKILL);
                ::waitpid(_pid, &status, 0);
            }
        }
        // Leave the system's main.cf as it was: only our entry goes.
        MainCfLock lock;
        std::istringstream dirs(run("postconf -h alternate_config_directories 2>/dev/null"));
        std::string kept;
        for (std::string d; dirs >> d;) {
            if (d != conf()) kept += (kept.empty() ? "" : " ") + d;
        }
        if (kept.empty()) {
            run("postconf -X alternate_config_directories");
        } else {
            run("postconf -e 'alternate_config_directories = " + kept + "'");
        }
        std::error_code ignored;
        std::filesystem::remove_all(_root, ignored);
    }
    PostfixInstance(const PostfixInstance&) = delete;
    PostfixInstance& operator=(const PostfixInstance&) = delete;

    bool ok() const { return _error.empty(); }
    const std::string& error() const { return _error; }
    unsigned port() const { return _port; }
    std::string log() const {
        std::stringstream s;
        s << std::ifstream(_root / "postfix.out").rdbuf();
        return s.str();
    }
    // The messages waiting in this instance's queue (postqueue's listing).
    std::string queue() const { return run("postqueue -c '" + conf() + "' -p 2>&1"); }
    // The configuration directory, for Postfix's own commands (sendmail -C, postqueue -c).
    std::string configDirectory() const { return conf(); }

private:
    std::string conf() const { return (_root / "conf").string(); }

    std::filesystem::path _root;
    unsigned _port = 0;
    pid_t _pid = -1;
    std::string _error;
};

}  // namespace postfixtest
