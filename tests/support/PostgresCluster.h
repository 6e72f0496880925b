#pragma once
// A private PostgreSQL server for a test: a new cluster (initdb) in a temporary folder, started
// with pg_ctl on a loopback port the kernel picked and a socket folder of its own, and stopped
// and removed by the destructor. The server programs come from the Debian postgresql package;
// without it, available() is false and skipReason() says so. initdb refuses to run as root, so
// under root the cluster belongs to `nobody`, whose rights the programs take (setpriv).
//
// Start it once per test suite (SetUpTestSuite): making a cluster takes a few seconds.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/MilterProcess.h"

namespace pgtest {

class PostgresCluster {
public:
    PostgresCluster() {
        _bin = serverBin();
        if (_bin.empty()) return;
        std::string pattern = (std::filesystem::temp_directory_path() / "fa-pg-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            _error = "cannot make a temporary folder";
            return;
        }
        _dir = pattern;
        if (::geteuid() == 0) {
            const passwd* nobody = ::getpwnam("nobody");
            if (nobody == nullptr || ::chown(_dir.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
                _error = "cannot hand the cluster folder to nobody";
                return;
            }
            _asUser = {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                       "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"};
        }
        ::chmod(_dir.c_str(), 0700);
        if (!run({_bin + "/initdb", "-D", _dir + "/data", "-A", "trust", "-U", "fa", "-E", "UTF8", "--no-locale",
                  "--no-sync"},
                 "initdb"))
            return;
        for (int attempt = 0; attempt < 3 && !_running; ++attempt) {
            _port = miltertest::freePort();
            _running = run({_bin + "/pg_ctl", "-D", _dir + "/data", "-l", _dir + "/server.log", "-w", "-t", "60",
                            "-o",
                            "-p " + std::to_string(_port) + " -k " + _dir +
                                " -c listen_addresses=127.0.0.1 -F -c max_connections=40",
                            "start"},
                           "pg_ctl start");
        }
    }

    ~PostgresCluster() {
        if (_running) run({_bin + "/pg_ctl", "-D", _dir + "/data", "-m", "immediate", "-w", "stop"}, "pg_ctl stop");
        std::error_code ignored;
        if (!_dir.empty()) std::filesystem::remove_all(_dir, ignored);
    }
    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;

    bool available() const { return !_bin.empty(); }
    static std::string skipReason() {
        return "the PostgreSQL server programs (Debian package postgresql: initdb, pg_ctl under "
               "/usr/lib/postgresql/*/bin) are not installed";
    }
    bool ok() const { return _running; }
    const std::string& error() const { return _error; }
    unsigned port() const { return _port; }

    // A connection URI for `database` over loopback TCP.
    std::string uri(const std::string& database = "postgres") const {
        return "postgresql://fa@127.0.0.1:" + std::to_string(_port) + "/" + database;
    }

    // Runs SQL through psql as the cluster's superuser; true when it succeeded.
    bool sql(const std::string& statement, const std::string& database = "postgres") {
        return run({_bin + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", uri(database), "-c", statement}, "psql");
    }

    // A new empty database (names: lower-case letters, digits and _).
    bool createDatabase(const std::string& name) { return sql("CREATE DATABASE " + name); }

private:
    static std::string serverBin() {
        std::string best;
        long bestVersion = -1;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
            std::string bin = e.path().string() + "/bin";
            long version = std::strtol(e.path().filename().c_str(), nullptr, 10);
            if (::access((bin + "/initdb").c_str(), X_OK) == 0 && ::access((bin + "/pg_ctl").c_str(), X_OK) == 0 &&
                ::access((bin + "/psql").c_str(), X_OK) == 0 && version > bestVersion) {
                best = bin;
                bestVersion = version;
            }
        }
        return best;
    }

    bool run(const std::vector<std::string>& args, const char* what) {
        std::vector<std::string> all = _asUser;
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::string log = _dir + "/" + std::string(what).substr(0, std::string(what).find(' ')) + ".out";
        pid_t pid = ::fork();
        if (pid == 0) {
            int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            // pg_ctl and psql need a folder the user may enter.
            if (::chdir(_dir.c_str()) != 0) _exit(126);
            ::execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::stringstream text;
            text << std::ifstream(log).rdbuf();
            _error = std::string(what) + " failed: " + text.str();
            return false;
        }
        return true;
    }

    std::string _bin;
    std::string _dir;
    std::vector<std::string> _asUser;
    std::string _error;
    unsigned _port = 0;
    bool _running = false;
};

}  // namespace pgtest
