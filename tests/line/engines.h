#pragma once
// The two engines the store runs on, for tests that run on both: an SQLite
// file in a folder of the test's own, or a database of its own on the test
// binary's PostgreSQL server (started once, on first use).

#include <memory>
#include <string>

#include "line_fixture.h"
#include "pg_server.h"
#include "store.h"

namespace qm::test {

enum class Engine { Sqlite, Postgres };
std::string engineName(Engine engine);

// Set before the first pgServer(): a server that syncs every commit (benchmarks).
extern bool durableServer;
PgServer& pgServer();

// A new, empty store; "" in `skip` when it could be made, else why not.
line::StoreAddress freshStore(Engine engine, const TempFolder& folder, std::string& skip);
// The connection string of the server's database `name`.
std::string pgDatabase(const std::string& name);

}  // namespace qm::test
