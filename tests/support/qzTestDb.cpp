/*
 * Gives database tests their way into the test server: connection parameters are read once from a
 * key=value file and turned into libpq connection strings, from which connections are opened.
 * Statements then run over those connections through one function that turns a failure into an
 * exception. Scratch databases are built on the same pieces: a superuser session copies the
 * template under a unique name and a second one drops the copy. Restarting the server goes past
 * libpq and runs pg_ctl as a child process.
 */
#include "qzTestDb.hpp"
#include "qzTestSourceRoot.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iterator>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qzTestDb {

namespace {

cParams read_params()
{
    const char* path = std::getenv("QZ_TEST_DB_ENV");
    if (path == nullptr || *path == '\0')
        throw std::runtime_error(
            "QZ_TEST_DB_ENV is not set: database tests run under CTest, whose fixture starts the test server");
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error(std::string("cannot read the test database parameters from ") + path +
                                 " (did the fixture qz_db_setup run?)");
    std::map<std::string, std::string> kv;
    // Splits at the first '=' only, so "A=b=c" gives key "A" and value "b=c". Values are taken
    // verbatim, without stripping quotes or blanks, and a repeated key keeps its last value.
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    auto get = [&](const std::string& key) {
        auto it = kv.find("QZ_TEST_DB_" + key);
        // An empty value counts as missing here, so a half-written file is reported by key instead
        // of surfacing later as a failed login.
        if (it == kv.end() || it->second.empty())
            throw std::runtime_error(std::string("test database parameters in ") + path + " lack QZ_TEST_DB_" + key);
        return it->second;
    };
    cParams p;
    p.host = get("HOST");
    p.port = std::stoi(get("PORT"));
    p.socket_dir = get("SOCKET_DIR");
    p.database = get("NAME");
    p.template_database = get("TEMPLATE");
    p.user = get("USER");
    p.password = get("PASSWORD");
    p.dbo_user = get("DBO_USER");
    p.dbo_password = get("DBO_PASSWORD");
    p.superuser = get("SUPERUSER");
    p.superuser_password = get("SUPERUSER_PASSWORD");
    // For restart_server() only; an empty account is the caller itself.
    auto optional = [&](const std::string& key) {
        auto it = kv.find("QZ_TEST_DB_" + key);
        return it == kv.end() ? std::string() : it->second;
    };
    p.cluster_dir = optional("CLUSTER_DIR");
    p.os_user = optional("OS_USER");
    return p;
}

// libpq's quoting of a connection string value.
std::string quote(const std::string& value)
{
    // Quotes and backslashes get a backslash in front: a'b\c becomes 'a\'b\\c'. The outer quotes
    // let a value hold blanks or be empty.
    std::string out = "'";
    for (char c : value) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// Identifiers cannot be passed as statement parameters, so names go into the SQL text through
// this. The quoting is needed for a name such as qz-dbo, whose hyphen would otherwise be a syntax
// error. The connection is needed because escaping depends on its encoding.
std::string quote_ident(PGconn* conn, const std::string& ident)
{
    char* q = PQescapeIdentifier(conn, ident.c_str(), ident.size());
    if (q == nullptr) throw std::runtime_error(PQerrorMessage(conn));
    std::string out(q);
    PQfreemem(q);
    return out;
}

}  // namespace

const cParams& params()
{
    // Initialised on the first call, also when threads race for it. If reading throws, the static
    // stays uninitialised and the next call tries again.
    static const cParams p = read_params();
    return p;
}

std::string dsn(const cDsnOptions& options)
{
    const cParams& p = params();
    std::string user, password;
    switch (options.account) {
    case eAccount::user: user = p.user; password = p.password; break;
    case eAccount::dbo: user = p.dbo_user; password = p.dbo_password; break;
    case eAccount::superuser: user = p.superuser; password = p.superuser_password; break;
    }
    std::string s = "host=" + quote(p.host) + " port=" + std::to_string(p.port) +
                    " dbname=" + quote(options.database.empty() ? p.database : options.database) +
                    " user=" + quote(user) + " password=" + quote(password) + " connect_timeout=10";
    // The setting travels with the connection request, so it holds from the session's first
    // transaction. Its value contains a blank and must be quoted as one.
    if (options.read_write) s += " options=" + quote("-c default_transaction_read_only=off");
    return s;
}

cConn connect(const cDsnOptions& options)
{
    cConn conn(PQconnectdb(dsn(options).c_str()));
    if (!conn) throw std::runtime_error("out of memory connecting to the test database");
    // A failed attempt still yields a connection object, which carries the error text. The message
    // is copied into the exception before the smart pointer closes the connection.
    if (PQstatus(conn.get()) != CONNECTION_OK)
        throw std::runtime_error("cannot connect to the test database: " + std::string(PQerrorMessage(conn.get())));
    return conn;
}

cResult exec(PGconn* conn, const std::string& sql, const std::vector<std::optional<std::string>>& params)
{
    // These pointers borrow from the caller's strings, which outlive the call. A null pointer is
    // how libpq is told NULL, as distinct from an empty string.
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    cResult res(PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                             nullptr, nullptr, 0));
    auto status = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
    // Anything else counts as failure, an empty statement included. Without a result object there
    // is no SQLSTATE, and the exception carries an empty one.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        const char* state = res ? PQresultErrorField(res.get(), PG_DIAG_SQLSTATE) : nullptr;
        throw cSqlError(std::string(PQerrorMessage(conn)) + " [in: " + sql + "]", state ? state : "");
    }
    return res;
}

std::optional<std::string> query_value(PGconn* conn, const std::string& sql,
                                       const std::vector<std::optional<std::string>>& params)
{
    auto res = exec(conn, sql, params);
    if (PQntuples(res.get()) < 1 || PQnfields(res.get()) < 1)
        throw std::runtime_error("no value returned by: " + sql);
    // Has to be asked separately, because PQgetvalue returns an empty string for NULL as well.
    if (PQgetisnull(res.get(), 0, 0)) return std::nullopt;
    return std::string(PQgetvalue(res.get(), 0, 0));
}

void restart_server()
{
    const cParams& p = params();
    if (p.cluster_dir.empty()) throw std::runtime_error("the test database parameters name no cluster directory");
    const char* bin = std::getenv("QZ_PGBIN");
    const std::string pg_ctl = std::string(bin && *bin ? bin : "/usr/lib/postgresql/15/bin") + "/pg_ctl";
    std::vector<std::string> args;
    if (!p.os_user.empty()) args = {"runuser", "-u", p.os_user, "--"};
    // The log file keeps the new server's output off this process's
    // standard output, which the test runner waits on.
    for (const std::string& a : {pg_ctl, std::string("-D"), p.cluster_dir + "/data", std::string("-l"),
                                 p.cluster_dir + "/server.log", std::string("-m"), std::string("fast"),
                                 std::string("-w"), std::string("-t"), std::string("60"), std::string("restart")})
        args.push_back(a);
    // The pointers lead into the strings of args, so args must not change from here until the
    // spawn. The array ends with the null pointer that posix_spawnp expects.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    // The server's account may not enter this process's working directory.
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    pid_t pid = 0;
    // The error comes back as the return value, not in errno, hence strerror(rc) below.
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) throw std::runtime_error(std::string("cannot wait for pg_ctl: ") + std::strerror(errno));
    // A child killed by a signal fails too. The message shows the raw wait status, so exit code 1
    // appears as 256.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("pg_ctl restart failed (status " + std::to_string(status) + "), see " +
                                 p.cluster_dir + "/server.log");
}

cScratchDatabase::cScratchDatabase()
{
    // The process id separates test programs running in parallel, the counter the databases within
    // one: process 4711 makes qz_scratch_4711_1, then qz_scratch_4711_2.
    static std::atomic<int> counter{0};
    _name = "qz_scratch_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    // Connects to "postgres" because PostgreSQL refuses to copy a template that has other
    // sessions. For the same reason no test should stay connected to the template database.
    auto su = qzTestDb::connect({.account = eAccount::superuser, .database = "postgres", .read_write = true});
    exec(su.get(), "CREATE DATABASE " + quote_ident(su.get(), _name) + " TEMPLATE " +
                       quote_ident(su.get(), params().template_database) + " OWNER " +
                       quote_ident(su.get(), params().dbo_user));
}

cScratchDatabase::~cScratchDatabase()
{
    // An exception leaving a destructor would end the test program, so a failed drop is only
    // reported. FORCE ends sessions still open on the copy, which would otherwise block the drop.
    try {
        auto su = qzTestDb::connect({.account = eAccount::superuser, .database = "postgres", .read_write = true});
        exec(su.get(), "DROP DATABASE IF EXISTS " + quote_ident(su.get(), _name) + " WITH (FORCE)");
    } catch (const std::exception& e) {
        std::cerr << "cannot drop scratch database " << _name << ": " << e.what() << '\n';
    }
}

std::string cScratchDatabase::dsn(cDsnOptions options) const
{
    // Overrides whatever database the caller named; the options are a copy, so the caller's own
    // stay as they were.
    options.database = _name;
    return qzTestDb::dsn(options);
}

cConn cScratchDatabase::connect(cDsnOptions options) const
{
    options.database = _name;
    return qzTestDb::connect(options);
}

void load_demo_practice(PGconn* dbo)
{
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(qz_test_source_root() / "server" / "demo"))
        if (e.path().extension() == ".sql") files.push_back(e.path());
    // Directory iteration has no defined order; sorting by path makes the file names decide the
    // load order.
    std::sort(files.begin(), files.end());
    std::string script = "BEGIN;\n";
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        // The search path is set anew before each file, so that one file's setting does not carry
        // over to the next. The closing newline keeps a comment on a file's last line from
        // swallowing the statement after it.
        script += "SET search_path = pg_catalog, pg_temp;\n" + std::string(std::istreambuf_iterator<char>(in), {}) + "\n";
    }
    script += "COMMIT;\n";
    // PQexec, unlike exec(), accepts many statements in one string. It stops at the first error,
    // so COMMIT is not reached and the connection is left in the failed transaction.
    cResult res(PQexec(dbo, script.c_str()));
    if (!res || PQresultStatus(res.get()) != PGRES_COMMAND_OK)
        throw cSqlError("cannot load the demo practice: " + std::string(PQerrorMessage(dbo)), "");
    // Runs after the COMMIT, in a transaction of its own. The table is named with its schema
    // because the search path set above still applies to this session.
    exec(dbo, "UPDATE dem.staff SET db_user = $1 WHERE db_user = 'qz-demo'", {params().user});
}

}  // namespace qzTestDb
