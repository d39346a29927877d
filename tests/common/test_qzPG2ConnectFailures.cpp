// How a failed connection attempt is read, without a server: the messages
// as libpq reports them with verbose errors, in the server's languages.

#include "qzPG2.hpp"

#include <gtest/gtest.h>

using namespace qzPG2;

TEST(qzPG2ConnectFailures, ARefusedLoginIsKnownByItsSqlstateInWhateverLanguage)
{
    const std::string at = "connection to server at \"127.0.0.1\", port 5432 failed: ";
    struct cCase {
        std::string verbose;
        std::string sqlstate;
        bool refused;
    };
    const std::vector<cCase> cases = {
        {at + "FATAL:  28P01: password authentication failed for user \"anna\"\nLOCATION:  auth_failed, auth.c:326\n",
         "28P01", true},
        // servers set to other languages: nothing English left in the text
        {at + "FATAL:  28P01: la autentificación password falló para el usuario «anna»\n", "28P01", true},
        {at + "FATAL:  28P01: пользователь \"anna\" не прошёл проверку подлинности (по паролю)\n", "28P01", true},
        {at + "FATAL:  28000: роль \"anna\" не существует\n", "28000", true},
        // other failures that merely mention authentication are not refusals
        {at + "FATAL:  3D000: database \"authentication_notes\" does not exist\n", "3D000", false},
        {at + "FATAL:  53300: too many connections for role \"anna\"\n", "53300", false},
        {at + "FATAL:  57P03: the database system is starting up\n", "57P03", false},
        // libpq's own failures carry no SQLSTATE: only their text tells
        {at + "fe_sendauth: no password supplied\n", "", true},
        {at + "Connection refused\n\tIs the server running on that host and accepting TCP/IP connections?\n", "",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verbose);
        auto f = read_connect_failure(c.verbose);
        EXPECT_EQ(f.sqlstate, c.sqlstate);
        EXPECT_EQ(f.login_refused, c.refused);
        // shown as the default verbosity shows it
        EXPECT_EQ(f.message.find("LOCATION"), std::string::npos) << f.message;
        if (!c.sqlstate.empty()) {
            EXPECT_EQ(f.message.find(c.sqlstate), std::string::npos) << f.message;
        }
    }
    EXPECT_EQ(read_connect_failure(cases[1].verbose).message,
              at + "FATAL:  la autentificación password falló para el usuario «anna»\n");
}
