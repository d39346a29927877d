#pragma once
// The database tests' way to the throwaway server that the CTest fixture
// starts (server/testdb.sh): its connection parameters, connection strings,
// bare libpq connections, and scratch copies of the database for tests
// that change the schema. Built on libpq alone, so that it does not depend
// on the code under test.
//
// The parameters come from the file named by QZ_TEST_DB_ENV (under CTest
// the file of the run, see tests/support/qzTestDbRun.hpp). Without it every call
// throws: a database test fails, it never skips.

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qzTestDb {

struct cParams {
    std::string host;        // loopback address of the server
    int port = 0;
    std::string socket_dir;  // its private socket directory
    std::string database;    // quorel_v15
    std::string template_database;  // pristine copy, source of scratch databases
    std::string user;        // a practice account (member of qz-staff)
    std::string password;
    std::string dbo_user;    // the owner, qz-dbo
    std::string dbo_password;
    std::string superuser;
    std::string superuser_password;
    std::string cluster_dir;  // the server's directory (data/, sock/, server.log)
    std::string os_user;      // the account the server runs as; empty: this process's
};

// Read once per process; throws std::runtime_error when QZ_TEST_DB_ENV is
// unset or its file is unreadable or incomplete.
const cParams& params();

enum class eAccount { user, dbo, superuser };

struct cDsnOptions {
    eAccount account = eAccount::user;
    std::string database = {};  // empty: params().database
    // Sessions default to read-only transactions on this server (as the
    // client expects of a practice server); true makes them read-write.
    bool read_write = false;
};

// A libpq connection string over TCP, values quoted for libpq.
std::string dsn(const cDsnOptions& options = {});

struct cConnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
};
struct cResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using cConn = std::unique_ptr<PGconn, cConnDeleter>;
using cResult = std::unique_ptr<PGresult, cResultDeleter>;

// A failed statement: what the server said and its SQLSTATE.
class cSqlError : public std::runtime_error {
public:
    cSqlError(const std::string& message, std::string sqlstate)
        : std::runtime_error(message), _sqlstate(std::move(sqlstate)) {}
    const std::string& sqlstate() const { return _sqlstate; }

private:
    std::string _sqlstate;
};

// Throws std::runtime_error when the connection fails.
cConn connect(const cDsnOptions& options = {});

// Runs one statement with text parameters (std::nullopt is NULL); throws
// cSqlError unless it succeeds.
cResult exec(PGconn* conn, const std::string& sql,
             const std::vector<std::optional<std::string>>& params = {});

// The first column of the first row, std::nullopt for NULL; throws when the
// statement returns no row.
std::optional<std::string> query_value(PGconn* conn, const std::string& sql,
                                       const std::vector<std::optional<std::string>>& params = {});

// The demo practice (server/demo) loaded in one transaction over the
// owner's connection `dbo` (a scratch database's), with the test account as
// its doctor. Throws cSqlError when a file does not load.
void load_demo_practice(PGconn* dbo);

// Restarts the test server (pg_ctl restart, fast shut-down) as the account
// it runs as, on the same port and socket directory; returns once it takes
// connections again. Every session of every test ends with it: only a test
// that runs alone (RUN_SERIAL) may call it. Throws std::runtime_error when
// pg_ctl fails.
void restart_server();

// A copy of the freshly bootstrapped database under a name of its own,
// owned by qz-dbo, dropped again (with its sessions) at destruction.
class cScratchDatabase {
public:
    cScratchDatabase();
    ~cScratchDatabase();
    cScratchDatabase(const cScratchDatabase&) = delete;
    cScratchDatabase& operator=(const cScratchDatabase&) = delete;

    const std::string& name() const { return _name; }
    std::string dsn(cDsnOptions options = {}) const;
    cConn connect(cDsnOptions options = {}) const;

private:
    std::string _name;
};

}  // namespace qzTestDb
