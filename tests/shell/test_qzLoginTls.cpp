// A profile that asks for TLS: the login loop connects with the profile's
// sslmode and root certificate, every later connection (the pooled reads,
// the owner's connection) keeps them, and a server whose certificate does
// not match, or one without TLS, is refused instead of used in the clear.
// The certificates are made here with openssl, and the TLS server is a test
// server of this test's own (server/testdb.sh --tls).
#include "qzShellTestSupport.hpp"
#include "qzTestSourceRoot.hpp"

#include "qzAuthWidgets.hpp"
#include "qzLoginInfo.hpp"
#include "qzPG2.hpp"
#include "qzPG2Runners.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace qzLoginTls_test {

using namespace qzShellTest;
using namespace qzAuthWidgets;

struct cRan {
    int status = -1;
    std::string output;
};

// Runs the program of `argv` (looked up in PATH), its output into `log`.
cRan run_program(const std::vector<std::string>& argv, const fs::path& log)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) ::_exit(126);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(fd);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    cRan r;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid) r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    r.output = slurp(log);
    return r;
}

// A practice CA, the server's certificate for "localhost" signed by it, and
// a CA of someone else.
struct cCertificates {
    fs::path dir;
    fs::path ca() const { return dir / "ca.crt"; }
    fs::path other_ca() const { return dir / "other-ca.crt"; }

    void make(const fs::path& into)
    {
        dir = into;
        fs::create_directories(dir);
        std::ofstream(dir / "server.ext") << "subjectAltName = DNS:localhost\n";
        const std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        auto openssl = [&](std::vector<std::string> args) {
            args.insert(args.begin(), "openssl");
            auto r = run_program(args, dir / "openssl.log");
            ASSERT_EQ(r.status, 0) << r.output;
        };
        for (const char* name : {"ca", "other-ca"}) {
            std::vector<std::string> args = {"req", "-x509"};
            args.insert(args.end(), key.begin(), key.end());
            args.insert(args.end(), {"-keyout", (dir / (std::string(name) + ".key")).string(), "-out",
                                     (dir / (std::string(name) + ".crt")).string(), "-days", "2", "-subj",
                                     std::string("/CN=Quorel test ") + name});
            ASSERT_NO_FATAL_FAILURE(openssl(args));
        }
        std::vector<std::string> csr = {"req"};
        csr.insert(csr.end(), key.begin(), key.end());
        csr.insert(csr.end(), {"-keyout", (dir / "server.key").string(), "-out", (dir / "server.csr").string(), "-subj",
                               "/CN=localhost"});
        ASSERT_NO_FATAL_FAILURE(openssl(csr));
        ASSERT_NO_FATAL_FAILURE(openssl({"x509", "-req", "-in", (dir / "server.csr").string(), "-CA", ca().string(),
                                         "-CAkey", (dir / "ca.key").string(), "-CAcreateserial", "-days", "2",
                                         "-extfile", (dir / "server.ext").string(), "-out",
                                         (dir / "server.crt").string()}));
    }
};

// A test server of its own that speaks TLS with the certificate above.
class cTlsLogin : public cShellFixture {
protected:
    void SetUp() override
    {
        cShellFixture::SetUp();
        if (IsSkipped()) return;
        std::string tmpl = (fs::temp_directory_path() / "qz-tls.XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        work = tmpl;
        ::chmod(work.c_str(), 0755);  // the server's account reads its certificate from here
        ASSERT_NO_FATAL_FAILURE(certs.make(work / "certs"));
        env_file = work / "tls-server.env";
        auto r = run_program({"bash", (qz_test_source_root() / "server" / "testdb.sh").string(), "start",
                              "--env-file", env_file.string(), "--tls", certs.dir.string()},
                             work / "testdb.log");
        ASSERT_EQ(r.status, 0) << r.output;
        std::ifstream in(env_file);
        for (std::string line; std::getline(in, line);) {
            const auto eq = line.find('=');
            if (eq != std::string::npos) server[line.substr(0, eq)] = line.substr(eq + 1);
        }
        ASSERT_FALSE(server["QZ_TEST_DB_PORT"].empty());
    }
    void TearDown() override
    {
        if (!env_file.empty())
            run_program({"bash", (qz_test_source_root() / "server" / "testdb.sh").string(), "stop", "--env-file",
                         env_file.string()},
                        work / "testdb-stop.log");
        if (!work.empty()) fs::remove_all(work);
        cShellFixture::TearDown();
    }

    std::string profile(const std::string& host, const std::string& port, const std::string& tls) const
    {
        return "host = " + host + "\nport = " + port + "\ndatabase = quorel_v15\n" + tls;
    }
    static std::string label_of(const std::string& name, const std::string& host)
    {
        return name + " (quorel_v15@" + host + ")";
    }
    cLoginEntry as_tls_user(const std::string& label)
    {
        return {.profile_label = label, .user = server["QZ_TEST_DB_USER"], .password = server["QZ_TEST_DB_PASSWORD"]};
    }

    fs::path work, env_file;
    cCertificates certs;
    std::map<std::string, std::string> server;
};

// Whether the session of `conn` (or, without one, the pooled connection) is
// encrypted, as the server sees it.
bool encrypted(const qzPG2::cConnectionPtr& conn = nullptr)
{
    const auto r = qzPG2::run_ro_queries(
        {"SELECT ssl FROM pg_catalog.pg_stat_ssl WHERE pid = pg_catalog.pg_backend_pid()"},
        {.link_obj = conn ? qzPG2::cLink(conn) : qzPG2::cLink()});
    return r.rows && !r.rows->empty() && (*r.rows)[0][0] == qzValue::cValue(true);
}

class cTlsProfile : public cShellFixture {};

}  // namespace qzLoginTls_test
using namespace qzLoginTls_test;

TEST_F(cTlsLogin, AProfileThatRequiresTlsConnectsOnlyToTheServerItsCertificateNames)
{
    const std::string port = server["QZ_TEST_DB_PORT"];
    const auto& plain = qzTestDb::params();
    const std::string ca = "sslrootcert = " + certs.ca().string() + "\n";
    use_profiles({
        {"verified", profile("localhost", port, "sslmode = verify-full\n" + ca)},
        {"wrongname", profile("127.0.0.1", port, "sslmode = verify-full\n" + ca)},
        {"otherca", profile("localhost", port, "sslmode = verify-full\nsslrootcert = " + certs.other_ca().string() + "\n")},
        {"required", profile("127.0.0.1", port, "sslmode = require\n")},
        {"default", profile("127.0.0.1", port, "")},
        {"plainrequired", profile(plain.host, std::to_string(plain.port), "sslmode = require\n")},
    });
    struct cCase {
        std::string profile, host;
        bool connects;
        std::string refusal;  // part of the text shown when refused (libpq's)
    } cases[] = {
        {"verified", "localhost", true, ""},
        {"wrongname", "127.0.0.1", false, "does not match host name"},
        {"otherca", "localhost", false, "certificate verify failed"},
        {"required", "127.0.0.1", true, ""},
        {"default", "127.0.0.1", true, ""},  // prefer: encrypted where the server offers it
        {"plainrequired", plain.host, false, "server does not support SSL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        cDialogPlayer player;
        auto entry = as_tls_user(label_of(c.profile, c.host));
        if (c.profile == "plainrequired") entry = right(label_of(c.profile, c.host));
        player.logins = {{entry}, {.close_instead = true}};
        auto outcome = connect_to_database("v15");
        EXPECT_EQ(outcome.ok(), c.connects) << outcome.message();
        const auto boxes = player.of_kind("message");
        if (!c.connects) {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_NE(boxes[0].text.find(c.refusal), std::string::npos) << boxes[0].text;
            continue;
        }
        EXPECT_TRUE(boxes.empty()) << boxes.front().text;
        EXPECT_TRUE(encrypted()) << "the pooled connection after the login";
        if (c.profile == "verified") {
            // The owner's connection for restricted steps goes to the same
            // server the same way.
            auto owner = get_dbowner_connection({.procedure = "TLS check",
                                                 .dbo_password = server["QZ_TEST_DB_DBO_PASSWORD"],
                                                 .dbo_account = server["QZ_TEST_DB_DBO_USER"]});
            ASSERT_NE(owner, nullptr);
            EXPECT_TRUE(encrypted(owner));
            EXPECT_NE(qzLoginInfo::get_default_dsn().find("sslmode=verify-full sslrootcert="), std::string::npos);
        }
        qzPG2::shutdown();
        forget_listener();
    }
}

// A profile whose TLS setting is mistyped is not used with a weaker one: the
// login tells what is wrong and connects nowhere.
TEST_F(cTlsProfile, AMistypedTlsSettingIsToldAndNothingConnects)
{
    const auto& p = qzTestDb::params();
    const std::string base = "host = " + p.host + "\nport = " + std::to_string(p.port) + "\ndatabase = " + p.database + "\n";
    use_profiles({{"typo", base + "sslmode = verfy-full\n"}, {"relative", base + "sslmode = verify-full\nsslrootcert = ca.crt\n"}});
    for (const auto& [name, told] : {std::pair{"typo", "\"verfy-full\""}, std::pair{"relative", "\"ca.crt\""}}) {
        SCOPED_TRACE(name);
        cDialogPlayer player;
        player.logins = {{right(label(name))}, {.close_instead = true}};
        auto outcome = connect_to_database("v15");
        EXPECT_FALSE(outcome.ok());
        const auto boxes = player.of_kind("message");
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_NE(boxes[0].text.find(told), std::string::npos) << boxes[0].text;
        EXPECT_NE(boxes[0].text.find("Please correct the profile"), std::string::npos) << boxes[0].text;
    }
}
