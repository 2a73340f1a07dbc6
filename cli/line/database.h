#pragma once
// The two engines of the record store behind one small interface: SQL text
// with $1, $2, ... parameters (all passed as text or NULL, typed by the SQL),
// rows of text back. SQLite through its C API (a file; WAL, a busy timeout),
// PostgreSQL through libpq. One object is one connection, used by one thread
// at a time.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm::line {

using Value = std::optional<std::string>;  // NULL or text
using Row = std::vector<Value>;

// The store could not be reached or did not take a statement. `unreachable`:
// the connection is gone or the disk is full (retry later); otherwise the
// statement itself failed.
struct StoreError : std::runtime_error {
    StoreError(const std::string& what, bool cannotReach) : std::runtime_error(what), unreachable(cannotReach) {}
    bool unreachable;
};

class Database {
public:
    virtual ~Database() = default;
    virtual std::vector<Row> query(const std::string& sql, const std::vector<Value>& params = {}) = 0;
    // Starts a transaction that takes the write lock at once (SQLite: BEGIN
    // IMMEDIATE, so that two writers never deadlock on an upgrade).
    virtual void begin() = 0;
    virtual void commit() { query("COMMIT"); }
    virtual void rollback() noexcept = 0;
    // Serializes the schema's migrations across every connection (inside a transaction).
    virtual void lockSchema() = 0;
    virtual std::string engine() const = 0;
};

// Opens (creating when missing) the SQLite file at `path`.
std::unique_ptr<Database> openSqlite(const std::string& path);
// Connects to PostgreSQL with a libpq connection string.
std::unique_ptr<Database> openPostgres(const std::string& conninfo);

// Commits on commit(), rolls back when left otherwise.
class Transaction {
public:
    explicit Transaction(Database& db) : db_(db) { db_.begin(); }
    ~Transaction() {
        if (!done_) db_.rollback();
    }
    void commit() {
        db_.commit();
        done_ = true;
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

private:
    Database& db_;
    bool done_ = false;
};

}  // namespace qm::line
