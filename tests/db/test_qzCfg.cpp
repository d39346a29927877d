// Stored settings against the test server: the look-up order with its
// biases, the copy-back of fall-back values, value kinds, deletion rights
// and the listing of all options.

#include "test_settings_support.hpp"

#include "qzCfg.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using qzCfg::cCfgSQL;
using qzValue::cValue;

namespace {

class qzCfgDb : public qzSettingsTest::cScratchFixture {
protected:
    // Stores a value as somebody else (or the site) through the owner.
    void store_as(const std::string& owner, const std::string& workplace, const std::string& option,
                  const std::string& value, const std::optional<std::string>& cookie = std::nullopt)
    {
        dbo("SELECT cfg.set_option($1, $2::text, $3, $4, $5)", {option, value, workplace, cookie, owner});
    }
    // The current user's items of the option at the workplace.
    int my_items(const std::string& option, const std::string& workplace)
    {
        return std::stoi(*dbo("SELECT count(*) FROM cfg.v_cfg_options WHERE option = $1 AND workplace = $2 AND owner = $3",
                              {option, workplace, me()}));
    }
    std::optional<cValue> get(const std::string& option, const std::string& workplace, const std::string& bias,
                              const qzCfg::cGetOptions& o = {})
    {
        return cCfgSQL().get2(option, workplace, bias, o);
    }
};

TEST_F(qzCfgDb, BiasChoosesTheFallBackAndTheFoundValueIsCopied)
{
    store_as(me(), "Reception", "print.copies", "2");
    store_as("nurse", "Desk 1", "ui.font", "large");

    // The user's value from another workplace: only with bias user.
    EXPECT_EQ(get("print.copies", "Desk 1", "workplace"), std::nullopt);
    EXPECT_EQ(my_items("print.copies", "Desk 1"), 0);
    EXPECT_EQ(get("print.copies", "Desk 1", "user"), cValue("2"));
    EXPECT_EQ(my_items("print.copies", "Desk 1"), 1);

    // Another user's value at this workplace: only with bias workplace.
    EXPECT_EQ(get("ui.font", "Desk 1", "user"), std::nullopt);
    EXPECT_EQ(get("ui.font", "Desk 1", "workplace"), cValue("large"));
    EXPECT_EQ(my_items("ui.font", "Desk 1"), 1);

    // From now on the copy answers, whatever happens to the original.
    store_as("nurse", "Desk 1", "ui.font", "small");
    EXPECT_EQ(get("ui.font", "Desk 1", "workplace"), cValue("large"));
}

TEST_F(qzCfgDb, SiteDefaultIsCopiedAndLaterChangesDoNotReachTheCopy)
{
    store_as("xxxDEFAULTxxx", "xxxDEFAULTxxx", "encounter.minimum_ttl", "1 hour 30 minutes");
    EXPECT_EQ(get("encounter.minimum_ttl", "Desk 1", "user", {.sql_return_type = "interval"}),
              cValue(qzValue::cInterval{.microseconds = 5400LL * 1000000}));
    EXPECT_EQ(my_items("encounter.minimum_ttl", "Desk 1"), 1);
    // The copy is of the stored text, not of the cast value.
    EXPECT_EQ(dbo("SELECT value FROM cfg.v_cfg_opts_string WHERE owner = $1", {me()}), "1 hour 30 minutes");

    store_as("xxxDEFAULTxxx", "xxxDEFAULTxxx", "encounter.minimum_ttl", "2 hours");
    EXPECT_EQ(get("encounter.minimum_ttl", "Desk 1", "workplace"), cValue("1 hour 30 minutes"));
    // Another workplace still gets the site default, now the new one.
    EXPECT_EQ(get("encounter.minimum_ttl", "Desk 2", "workplace"), cValue("2 hours"));
}

TEST_F(qzCfgDb, CookieMustMatchExceptForTheSiteDefault)
{
    store_as(me(), "Desk 1", "report.last", "monthly", "statistics");
    EXPECT_EQ(get("report.last", "Desk 1", "user"), std::nullopt);
    EXPECT_EQ(get("report.last", "Desk 1", "user", {.cookie = "billing"}), std::nullopt);
    EXPECT_EQ(get("report.last", "Desk 1", "user", {.cookie = "statistics"}), cValue("monthly"));

    store_as("xxxDEFAULTxxx", "xxxDEFAULTxxx", "report.first", "weekly", "anything");
    EXPECT_EQ(get("report.first", "Desk 1", "user", {.cookie = "billing"}), cValue("weekly"));
    // Copied under the cookie asked for, so the next look-up finds it first.
    EXPECT_EQ(dbo("SELECT cookie FROM cfg.v_cfg_options WHERE option = 'report.first' AND owner = $1", {me()}),
              "billing");
}

TEST_F(qzCfgDb, DefaultsOfUnknownAndUnsetOptions)
{
    // No template, no default: nothing, and nothing is created.
    EXPECT_EQ(get("nowhere.option", "Desk 1", "user"), std::nullopt);
    EXPECT_EQ(dbo("SELECT count(*) FROM cfg.cfg_template"), "0");

    // No template, a default: it is returned and becomes the option.
    EXPECT_EQ(get("episode.ttl", "Desk 1", "user", {.default_value = cValue(60)}), cValue(60));
    EXPECT_EQ(dbo("SELECT type FROM cfg.cfg_template WHERE name = 'episode.ttl'"), "numeric");
    EXPECT_EQ(get("episode.ttl", "Desk 1", "user", {.default_value = cValue(90), .sql_return_type = "integer"}),
              cValue(60));

    // A template but no value anywhere: the default is stored.
    store_as("nurse", "Desk 9", "ui.theme", "dark");
    EXPECT_EQ(get("ui.theme", "Desk 1", "user", {.default_value = cValue("light")}), cValue("light"));
    EXPECT_EQ(my_items("ui.theme", "Desk 1"), 1);
    // A default that cannot be stored (another type) gives nothing.
    EXPECT_EQ(get("ui.theme", "Desk 2", "workplace", {.default_value = cValue(3)}), std::nullopt);
}

TEST_F(qzCfgDb, ValuesComeBackAsStoredAndFalseZeroAndEmptyAreValues)
{
    using qzValue::cArray;
    const qzDateTime::cDateTime noon{qzDateTime::cUtcTime(std::chrono::sys_days(std::chrono::year(2011) / 3 / 2)) +
                                         std::chrono::hours(12),
                                     std::chrono::hours(1)};
    struct cCase {
        const char* option;
        cValue stored;
        std::optional<std::string> read_as;
        cValue expected;
    };
    const std::vector<cCase> cases = {
        {"t.text", cValue("naïve 'quoted' \\ text"), {}, cValue("naïve 'quoted' \\ text")},
        {"t.empty", cValue(""), {}, cValue("")},
        {"t.true", cValue(true), "integer", cValue(1)},
        {"t.false", cValue(false), "integer", cValue(0)},
        {"t.zero", cValue(0), {}, cValue(qzValue::cNumeric("0"))},
        {"t.decimal", cValue(qzValue::cNumeric("12.50")), "text", cValue("12.50")},
        {"t.double", cValue(0.25), "double precision", cValue(0.25)},
        {"t.list", cValue(cArray{{cValue("b"), cValue("a"), cValue("a b,\"c\"")}}), {},
         cValue(cArray{{cValue("b"), cValue("a"), cValue("a b,\"c\"")}})},
        {"t.empty_list", cValue(cArray{}), {}, cValue(cArray{})},
        {"t.bytes", cValue(qzValue::cBytes{std::byte{0}, std::byte{0xff}, std::byte{'\''}}), {},
         cValue(qzValue::cBytes{std::byte{0}, std::byte{0xff}, std::byte{'\''}})},
        {"t.date", cValue(std::chrono::year(2011) / 3 / 2), {}, cValue(std::chrono::year(2011) / 3 / 2)},
        {"t.stamp", cValue(noon), "text", cValue(noon)},  // a cast is not applied to data
        {"t.interval", cValue(qzValue::cInterval{.months = 14, .days = 3}), {},
         cValue(qzValue::cInterval{.months = 14, .days = 3})},
        {"t.numbers", cValue(cArray{{cValue(3), cValue(1)}}), {}, cValue(cArray{{cValue(3), cValue(1)}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        EXPECT_TRUE(cCfgSQL().set(c.option, c.stored, {.workplace = "Desk 1"}));
        auto got = get(c.option, "Desk 1", "user", {.default_value = cValue("fallback"), .sql_return_type = c.read_as});
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.expected) << got->to_text();
    }
    EXPECT_EQ(dbo("SELECT type FROM cfg.cfg_template WHERE name = 't.list'"), "str_array");
    EXPECT_EQ(dbo("SELECT type FROM cfg.cfg_template WHERE name = 't.interval'"), "data");

    // A fall-back data value is copied byte for byte.
    dbo("SELECT cfg.set_option('t.shared', value, 'Desk 7', NULL, 'nurse') FROM cfg.v_cfg_opts_data "
        "WHERE option = 't.interval'");
    EXPECT_EQ(get("t.shared", "Desk 7", "workplace"), cValue(qzValue::cInterval{.months = 14, .days = 3}));
    EXPECT_EQ(dbo("SELECT count(DISTINCT value) FROM cfg.v_cfg_opts_data WHERE option IN ('t.interval', 't.shared')"), "1");
}

TEST_F(qzCfgDb, WrongArgumentsAndRefusedStores)
{
    cCfgSQL cfg;
    EXPECT_THROW(cfg.get2("", "Desk 1", "user"), std::invalid_argument);
    EXPECT_THROW(cfg.get2("ui.font", "", "user"), std::invalid_argument);
    EXPECT_THROW(cfg.get2("ui.font", "Desk 1", "site"), std::invalid_argument);
    EXPECT_THROW(cfg.get2("ui.font", "Desk 1", "user", {.sql_return_type = "text; drop table cfg.cfg_item"}),
                 std::invalid_argument);
    try {
        cfg.get2("ui.font", "Desk 1", "anybody");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("anybody"), std::string::npos) << e.what();
    }
    EXPECT_THROW(cfg.set("ui.font", cValue()), std::invalid_argument);
    EXPECT_THROW(cfg.set("", cValue("x")), std::invalid_argument);
    EXPECT_THROW(cfg.set("ui.font", cValue(qzValue::cTuple{{cValue(1)}}), {.workplace = "Desk 1"}),
                 std::invalid_argument);

    // Database refusals are a false result.
    EXPECT_TRUE(cfg.set("ui.font", cValue("large"), {.workplace = "Desk 1"}));
    EXPECT_FALSE(cfg.set("ui.font", cValue(12), {.workplace = "Desk 1"}));  // another type
    EXPECT_FALSE(cfg.set("ui.font", cValue("small")));                      // no workplace
    EXPECT_EQ(cfg.get2("ui.font", "Desk 1", "user"), cValue("large"));
}

TEST_F(qzCfgDb, DeleteTakesOnlyOwnItemsUnlessGivenTheOwnersConnection)
{
    store_as("nurse", "Desk 1", "ui.font", "large");
    store_as(me(), "Desk 1", "ui.font", "small");
    auto theirs = std::stoll(*dbo("SELECT pk_cfg_item FROM cfg.v_cfg_options WHERE owner = 'nurse'"));
    auto mine = std::stoll(*dbo("SELECT pk_cfg_item FROM cfg.v_cfg_options WHERE owner = $1", {me()}));

    cCfgSQL cfg;
    EXPECT_FALSE(cfg.delete_option(theirs));
    EXPECT_TRUE(cfg.delete_option(mine));
    EXPECT_FALSE(cfg.delete_option(mine));
    EXPECT_EQ(dbo_column("SELECT owner FROM cfg.v_cfg_options"), std::vector<std::string>{"nurse"});

    auto owner_conn = qzPG2::get_connection(
        {.dsn = qzLoginInfo::dsn_of(qzPG2Test::login_for(qzTestDb::eAccount::dbo, _scratch.name())),
         .readonly = false});
    EXPECT_TRUE(cfg.delete_option(theirs, owner_conn));
    EXPECT_FALSE(owner_conn->in_transaction());
    EXPECT_EQ(dbo("SELECT count(*) FROM cfg.cfg_item"), "0");
    EXPECT_EQ(dbo("SELECT count(*) FROM cfg.cfg_string"), "0");
}

TEST_F(qzCfgDb, AllOptionsWithTheirValuesAsText)
{
    cCfgSQL cfg;
    ASSERT_TRUE(cfg.set("b.list", cValue(qzValue::cArray{{cValue("x"), cValue("y")}}), {.workplace = "Desk 2"}));
    ASSERT_TRUE(cfg.set("a.number", cValue(true), {.workplace = "Desk 2"}));
    ASSERT_TRUE(cfg.set("c.text", cValue("hello"), {.workplace = "Desk 1"}));
    store_as("nurse", "Desk 1", "c.text", "bye");

    auto rows = qzCfg::get_all_options("owner desc, workplace, option");
    std::vector<std::string> seen;
    for (const auto& r : rows)
        seen.push_back(r.owner() + "|" + r.workplace() + "|" + r.option() + "|" + r.value().value_or(""));
    // The test account's name sorts after "nurse".
    ASSERT_GT(me(), std::string("nurse"));
    EXPECT_EQ(seen, (std::vector<std::string>{me() + "|Desk 1|c.text|hello", me() + "|Desk 2|a.number|1",
                                              me() + "|Desk 2|b.list|{x,y}", "nurse|Desk 1|c.text|bye"}));
    EXPECT_EQ(qzCfg::get_all_options().size(), 4u);
    EXPECT_THROW(qzCfg::get_all_options("owner; delete from cfg.cfg_item"), std::invalid_argument);
    EXPECT_THROW(qzCfg::get_all_options("pk"), std::invalid_argument);
}

// Two clients of one account storing the same option at once, as two
// workstations closing together store the window size: the store that
// waited for the other meets a serialization failure and is run again.
TEST_F(qzCfgDb, AStoreThatMeetsAConcurrentStoreOfTheSameOptionIsStoredAgain)
{
    cCfgSQL cfg;
    ASSERT_TRUE(cfg.set("main.window.width", cValue(700), {.workplace = "Desk 1"}));
    auto other = _scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true});
    qzTestDb::exec(other.get(), "BEGIN");
    qzTestDb::exec(other.get(), "UPDATE cfg.cfg_numeric SET value = 800");

    bool stored = false;
    std::thread store([&] { stored = cfg.set("main.window.width", cValue(900), {.workplace = "Desk 1"}); });
    // The other store commits only once this one waits for its row.
    for (int i = 0; i < 1000 && dbo("SELECT count(*) FROM pg_locks WHERE NOT granted") == "0"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(dbo("SELECT count(*) FROM pg_locks WHERE NOT granted"), "0");
    qzTestDb::exec(other.get(), "COMMIT");
    store.join();

    EXPECT_TRUE(stored);
    EXPECT_EQ(dbo("SELECT value FROM cfg.cfg_numeric"), "900");
}

}  // namespace
