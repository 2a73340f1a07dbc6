#pragma once
// A PostgreSQL server of the test's own: a temporary cluster from Debian's
// postgresql (initdb, pg_ctl), listening only on a Unix socket in its own
// temporary folder. Run as root (as CI runs), the cluster belongs to the
// unprivileged user "postgres" (or "nobody"), and its folder is made under
// /tmp, which that user can enter even when the build tree sits in a 0700
// folder of root's.

#include <string>

namespace qm::test {

class PgServer {
public:
    // initdb and start; available() tells whether it worked. `durable`: the
    // server syncs every commit as a production server does (tests leave it off).
    explicit PgServer(bool durable = false);
    ~PgServer();
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    bool available() const { return ok_; }
    const std::string& why() const { return why_; }  // when not available
    std::string conninfo() const;  // a libpq connection string
    bool stop();
    bool start();
    // Runs `sql` with psql and returns its output (unaligned, tuples only).
    std::string psql(const std::string& sql) const;

private:
    int run(const std::string& command, std::string* output = nullptr) const;

    bool ok_ = false;
    std::string why_;
    std::string bin_;     // the folder of initdb and pg_ctl
    std::string folder_;  // the cluster's temporary folder (data/ and the socket)
    std::string user_;    // who runs it; "" : this process's user
    bool durable_ = false;
};

}  // namespace qm::test
