/*
 * Gives tests a store address not handed out before in this process: a new file path for SQLite,
 * or a newly created database on one shared PostgreSQL server. The server object is built at the
 * first pgServer() call, which reads durableServer then and not again. An unavailable server or a
 * failed CREATE DATABASE is reported through `skip`.
 */
#include "engines.h"

#include <atomic>

namespace qm::test {

std::string engineName(Engine engine) { return engine == Engine::Sqlite ? "sqlite" : "postgresql"; }

bool durableServer = false;

PgServer& pgServer() {
    static PgServer server(durableServer);
    return server;
}

std::string pgDatabase(const std::string& name) {
    std::string c = pgServer().conninfo();
    // Everything from " dbname=" on is replaced, so `name` ends up last.
    return c.substr(0, c.find(" dbname=")) + " dbname=" + name;
}

line::StoreAddress freshStore(Engine engine, const TempFolder& folder, std::string& skip) {
    static std::atomic<int> counter{0};
    line::StoreAddress a;
    skip.clear();
    if (engine == Engine::Sqlite) {
        a.sqlitePath = folder.file("store-" + std::to_string(++counter) + ".db");
        return a;
    }
    PgServer& server = pgServer();
    if (!server.available()) {
        skip = server.why();
        return a;
    }
    const std::string name = "line_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    const std::string out = server.psql("CREATE DATABASE " + name);
    if (!out.empty()) {
        skip = "CREATE DATABASE failed: " + out;
        return a;
    }
    a.postgresql = pgDatabase(name);
    return a;
}

}  // namespace qm::test
