/*
 * Runs a private PostgreSQL cluster through its command line tools. The constructor finds the
 * tools, makes a folder, picks the user, then calls initdb and start(); a step that fails leaves
 * its reason in why_ and ok_ false. Every command goes through run(), which forks a shell and
 * switches to user_ when one is set, so user_ must be settled before the first command.
 */
#include "pg_server.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace qm::test {

namespace {

// Makes one shell word: a single quote inside closes the quoting, adds an escaped quote and opens
// it again, so it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
    std::string q = "'";
    for (const char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The newest Debian postgresql's bin folder.
std::string findBin() {
    int best = -1;
    std::error_code e;
    // With the error code a missing folder yields no entries, and the function returns an empty
    // string.
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", e)) {
        const std::string name = entry.path().filename().string();
        // Only names made of digits may reach std::stoi(), which throws on others. Comparing
        // numbers also puts 15 above 9, which comparing text would not.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string bin = entry.path().string() + "/bin";
        if (::access((bin + "/initdb").c_str(), X_OK) == 0 && ::access((bin + "/pg_ctl").c_str(), X_OK) == 0)
            best = std::max(best, std::stoi(name));
    }
    return best < 0 ? "" : "/usr/lib/postgresql/" + std::to_string(best) + "/bin";
}

}  // namespace

PgServer::PgServer(bool durable) : durable_(durable) {
    bin_ = findBin();
    if (bin_.empty()) {
        why_ = "Debian's postgresql is not installed (no /usr/lib/postgresql/*/bin/initdb); scripts/install-deps.sh installs it";
        return;
    }
    char templ[] = "/tmp/qm-pg-XXXXXX";
    if (!::mkdtemp(templ)) {
        why_ = "no temporary folder";
        return;
    }
    folder_ = templ;
    if (::geteuid() == 0) {
        // PostgreSQL refuses to run as root.
        const passwd* pw = ::getpwnam("postgres");
        if (!pw) pw = ::getpwnam("nobody");
        if (!pw) {
            why_ = "running as root, and there is no unprivileged user (postgres, nobody) to run the server";
            return;
        }
        // From here on run() switches to this user, so the folder must change owner before initdb
        // writes its data and log there.
        user_ = pw->pw_name;
        if (::chown(folder_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
            why_ = "the cluster's folder cannot be given to " + user_;
            return;
        }
    }
    ::chmod(folder_.c_str(), 0700);
    if (run(quoted(bin_ + "/initdb") + " -D " + quoted(folder_ + "/data") +
            " -A trust -U postgres -E UTF8 --no-sync --no-instructions >" + quoted(folder_ + "/initdb.log") + " 2>&1") != 0) {
        why_ = "initdb failed (see " + folder_ + "/initdb.log)";
        return;
    }
    if (!start()) {
        why_ = "the server did not start (see " + folder_ + "/server.log)";
        return;
    }
    ok_ = true;
}

PgServer::~PgServer() {
    // The folder name is empty when the constructor gave up before making one. The server stops
    // first because it still has files open in the folder; the result is ignored, as it may never
    // have started.
    if (!folder_.empty()) {
        stop();
        std::error_code e;
        std::filesystem::remove_all(folder_, e);
    }
}

std::string PgServer::conninfo() const { return "host=" + folder_ + " port=54329 user=postgres dbname=postgres"; }

bool PgServer::start() {
    // Empty listen_addresses turns TCP off, so the port only forms part of the socket's name in
    // folder_ and servers in different folders can share it.
    const std::string options = "-k " + folder_ + " -c listen_addresses= -p 54329 -c max_connections=200" +
                                std::string(durable_ ? "" : " -c fsync=off");
    return run(quoted(bin_ + "/pg_ctl") + " -D " + quoted(folder_ + "/data") + " -o " + quoted(options) + " -l " +
               quoted(folder_ + "/server.log") + " -w -t 60 start >/dev/null 2>&1") == 0;
}

bool PgServer::stop() {
    // Fast mode disconnects open sessions instead of waiting for them to end.
    return run(quoted(bin_ + "/pg_ctl") + " -D " + quoted(folder_ + "/data") + " -m fast -w -t 60 stop >/dev/null 2>&1") == 0;
}

std::string PgServer::psql(const std::string& sql) const {
    std::string out;
    const std::string psqlBin = ::access((bin_ + "/psql").c_str(), X_OK) == 0 ? bin_ + "/psql" : "psql";
    // Standard error joins the output and the exit status is dropped, so a failed statement
    // returns its error message as text.
    run(quoted(psqlBin) + " -X -A -t -q -h " + quoted(folder_) + " -p 54329 -U postgres -d postgres -c " + quoted(sql) +
            " 2>&1",
        &out);
    return out;
}

// Runs a shell command, as the server's user when there is one.
int PgServer::run(const std::string& command, std::string* output) const {
    int pipeFds[2] = {-1, -1};
    if (output && ::pipe(pipeFds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (output) {
            ::dup2(pipeFds[1], 1);
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
        }
        if (!user_.empty()) {
            const passwd* pw = ::getpwnam(user_.c_str());
            // Groups and group id change while the process is still root; after setuid() it would
            // no longer have the right.
            if (!pw || ::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(126);
        }
        // The build tree may be a folder the server's user cannot enter.
        if (::chdir("/tmp") != 0) ::_exit(126);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The parent closes its write end before reading, or read() would never see the end of the
    // pipe. It reads before waitpid(), since a child with more output than the pipe holds would
    // block and never exit.
    if (output) {
        ::close(pipeFds[1]);
        std::array<char, 4096> buffer;
        ssize_t n;
        while ((n = ::read(pipeFds[0], buffer.data(), buffer.size())) > 0) output->append(buffer.data(), static_cast<std::size_t>(n));
        ::close(pipeFds[0]);
        while (!output->empty() && output->back() == '\n') output->pop_back();
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) < 0) return -1;
    // A command ended by a signal gives -1, so callers that compare with 0 see a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qm::test
