#pragma once
// Whether the server lets `account` in to `database` with `password`, on a
// connection of its own to the test server (nothing of the client's).

#include "qzTestDb.hpp"

#include <libpq-fe.h>

#include <string>

namespace qzTestDb {

inline bool can_log_in(const std::string& database, const std::string& account, const std::string& password)
{
    const auto& p = params();
    const std::string port = std::to_string(p.port);
    const char* keys[] = {"host", "port", "dbname", "user", "password", "connect_timeout", nullptr};
    const char* values[] = {p.host.c_str(), port.c_str(), database.c_str(), account.c_str(), password.c_str(), "10",
                            nullptr};
    cConn c(PQconnectdbParams(keys, values, 0));
    return PQstatus(c.get()) == CONNECTION_OK;
}

}  // namespace qzTestDb
