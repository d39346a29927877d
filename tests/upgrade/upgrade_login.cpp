// Logs into a database as the client's login does and checks it as the
// login does before the main window opens: the schema this client needs,
// the server's settings, the staff member of the account. Prints what it
// found; exit status 0 when the client would start, 1 when not. Run by
// schema_upgrade.sh against an upgraded practice database.
//   qz_upgrade_login HOST PORT DATABASE USER    (the password in QZ_LOGIN_PASSWORD)
#include "qzCfg2.hpp"
#include "qzLoginInfo.hpp"
#include "qzPG2.hpp"
#include "qzPG2Checks.hpp"
#include "qzPG2Runners.hpp"
#include "qzPersonStaff.hpp"

#include <cstdlib>
#include <exception>
#include <iostream>

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::cerr << "usage: qz_upgrade_login HOST PORT DATABASE USER (password in QZ_LOGIN_PASSWORD)\n";
        return 2;
    }
    try {
        qzCfg2::qzCfgData().set_option("hipaa", false);  // as the launcher leaves it without --hipaa
        qzLoginInfo::LoginInfo login;
        login.host = argv[1];
        login.port = argv[2];
        login.database = argv[3];
        login.user = argv[4];
        if (const char* pw = std::getenv("QZ_LOGIN_PASSWORD")) login.password = pw;
        auto conn = qzPG2::get_raw_connection({.dsn = qzLoginInfo::dsn_of(login), .readonly = true});
        qzLoginInfo::set_default_login(login);

        if (!qzPG2::database_schema_compatible("v15")) {
            std::cout << "schema check failed: the database holds " << qzPG2::get_schema_version() << "\n";
            return 1;
        }
        std::cout << "schema check passed: v15\n";
        const auto settings = qzPG2::sanity_check_database_settings();
        std::cout << "settings check: status " << settings.status << "\n" << settings.message;
        if (settings.status == 2) return 1;
        const auto staff = qzPerson::cStaff::of_current_account();
        std::cout << "staff member of " << login.user << ": " << staff.short_alias() << "\n";
        // What the account reads through the client's own connection.
        for (const char* table : {"dem.v_staff", "dem.v_basic_person", "clin.v_pat_items"}) {
            const auto r = qzPG2::run_ro_queries({std::string("SELECT count(*) FROM ") + table});
            std::cout << table << ": " << (*r.rows)[0][0].to_text() << " rows readable\n";
        }
        qzPG2::shutdown();
        return 0;
    } catch (const std::exception& e) {
        std::cout << "login failed: " << qzLoginInfo::mask_dsn(e.what()) << "\n";
        return 1;
    }
}
