#include "qzNetworkTools.hpp"

#include "qzLog2.hpp"
#include "test_qzLog2_util.hpp"
#include "test_qzNetworkTools_mail.hpp"
#include "test_qzNetworkTools_servers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

using namespace qzNetworkTools;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// ---------------------------------------------------------------- URLs

TEST(qzNetworkToolsUrls, OnlyAbsoluteWebAddressesGoToTheBrowser)
{
    for (const char* good : {"https://www.bfarm.de/report?x=1", "HTTP://example.org", "http://host:8080/p#f",
                             "https://example.org"})
        EXPECT_TRUE(qzNetworkTools::is_web_url(good)) << good;
    for (const char* bad : {"", "file:///etc/passwd", "javascript:alert(1)", "ftp://example.org", "https://",
                            "https:///path", "http://user@evil.example", "https://a b.org",
                            "https://example.org/\nSet-Cookie", "--help", "www.example.org", "https://:80/"})
        EXPECT_FALSE(qzNetworkTools::is_web_url(bad)) << bad;
    EXPECT_FALSE(qzNetworkTools::is_web_url("https://example.org/a\tb"));
    EXPECT_FALSE(qzNetworkTools::open_url_in_browser("file:///etc/passwd")) << "refused before any program runs";
}

TEST(qzNetworkTools, credentials_in_urls_are_masked)
{
    const std::string m = "\xEF\xBF\xBD";
    struct cCase {
        std::string in, out;
    };
    const std::vector<cCase> cases = {
        {"https://doc:s3cret@updates.example/v.conf", "https://" + m + "@updates.example/v.conf"},
        {"https://token@updates.example", "https://" + m + "@updates.example"},
        {"http://a:b@h:8080?x=1", "http://" + m + "@h:8080?x=1"},
        // An '@' after the host is part of the path, not user information.
        {"https://updates.example/u@2/v.conf", "https://updates.example/u@2/v.conf"},
        {"https://h/v.conf?user=doc&password=s3cret", "https://h/v.conf?user=doc&password=" + m},
        {"from <ftp://u:p@a> and <https://x:y@b/c>", "from <ftp://" + m + "@a> and <https://" + m + "@b/c>"},
        {"file:///etc/quorel/versions.conf", "file:///etc/quorel/versions.conf"},
        {"no address here", "no address here"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_url(c.in), c.out) << c.in;
}

// ---------------------------------------------------------------- versions

TEST(qzNetworkTools, versions_compare_by_numeric_components)
{
    struct cCase {
        const char* a;
        const char* b;
        int expected;
    };
    const std::vector<cCase> cases = {
        {"0.9.11", "0.9.9", 1},  {"0.9.9", "0.9.11", -1}, {"0.9.11", "0.9.11", 0}, {"1.0", "0.9.99", 1},
        {"1.0", "1.0.0", 0},     {"1.10", "1.9", 1},       {"2", "10", -1},          {"1.0rc1", "1.0rc2", -1},
        {" 0.9.1 ", "0.9.1", 0}, {"0.10", "0.9.11", 1},
    };
    for (const auto& c : cases) {
        int got = compare_versions(c.a, c.b);
        EXPECT_EQ((got > 0) - (got < 0), c.expected) << c.a << " vs " << c.b;
    }
}

// ---------------------------------------------------------------- update check

std::string version_file(const std::string& latest_branch, const std::vector<std::pair<std::string, std::string>>& branches)
{
    std::string s = "[latest branch]\nbranch = " + latest_branch + "\n";
    for (const auto& [branch, release] : branches) s += "\n[branch " + branch + "]\nlatest release = " + release + "\n";
    return s;
}

TEST(qzNetworkTools, update_check_against_a_local_version_file)
{
    qztest::cHttpFixture http;
    struct cCase {
        std::string name;
        std::string file;
        std::string branch;
        std::string version;
        bool consider;
        std::optional<bool> newer;
        std::vector<std::string> contains;
        std::vector<std::string> lacks;
    };
    const std::vector<cCase> cases = {
        {"numeric, not textual: 0.9.11 is newer than 0.9.9", version_file("0.9", {{"0.9", "0.9.11"}}), "0.9", "0.9.9",
         false, true, {" Your current version: \"0.9.9\"", " New version: \"0.9.11\"", " - bug fixes only"}, {}},
        {"up to date on the latest release", version_file("0.9", {{"0.9", "0.9.11"}}), "0.9", "0.9.11", true, false,
         {}, {}},
        {"a client newer than what is published", version_file("0.9", {{"0.9", "0.9.9"}}), "0.9", "0.9.11", false,
         false, {}, {}},
        {"newer branch considered", version_file("1.0", {{"1.0", "1.0.2"}, {"0.9", "0.9.11"}}), "0.9", "0.9.11", true,
         true, {" New version: \"1.0.2\"", " - bug fixes and new features", " - database upgrade required"},
         {"bug fixes only"}},
        {"newer branch not considered", version_file("1.0", {{"1.0", "1.0.2"}, {"0.9", "0.9.11"}}), "0.9", "0.9.11",
         false, false, {}, {}},
        {"latest branch's group missing, current branch newer", version_file("1.0", {{"0.9", "0.9.12"}}), "0.9",
         "0.9.11", true, true, {" New version: \"0.9.12\"", " - bug fixes only"}, {"new features"}},
        {"current branch missing, latest not considered", version_file("1.0", {{"1.0", "1.0.2"}}), "0.9", "0.9.11",
         false, std::nullopt, {"There is no version information available from:"}, {}},
        {"no releases at all", "[latest branch]\nbranch = 1.0\n", "0.9", "0.9.11", true, std::nullopt,
         {"There is no version information available from:"}, {}},
        {"unreadable file", "[latest branch\nbranch = 1.0\n", "0.9", "0.9.11", true, std::nullopt,
         {"Cannot read version information from:"}, {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const std::string path = "/versions-" + std::to_string(i) + ".txt";
        http.set(path, c.file);
        auto r = check_for_update(http.url(path), c.branch, c.version, {.consider_latest_branch = c.consider});
        EXPECT_EQ(r.newer, c.newer) << c.name;
        if (c.newer == false) {
            EXPECT_FALSE(r.message) << c.name;
            continue;
        }
        ASSERT_TRUE(r.message) << c.name;
        EXPECT_THAT(*r.message, HasSubstr(http.url(path))) << c.name;
        for (const auto& s : c.contains) EXPECT_THAT(*r.message, HasSubstr(s)) << c.name;
        for (const auto& s : c.lacks) EXPECT_THAT(*r.message, Not(HasSubstr(s))) << c.name;
        if (c.newer == true) {
            EXPECT_THAT(*r.message, HasSubstr("A new version of Quorel is available.")) << c.name;
            EXPECT_TRUE(r.message->ends_with("Version information loaded from:\n\n " + http.url(path))) << c.name;
        }
    }
}

TEST(qzNetworkTools, update_check_that_cannot_fetch_says_so_and_raises_nothing)
{
    qztest::cHttpFixture http;
    for (const std::string& url : {http.url("/missing.txt"), std::string("no scheme at all"),
                                  std::string("file:///nonexistent/qz-versions.txt")}) {
        auto r = check_for_update(url, "0.9", "0.9.11", {.consider_latest_branch = true});
        EXPECT_FALSE(r.newer.has_value()) << url;
        ASSERT_TRUE(r.message) << url;
        EXPECT_EQ(*r.message, "Cannot retrieve version information from:\n\n" + url);
    }
}

TEST(qzNetworkTools, update_check_reads_local_files_too)
{
    qztest::cTempDir dir;
    qztest::spit(dir / "versions.txt", version_file("0.9", {{"0.9", "0.9.12"}}));
    auto r = check_for_update("file://" + (dir / "versions.txt").string(), "0.9", "0.9.11");
    EXPECT_EQ(r.newer, true);
}

TEST(qzNetworkTools, update_check_stops_on_request_and_finds_nothing)
{
    qztest::cStalledHttpFixture stalled;
    using clock = std::chrono::steady_clock;
    std::stop_source stop;
    std::atomic<clock::time_point> stopped_at{clock::time_point::max()};
    std::jthread stopper([&] {
        // Stop only once the request has reached the server.
        const auto until = clock::now() + std::chrono::seconds(10);
        while (stalled.requests() == 0 && clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stopped_at = clock::now();
        stop.request_stop();
    });
    auto r = check_for_update(stalled.url("/versions.txt"), "0.9", "0.9.11",
                              {.consider_latest_branch = true, .stop = stop.get_token()});
    const auto returned_at = clock::now();
    stopper.join();
    EXPECT_EQ(stalled.requests(), 1);
    EXPECT_LT(returned_at - stopped_at.load(), std::chrono::seconds(3)) << "the transfer limit ended it, not the stop";
    EXPECT_FALSE(r.newer.has_value());
    EXPECT_FALSE(r.message.has_value()) << "a stopped check has nothing to tell";

    // Asked to stop before it began: nothing is fetched at all.
    auto again = check_for_update(stalled.url("/versions.txt"), "0.9", "0.9.11", {.stop = stop.get_token()});
    EXPECT_EQ(stalled.requests(), 1);
    EXPECT_FALSE(again.newer.has_value());
    EXPECT_FALSE(again.message.has_value());
}

// ---------------------------------------------------------------- SMTP

class qzNetworkToolsMail : public ::testing::Test {
protected:
    void SetUp() override { qzLog2::open_file(m_dir / "net.log"); }
    std::string log_text() const
    {
        qzLog2::flush();
        return qztest::slurp(m_dir / "net.log");
    }
    qztest::cTempDir m_dir;
};

TEST_F(qzNetworkToolsMail, sends_the_mime_message_to_every_recipient)
{
    qztest::cSmtpFixture smtp;
    qztest::spit(m_dir / "report.txt", "line one\n.starts with a dot\n");
    bool ok = send_mail("\n\n  Dear developers,\nsomething broke.\n",
                        {.sender = "Dr. Test <sender@example.org>",
                         .receiver = {"one@example.org", "two@example.org"},
                         .server = smtp.server(),
                         .subject = "<bug>: it broke",
                         .attachments = {{m_dir / "report.txt"}}});
    EXPECT_TRUE(ok);
    auto mails = smtp.mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].mail_from, "<sender@example.org>");
    EXPECT_EQ(mails[0].rcpt_to, (std::vector<std::string>{"<one@example.org>", "<two@example.org>"}));
    const auto mail = qztest::cMailPart::parse(mails[0].data);
    EXPECT_EQ(mail.header("To"), "one@example.org, two@example.org");
    EXPECT_EQ(mail.header("From"), "\"Dr. Test\" <sender@example.org>") << "a name with a dot is quoted";
    EXPECT_EQ(mail.header("Subject"), "<bug>: it broke");
    const auto parts = mail.parts();
    ASSERT_EQ(parts.size(), 2u);
    // leading blanks and line ends are gone, the text part keeps the rest
    EXPECT_EQ(parts[0].content(), "Dear developers,\r\nsomething broke.\r\n");
    EXPECT_EQ(parts[1].parameter("Content-Type", "name"), "report.txt");
    EXPECT_EQ(parts[1].content(), "line one\r\n.starts with a dot\r\n");
    for (const auto& cmd : smtp.commands()) EXPECT_FALSE(cmd.starts_with("AUTH")) << "no login was asked for";
}

// A German mail as a mail program reads it: every header decodes to what
// was given (the subject cut to 50 characters), the text names its charset,
// attachments keep their names and bytes, and the message itself is 7-bit
// with a date and an identifier of its own.
TEST_F(qzNetworkToolsMail, a_german_mail_arrives_as_it_was_written)
{
    qztest::cSmtpFixture smtp;
    const std::string png("\x89PNG\r\n\x1a\n\x00\x01\xff\xfe", 12);
    qztest::spit(m_dir / "bericht.txt", "Blutdruck: 140/90, Größe 1,80 m\n.Punkt am Anfang\n");
    qztest::spit(m_dir / "Röntgen \"Knie\" rechts.png", png);
    qztest::spit(m_dir / "blob.qzunknownext", std::string("\x00\x01\x02zz", 5));
    qztest::spit(m_dir / "given.log", "as given\n");
    const std::string subject = "Befund für Frau Weiß: Überweisung zur Kardiologie\nbitte prüfen";
    const std::string text = "Grüße aus der Praxis,\nZeile zwei mit einer sehr langen Zeile, die weit über die "
                             "sechsundsiebzig Zeichen einer Mailzeile hinausgeht.";
    ASSERT_TRUE(send_mail(text, {.sender = "Dr. Jürgen Müller <sender@example.org>",
                                 .receiver = {"one@example.org", "Praxis \"Am Markt\" <two@example.org>"},
                                 .server = smtp.server(),
                                 .subject = subject,
                                 .attachments = {{m_dir / "bericht.txt"},
                                                 {m_dir / "Röntgen \"Knie\" rechts.png"},
                                                 {m_dir / "blob.qzunknownext"},
                                                 {m_dir / "given.log", "text/x-log", "base64"}}}));
    ASSERT_TRUE(send_mail("again", {.sender = "sender@example.org", .receiver = {"one@example.org"},
                                    .server = smtp.server()}));
    const auto mails = smtp.mails();
    ASSERT_EQ(mails.size(), 2u);
    const std::string& raw = mails[0].data;
    EXPECT_TRUE(std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        << "8-bit bytes on the way";
    const auto mail = qztest::cMailPart::parse(raw);
    // Lines of our headers within 78 characters (libcurl's own may be longer), all within 998.
    for (const auto& line : mail.raw_header_lines) {
        EXPECT_LE(line.size(), 998u) << line;
        if (line.starts_with(" ") || line.starts_with("Subject:") || line.starts_with("From:") ||
            line.starts_with("To:")) {
            EXPECT_LE(line.size(), 78u) << line;
        }
    }

    EXPECT_EQ(mail.decoded_header("Subject"), "Befund für Frau Weiß: Überweisung zur Kardiologie/");
    EXPECT_EQ(mail.decoded_header("From"), "Dr. Jürgen Müller <sender@example.org>");
    EXPECT_EQ(mail.header("To"), "one@example.org, \"Praxis \\\"Am Markt\\\"\" <two@example.org>");
    EXPECT_EQ(mail.header("MIME-Version"), "1.0");
    EXPECT_TRUE(std::regex_match(mail.header("Date").value_or(""),
                                 std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{1,2} (Jan|Feb|Mar|Apr|May|Jun|Jul|)"
                                            R"(Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d [+-]\d{4})")))
        << mail.header("Date").value_or("(none)");
    const auto id = mail.header("Message-ID").value_or("");
    EXPECT_TRUE(std::regex_match(id, std::regex(R"(<[0-9a-f.]+@example\.org>)"))) << id;
    EXPECT_NE(qztest::cMailPart::parse(mails[1].data).header("Message-ID"), id) << "each mail has an identifier of its own";
    for (const char* once : {"Date", "From", "To", "Subject", "Message-ID", "MIME-Version", "Content-Type"})
        EXPECT_EQ(mail.count(once), 1u) << once;

    EXPECT_EQ(qztest::lower_text(mail.header("Content-Type").value_or("").substr(0, 16)), "multipart/mixed;");
    const auto parts = mail.parts();
    ASSERT_EQ(parts.size(), 5u);
    EXPECT_EQ(parts[0].parameter("Content-Type", "charset"), "utf-8");
    EXPECT_EQ(parts[0].content(), "Grüße aus der Praxis,\r\nZeile zwei mit einer sehr langen Zeile, die weit über die "
                                  "sechsundsiebzig Zeichen einer Mailzeile hinausgeht.");
    for (const auto& line : qztest::lines_of(parts[0].body)) EXPECT_LE(line.size(), 77u) << line;

    const struct {
        std::string name;
        std::string type;
        std::string content;
    } attachments[] = {
        {"bericht.txt", "text/plain", "Blutdruck: 140/90, Größe 1,80 m\r\n.Punkt am Anfang\r\n"},
        {"Röntgen \"Knie\" rechts.png", "image/png", png},
        {"blob.qzunknownext", "application/octet-stream", std::string("\x00\x01\x02zz", 5)},
        {"given.log", "text/x-log", "as given\n"},
    };
    for (std::size_t i = 0; i < std::size(attachments); ++i) {
        const auto& a = attachments[i];
        const auto& part = parts[i + 1];
        SCOPED_TRACE(a.name);
        EXPECT_TRUE(part.header("Content-Type").value_or("").starts_with(a.type + ";")) << *part.header("Content-Type");
        EXPECT_EQ(part.parameter("Content-Type", "name"), a.name);
        EXPECT_TRUE(part.header("Content-Disposition").value_or("").starts_with("attachment;"));
        EXPECT_EQ(part.parameter("Content-Disposition", "filename"), a.name);
        EXPECT_EQ(part.content(), a.content);
    }
}

// What would end a header line is refused, not sent; a text the chosen
// encoding cannot carry is an error, not a silently broken mail.
TEST_F(qzNetworkToolsMail, header_injection_and_texts_the_encoding_cannot_carry_are_refused)
{
    qztest::cSmtpFixture smtp;
    for (const std::string sender : {"x@example.org\r\nBcc: evil@example.org", "Name\n <x@example.org>",
                                     "x@exämple.org", "<>"}) {
        SCOPED_TRACE(sender);
        EXPECT_THROW(send_mail("text", {.sender = sender, .receiver = {"r@example.org"}, .server = smtp.server()}),
                     cMailError);
    }
    EXPECT_THROW(send_mail("text", {.sender = "s@example.org", .receiver = {"r@example.org\nBcc: e@example.org"},
                                    .server = smtp.server()}),
                 cMailError);
    EXPECT_THROW(send_mail("text", {.sender = "s@example.org", .receiver = {"r@example.org"}, .server = smtp.server(),
                                    .encoding = "utf-8\r\nBcc: e@example.org"}),
                 std::invalid_argument);
    EXPECT_ANY_THROW(send_mail("\xE2\x82\xAC 5", {.sender = "s@example.org", .receiver = {"r@example.org"},
                                                  .server = smtp.server(), .encoding = "ISO-8859-1"}));
    EXPECT_TRUE(smtp.mails().empty());

    ASSERT_TRUE(send_mail("\xE2\x82\xAC 5", {.sender = "s@example.org", .receiver = {"r@example.org"},
                                             .server = smtp.server(), .encoding = "ISO-8859-15"}));
    ASSERT_EQ(smtp.mails().size(), 1u);
    const auto parts = qztest::cMailPart::parse(smtp.mails()[0].data).parts();
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].parameter("Content-Type", "charset"), "ISO-8859-15");
    EXPECT_EQ(parts[0].content(), "\xA4 5");
}

TEST_F(qzNetworkToolsMail, refused_recipients_give_false_all_refused_raise)
{
    qztest::cSmtpFixture smtp({"<nobody@example.org>", "<gone@example.org>"});
    EXPECT_FALSE(send_mail("text", {.sender = "s@example.org",
                                    .receiver = {"one@example.org", "nobody@example.org"},
                                    .server = smtp.server()}));
    ASSERT_EQ(smtp.mails().size(), 1u);
    EXPECT_EQ(smtp.mails()[0].rcpt_to, std::vector<std::string>{"<one@example.org>"});
    EXPECT_THAT(log_text(), HasSubstr("recipients refused by the mail server: <nobody@example.org>"));

    EXPECT_THROW(send_mail("text", {.sender = "s@example.org",
                                    .receiver = {"nobody@example.org", "gone@example.org"},
                                    .server = smtp.server()}),
                 cMailError);
    EXPECT_EQ(smtp.mails().size(), 1u);
}

TEST_F(qzNetworkToolsMail, blank_and_missing_messages)
{
    qztest::cSmtpFixture smtp;
    EXPECT_FALSE(send_mail(std::nullopt, {.sender = "s@example.org", .receiver = {"r@example.org"},
                                          .server = smtp.server()}));
    EXPECT_TRUE(smtp.commands().empty()) << "a missing message sends nothing";

    EXPECT_TRUE(send_mail(" \n \r\n", {.sender = "s@example.org", .receiver = {"r@example.org"},
                                       .server = smtp.server()}));
    ASSERT_EQ(smtp.mails().size(), 1u);
    const auto parts = qztest::cMailPart::parse(smtp.mails()[0].data).parts();
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].content(), "") << "an empty text part";
}

TEST_F(qzNetworkToolsMail, a_password_is_never_sent_without_tls_nor_logged)
{
    qztest::cSmtpFixture smtp;  // offers no STARTTLS
    const std::string secret = "s3cr3t-Pa55";
    try {
        send_mail("text", {.sender = "s@example.org",
                           .receiver = {"r@example.org"},
                           .server = smtp.server(),
                           .auth = cMailAuth{"account", secret},
                           .debug = true});
        ADD_FAILURE() << "mail with a password went out without TLS";
    } catch (const cMailError& e) {
        EXPECT_THAT(e.what(), HasSubstr("TLS"));
        EXPECT_THAT(e.what(), Not(HasSubstr(secret)));
    }
    EXPECT_TRUE(smtp.mails().empty());
    for (const auto& cmd : smtp.commands()) {
        EXPECT_FALSE(cmd.starts_with("AUTH")) << cmd;
        EXPECT_THAT(cmd, Not(HasSubstr("MAIL FROM")));
    }
    EXPECT_THAT(log_text(), Not(HasSubstr(secret)));
}

TEST_F(qzNetworkToolsMail, the_protocol_trace_masks_the_login)
{
    qztest::cSmtpFixture smtp;
    // Without a password no TLS is needed, and the login line still carries the account.
    EXPECT_TRUE(send_mail("text", {.sender = "s@example.org",
                                   .receiver = {"r@example.org"},
                                   .server = smtp.server(),
                                   .auth = cMailAuth{"account-name", ""},
                                   .debug = true}));
    // The credentials travel base64-encoded, on the AUTH line or after it.
    const auto commands = smtp.commands();
    auto auth = std::find_if(commands.begin(), commands.end(), [](const auto& c) { return c.starts_with("AUTH"); });
    ASSERT_NE(auth, commands.end()) << "the login was sent";
    std::vector<std::string> secrets;
    if (std::count(auth->begin(), auth->end(), ' ') >= 2) secrets.push_back(auth->substr(auth->rfind(' ') + 1));
    for (auto it = auth + 1; it != commands.end() && !it->starts_with("MAIL"); ++it) secrets.push_back(*it);
    ASSERT_FALSE(secrets.empty());
    const std::string log = log_text();
    EXPECT_THAT(log, HasSubstr("smtp >> MAIL FROM:<s@example.org>"));
    EXPECT_THAT(log, HasSubstr("smtp >> AUTH"));
    for (const auto& secret : secrets) EXPECT_THAT(log, Not(HasSubstr(secret)));
}

TEST_F(qzNetworkToolsMail, unreachable_server_and_missing_settings_raise)
{
    int port = 0;
    {
        qztest::cLoopbackServer gone([](int) {});
        port = gone.port();
    }
    EXPECT_THROW(send_mail("text", {.sender = "s@example.org", .receiver = {"r@example.org"},
                                    .server = "127.0.0.1:" + std::to_string(port)}),
                 cMailError);
    EXPECT_THROW(send_mail("text", {.sender = "s@example.org", .receiver = {"r@example.org"}}), cMailError)
        << "no server configured in the test process";
}

// ---------------------------------------------------------------- data packs

class qzNetworkToolsDownload : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* old = std::getenv("PATH");
        m_old_path = old ? old : "";
        std::filesystem::create_directory(m_dir / "bin");
        setenv("PATH", ((m_dir / "bin").string() + ":" + m_old_path).c_str(), 1);
    }
    void TearDown() override { setenv("PATH", m_old_path.c_str(), 1); }

    void script(const std::string& body)
    {
        auto file = m_dir / "bin" / "qz-download_data";
        qztest::spit(file, "#!/bin/sh\n" + body);
        ::chmod(file.c_str(), 0700);
    }

    qztest::cTempDir m_dir;
    std::string m_old_path;
};

TEST_F(qzNetworkToolsDownload, script_gets_url_and_directory_as_two_arguments)
{
    // The arguments are recorded one per line: a shell would have split the
    // URL at the blank-free ';' and run the rest.
    script("printf '%s\\n' \"$#\" \"$1\" \"$2\" > \"$2/args\"\n");
    const std::string url = "https://data.example.org/pack.zip?a=1;touch${IFS}/tmp/qz-pwned";
    auto dir = download_data_pack(url);
    ASSERT_TRUE(dir);
    EXPECT_TRUE(dir->filename().string().starts_with("qz-dl-"));
    EXPECT_EQ(dir->extension(), ".tmp");
    struct stat st{};
    ASSERT_EQ(::stat(dir->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(qztest::slurp(*dir / "args"), "2\n" + url + "\n" + dir->string() + "\n");
    std::filesystem::remove_all(*dir);

    auto given = download_data_pack("https://data.example.org/x.zip", {.target_dir = m_dir / "a" / "b"});
    ASSERT_TRUE(given);
    EXPECT_EQ(*given, m_dir / "a" / "b");
}

TEST_F(qzNetworkToolsDownload, failures_give_none)
{
    script("exit 3\n");
    EXPECT_FALSE(download_data_pack("https://data.example.org/x.zip", {.target_dir = m_dir / "t1"}));

    script("exit 0\n");  // claims success, unpacks nothing
    EXPECT_FALSE(download_data_pack("https://data.example.org/x.zip", {.target_dir = m_dir / "t2"}));

    script("touch \"$2/ran\"\n");
    for (const std::string bad : {"--output=/etc/passwd", "not a url", ""})
        EXPECT_FALSE(download_data_pack(bad, {.target_dir = m_dir / "t3"})) << bad;
    EXPECT_FALSE(std::filesystem::exists(m_dir / "t3" / "ran")) << "the script must not run for a non-URL";
}

TEST_F(qzNetworkToolsDownload, a_missing_script_is_not_looked_for_in_the_working_directory)
{
    std::filesystem::create_directory(m_dir / "empty");
    setenv("PATH", (m_dir / "empty").string().c_str(), 1);
    for (const char* name : {"qz-download_data", "qz-download_data.bat"}) {
        qztest::spit(m_dir / name, "#!/bin/sh\ntouch \"$2/ran\"\n");
        ::chmod((m_dir / name).c_str(), 0700);
    }
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(m_dir.path());
    auto result = download_data_pack("https://data.example.org/x.zip", {.target_dir = m_dir / "t"});
    std::filesystem::current_path(cwd);
    EXPECT_FALSE(result);
    EXPECT_FALSE(std::filesystem::exists(m_dir / "t" / "ran"));
}

}  // namespace
