/*
 * Puts one interface over two SQL engines, SQLite through its C library and PostgreSQL through
 * libpq. SQL is written once with $N placeholders; query binds the values, runs the statement and
 * returns the rows as text, with an empty optional for NULL. A failed query becomes a StoreError
 * whose flag separates a store that cannot be worked with from a statement that was refused. Each
 * object owns one connection until its destructor, and begin must come before lockSchema, whose
 * lock lasts as long as the transaction.
 */
#include "database.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <cctype>

namespace qm::line {

namespace {

// ----- SQLite ---------------------------------------------------------------------------------

// $N as SQLite spells it (?N), outside quoted text.
std::string sqliteSql(const std::string& sql) {
    std::string out;
    bool quoted = false;
    for (std::size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        // A doubled quote inside a literal ('it''s') flips the flag twice, so the scan is still
        // inside the literal after it.
        if (c == '\'') quoted = !quoted;
        // Only the $ is replaced and the digits follow as ordinary characters: "a = $1 AND b =
        // '$2'" becomes "a = ?1 AND b = '$2'".
        if (!quoted && c == '$' && i + 1 < sql.size() && std::isdigit(static_cast<unsigned char>(sql[i + 1]))) {
            out += '?';
            continue;
        }
        out += c;
    }
    return out;
}

// One connection opened with NOMUTEX, so two threads must not use the same object at once.
class Sqlite final : public Database {
public:
    explicit Sqlite(const std::string& path) : path_(path) {
        const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                       nullptr);
        if (rc != SQLITE_OK) {
            // SQLite usually hands back a handle even when the open fails; without one, only the
            // code can be turned into a message.
            const std::string why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            // The destructor does not run when the constructor throws, so the handle is closed
            // here, after its message was copied.
            sqlite3_close(db_);
            db_ = nullptr;
            throw StoreError("the SQLite store " + path + " cannot be opened: " + why, true);
        }
        // Many stations of one machine share the file: writers wait for each other.
        sqlite3_busy_timeout(db_, 30000);
        sqlite3_extended_result_codes(db_, 1);
        // WAL lets readers go on while a station writes. The switch needs the
        // file to itself: while other stations open the same new file at
        // once it is refused at once (the busy timeout does not cover it),
        // so it is tried again, as long as the busy timeout.
        for (int attempt = 0;; ++attempt) {
            const int mode = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
            if (mode == SQLITE_OK) break;
            const int primary = mode & 0xFF;
            // 3000 sleeps of 10 ms make the same 30 s as the busy timeout; an error other than
            // busy or locked ends the loop at once.
            if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || attempt >= 3000) {
                const std::string why = sqlite3_errmsg(db_);
                sqlite3_close(db_);
                db_ = nullptr;
                throw StoreError("the SQLite store " + path + " cannot be opened: " + why, true);
            }
            sqlite3_sleep(10);
        }
        query("PRAGMA synchronous=FULL", {});
        // SQLite keeps this setting per connection and ignores a change inside a transaction, so
        // it is set here on every open.
        query("PRAGMA foreign_keys=ON", {});
    }
    ~Sqlite() override { sqlite3_close(db_); }

    std::vector<Row> query(const std::string& sql, const std::vector<Value>& params) override {
        sqlite3_stmt* st = nullptr;
        const std::string text = sqliteSql(sql);
        // Compiles a single statement, so each call must carry just one.
        int rc = sqlite3_prepare_v2(db_, text.c_str(), static_cast<int>(text.size()), &st, nullptr);
        if (rc != SQLITE_OK) fail(rc, sql);
        // Finalizes the statement on every way out, the throws of fail included; fail has read the
        // error message by then.
        struct Finalize {
            sqlite3_stmt* s;
            ~Finalize() { sqlite3_finalize(s); }
        } finalize{st};
        for (std::size_t i = 0; i < params.size(); ++i) {
            const int at = static_cast<int>(i + 1);
            // SQLite numbers parameters from 1. Values are bound as text, and SQLITE_TRANSIENT
            // makes SQLite take its own copy.
            rc = params[i] ? sqlite3_bind_text(st, at, params[i]->c_str(), static_cast<int>(params[i]->size()), SQLITE_TRANSIENT)
                           : sqlite3_bind_null(st, at);
            if (rc != SQLITE_OK) fail(rc, sql);
        }
        std::vector<Row> rows;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            Row row;
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                // The type is asked before the text, because reading a column as text may convert
                // it.
                if (sqlite3_column_type(st, c) == SQLITE_NULL) row.emplace_back(std::nullopt);
                else row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, c)));
            }
            rows.push_back(std::move(row));
        }
        if (rc != SQLITE_DONE) fail(rc, sql);
        return rows;
    }
    // Takes the write lock at the start, so the wait for another writer happens here and not at
    // the first write, after reads were already made.
    void begin() override { query("BEGIN IMMEDIATE", {}); }
    void rollback() noexcept override {
        // Some errors make SQLite end the transaction by itself; autocommit is then on again and a
        // ROLLBACK would only fail.
        if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void lockSchema() override {}  // BEGIN IMMEDIATE already holds the file's write lock
    std::string engine() const override { return "sqlite"; }

private:
    [[noreturn]] void fail(int rc, const std::string& sql) {
        // Extended codes keep the primary code in the low byte: 517 (SQLITE_BUSY_SNAPSHOT) & 0xFF
        // is 5, SQLITE_BUSY.
        const int primary = rc & 0xFF;
        const bool unreachable = primary == SQLITE_FULL || primary == SQLITE_IOERR || primary == SQLITE_BUSY ||
                                 primary == SQLITE_LOCKED || primary == SQLITE_CANTOPEN || primary == SQLITE_READONLY ||
                                 primary == SQLITE_PROTOCOL || primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
        // Keeps the head of the statement for the message: "INSERT INTO t (a) VALUES ($1)" gives
        // "INSERT INTO t".
        std::string first = sql.substr(0, sql.find_first_of("(\n"));
        while (!first.empty() && first.back() == ' ') first.pop_back();
        throw StoreError("the SQLite store " + path_ + " failed (" + sqlite3_errmsg(db_) + ") at: " + first, unreachable);
    }

    std::string path_;
    sqlite3* db_ = nullptr;
};

// ----- PostgreSQL ------------------------------------------------------------------------------

class Postgres final : public Database {
public:
    explicit Postgres(const std::string& conninfo) {
        // A server that does not answer must not hold a device's start for long.
        const char* keys[] = {"dbname", "connect_timeout", "application_name", nullptr};
        const char* values[] = {conninfo.c_str(), "5", "quillmere", nullptr};
        // The 1 lets libpq expand dbname as a whole connection string; later keywords override it,
        // so the 5 s timeout wins over one given there.
        conn_ = PQconnectdbParams(keys, values, 1);
        if (PQstatus(conn_) != CONNECTION_OK) {
            std::string why = PQerrorMessage(conn_);
            while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
            PQfinish(conn_);
            conn_ = nullptr;
            throw StoreError("the PostgreSQL store cannot be reached: " + why, true);
        }
        // Keeps notices below a warning, such as "already exists, skipping", from reaching the
        // client.
        query("SET client_min_messages = warning", {});
    }
    ~Postgres() override { PQfinish(conn_); }

    std::vector<Row> query(const std::string& sql, const std::vector<Value>& params) override {
        std::vector<const char*> values;
        // A null pointer stands for SQL NULL; the others point into params, which outlives the
        // call.
        for (const Value& v : params) values.push_back(v ? v->c_str() : nullptr);
        PGresult* r = PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                   nullptr, 0);
        struct Clear {
            PGresult* r;
            ~Clear() { PQclear(r); }
        } clear{r};
        // libpq returns no result at all when it runs out of memory or cannot send the command;
        // that counts as a fatal error.
        const ExecStatusType s = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
        if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) {
            std::string why = PQerrorMessage(conn_);
            while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
            // A refused statement leaves the connection up, so only a lost connection sets the
            // flag.
            const bool unreachable = PQstatus(conn_) != CONNECTION_OK;
            throw StoreError("the PostgreSQL store failed: " + why, unreachable);
        }
        std::vector<Row> rows;
        for (int i = 0; i < PQntuples(r); ++i) {
            Row row;
            for (int c = 0; c < PQnfields(r); ++c) {
                // PQgetvalue gives an empty string for NULL too, so only PQgetisnull can tell them
                // apart.
                if (PQgetisnull(r, i, c)) row.emplace_back(std::nullopt);
                else row.emplace_back(std::string(PQgetvalue(r, i, c), static_cast<std::size_t>(PQgetlength(r, i, c))));
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }
    void begin() override { query("BEGIN", {}); }
    void rollback() noexcept override {
        // A transaction that failed is not idle either and still needs its ROLLBACK before the
        // connection takes other statements.
        if (PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_IDLE) PQclear(PQexec(conn_, "ROLLBACK"));
    }
    // The server frees this lock when the transaction ends; without a begin first, that is as soon
    // as this statement is done.
    void lockSchema() override { query("SELECT pg_advisory_xact_lock(7306521)", {}); }
    std::string engine() const override { return "postgresql"; }

private:
    PGconn* conn_ = nullptr;
};

}  // namespace

std::unique_ptr<Database> openSqlite(const std::string& path) { return std::make_unique<Sqlite>(path); }
std::unique_ptr<Database> openPostgres(const std::string& conninfo) { return std::make_unique<Postgres>(conninfo); }

}  // namespace qm::line
