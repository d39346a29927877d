#pragma once
// What the tests of the database layer share: logins for the test server.

#include "qzLoginInfo.hpp"
#include "qzPG2.hpp"
#include "qzTestDb.hpp"

#include <unistd.h>

#include <string>

namespace qzPG2Test {

inline qzLoginInfo::LoginInfo login_for(qzTestDb::eAccount account = qzTestDb::eAccount::user,
                                        const std::string& database = {})
{
    const auto& p = qzTestDb::params();
    qzLoginInfo::LoginInfo l;
    switch (account) {
    case qzTestDb::eAccount::user:
        l.user = p.user;
        l.password = p.password;
        break;
    case qzTestDb::eAccount::dbo:
        l.user = p.dbo_user;
        l.password = p.dbo_password;
        break;
    case qzTestDb::eAccount::superuser:
        l.user = p.superuser;
        l.password = p.superuser_password;
        break;
    }
    l.host = p.host;
    l.port = std::to_string(p.port);
    l.database = database.empty() ? p.database : database;
    return l;
}

// Makes the login the default of the layer: every connection of the test
// process uses it.
inline void use_login(qzTestDb::eAccount account = qzTestDb::eAccount::user, const std::string& database = {})
{
    qzLoginInfo::set_default_login(login_for(account, database));
}

// A name no other test process uses at the same time.
inline std::string unique_name(const std::string& base)
{
    return base + "_" + std::to_string(::getpid());
}

}  // namespace qzPG2Test
