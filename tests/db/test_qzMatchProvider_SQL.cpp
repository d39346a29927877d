// The SQL match provider against the test server: the three kinds of
// matching as the server evaluates them, template order, failing templates,
// context where-parts, a provider made with its settings in one step, and
// the providers built on it copying themselves for the fields' workers.

#include "qzDataMining.hpp"
#include "qzForms.hpp"
#include "qzLoginInfo.hpp"
#include "qzMatchProvider.hpp"
#include "qzMedication.hpp"
#include "qzPersonStaff.hpp"
#include "qzProviderInbox.hpp"
#include "qzPG2.hpp"
#include "qzTestDb.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

using namespace qzMatchProvider;

namespace {

std::vector<std::string> labels(const cMatchResult& r)
{
    std::vector<std::string> out;
    for (const auto& m : r) out.push_back(m.label);
    return out;
}

class MatchProviderSQL : public ::testing::Test {
protected:
    // One scratch database for the suite: the pooled read-only connection of
    // the test thread is made once, from the default login.
    static void SetUpTestSuite()
    {
        s_scratch = std::make_unique<qzTestDb::cScratchDatabase>();
        auto dbo = s_scratch->connect({.account = qzTestDb::eAccount::dbo, .read_write = true});
        qzTestDb::exec(dbo.get(), "CREATE TABLE public.scratch_street (pk integer PRIMARY KEY, name text NOT NULL, "
                                  "postcode text NOT NULL)");
        qzTestDb::exec(dbo.get(), R"(INSERT INTO public.scratch_street VALUES
            (1, 'Hauptstraße', '04109'), (2, 'Am Hafen', '04318'), (3, 'Alte Hafenstraße', '04318'),
            (4, 'Bahnhofstraße', '04109'), (5, 'Hafen-Allee', '04109'), (6, 'St. Georg', '04318'),
            (7, 'Stx Weg', '04318'), (8, 'Ölmühle', '04109'))");
        qzTestDb::exec(dbo.get(), R"(GRANT SELECT ON public.scratch_street TO "qz-staff")");

        const auto& p = qzTestDb::params();
        qzLoginInfo::LoginInfo login;
        login.user = p.user;
        login.password = p.password;
        login.host = p.host;
        login.port = std::to_string(p.port);
        login.database = s_scratch->name();
        ASSERT_TRUE(qzLoginInfo::set_default_login(login));
    }
    static void TearDownTestSuite()
    {
        qzPG2::shutdown();
        s_scratch.reset();
    }

    static qzTestDb::cConn dbo() { return s_scratch->connect({.account = qzTestDb::eAccount::dbo, .read_write = true}); }

    static inline std::unique_ptr<qzTestDb::cScratchDatabase> s_scratch;
};

TEST_F(MatchProviderSQL, PhraseWordAndSubstringOnTheServer)
{
    cMatchProvider_SQL2 mp("SELECT pk, name FROM public.scratch_street WHERE name %(fragment_condition)s ORDER BY pk");
    struct cCase {
        const char* fragment;
        std::vector<std::string> expected;
    };
    const std::vector<cCase> cases = {
        {"ha", {"Hauptstraße", "Hafen-Allee"}},
        {"öl", {"Ölmühle"}},
        // word start: at the beginning or after a blank, not after a hyphen
        {"haf", {"Am Hafen", "Alte Hafenstraße", "Hafen-Allee"}},
        {"all", {}},
        // the typed dot is a dot, not "any character"
        {"st.", {"St. Georg"}},
        {"(ha", {}},
        // anywhere
        {"straße", {"Hauptstraße", "Alte Hafenstraße", "Bahnhofstraße"}},
        {"FEN-A", {}},  // the typed hyphen became a blank
        {"'; drop table public.scratch_street; --", {}},
        {"*", {"Hauptstraße", "Am Hafen", "Alte Hafenstraße", "Bahnhofstraße", "Hafen-Allee", "St. Georg",
               "Stx Weg", "Ölmühle"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fragment);
        auto r = mp.getMatches(c.fragment);
        EXPECT_EQ(labels(r), c.expected);
        EXPECT_EQ(r.found(), !c.expected.empty());
    }
    // Data come from the first column with their type; weight 0.
    auto r = mp.getMatches("ölm");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].data, qzValue::cValue(8));
    EXPECT_EQ(r[0].weight, 0);
}

TEST_F(MatchProviderSQL, TypedWildcardsMatchOnlyThemselves)
{
    auto conn = dbo();
    qzTestDb::exec(conn.get(), "CREATE TABLE public.scratch_sign (pk integer PRIMARY KEY, name text NOT NULL)");
    qzTestDb::exec(conn.get(), R"(INSERT INTO public.scratch_sign VALUES
        (1, 'Paul'), (2, 'P_ul'), (3, '50% Rabatt'), (4, 'a\b'), (5, 'Pauline'))");
    qzTestDb::exec(conn.get(), R"(GRANT SELECT ON public.scratch_sign TO "qz-staff")");
    cMatchProvider_SQL2 mp("SELECT pk, name FROM public.scratch_sign WHERE name %(fragment_condition)s ORDER BY pk");
    struct cCase {
        const char* kind;
        const char* fragment;
        std::vector<std::string> expected;
    };
    const std::vector<cCase> cases = {
        {"phrase", "%", {}},
        {"phrase", "_", {}},
        {"phrase", "p_ul", {"P_ul"}},
        {"phrase", "50%", {"50% Rabatt"}},
        {"phrase", "a\\", {"a\\b"}},
        {"phrase", "pau", {"Paul", "Pauline"}},
        {"substring", "%", {"50% Rabatt"}},
        {"substring", "_", {"P_ul"}},
        {"substring", "a_l", {}},
        {"substring", "\\", {"a\\b"}},
        {"substring", "", {"Paul", "P_ul", "50% Rabatt", "a\\b", "Pauline"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " [" + c.fragment + "]");
        auto r = std::string(c.kind) == "phrase" ? mp.getMatchesByPhrase(c.fragment) : mp.getMatchesBySubstr(c.fragment);
        EXPECT_EQ(labels(r), c.expected);
    }
    // As typed into the field: the whole way through normalisation.
    EXPECT_FALSE(mp.getMatches("%").found());
    EXPECT_FALSE(mp.getMatches("p_uli").found());
    EXPECT_EQ(labels(mp.getMatches("0% Ra")), std::vector<std::string>{"50% Rabatt"});
    qzTestDb::exec(conn.get(), "DROP TABLE public.scratch_sign");
}

TEST_F(MatchProviderSQL, FirstTemplateWithRowsWins)
{
    cMatchProvider_SQL2 mp({
        "SELECT pk, name || ' (exact)' FROM public.scratch_street WHERE name %(fragment_condition)s "
        "AND postcode = '04318' ORDER BY pk",
        "SELECT pk, name || ' 100%%' FROM public.scratch_street WHERE name %(fragment_condition)s ORDER BY pk",
    });
    EXPECT_EQ(labels(mp.getMatches("am")), std::vector<std::string>{"Am Hafen (exact)"});
    EXPECT_EQ(labels(mp.getMatches("bahn")), std::vector<std::string>{"Bahnhofstraße 100%"});
    EXPECT_FALSE(mp.getMatches("nowhere").found());
}

TEST_F(MatchProviderSQL, FailingTemplateIsSkippedForThatLookUpOnly)
{
    // The first template reads a relation that does not exist yet.
    cMatchProvider_SQL2 mp({
        "SELECT pk, name FROM public.scratch_late WHERE name %(fragment_condition)s",
        "SELECT pk, name FROM public.scratch_street WHERE name %(fragment_condition)s ORDER BY pk",
    });
    EXPECT_EQ(labels(mp.getMatches("am")), std::vector<std::string>{"Am Hafen"});

    auto conn = dbo();
    qzTestDb::exec(conn.get(), "CREATE TABLE public.scratch_late (pk integer, name text)");
    qzTestDb::exec(conn.get(), "INSERT INTO public.scratch_late VALUES (99, 'Am Ende')");
    qzTestDb::exec(conn.get(), R"(GRANT SELECT ON public.scratch_late TO "qz-staff")");
    EXPECT_EQ(labels(mp.getMatches("am")), std::vector<std::string>{"Am Ende"});
    EXPECT_EQ(mp.queries().size(), 2u);

    // A broken template does not stop the field either.
    cMatchProvider_SQL2 broken({"SELEC pk, name", "SELECT pk, name FROM public.scratch_street WHERE name "
                                                  "%(fragment_condition)s AND pk = 2"});
    EXPECT_EQ(labels(broken.getMatches("am")), std::vector<std::string>{"Am Hafen"});
    qzTestDb::exec(conn.get(), "DROP TABLE public.scratch_late");
}

TEST_F(MatchProviderSQL, ContextWherePartOnlyWhileItsValueIsSet)
{
    cMatchProvider_SQL2 mp(
        "SELECT pk, name FROM public.scratch_street WHERE name %(fragment_condition)s %(zip)s %(nothing)s ORDER BY pk",
        {{"zip", {.where_part = "AND postcode = %(zip_code)s", .placeholder = "zip_code"}},
         // incomplete definitions leave their slot empty
         {"nothing", {.where_part = "", .placeholder = "zip_code"}}});
    const std::vector<std::string> all_haf = {"Am Hafen", "Alte Hafenstraße", "Hafen-Allee"};
    EXPECT_EQ(labels(mp.getMatches("haf")), all_haf);

    ASSERT_TRUE(mp.set_context("zip_code", "04109"));
    EXPECT_EQ(labels(mp.getMatches("haf")), std::vector<std::string>{"Hafen-Allee"});
    // The value is bound: a quote in it is just a character.
    ASSERT_TRUE(mp.set_context("zip_code", "04109' OR '1'='1"));
    EXPECT_FALSE(mp.getMatches("haf").found());

    mp.unset_context("zip_code");
    EXPECT_EQ(labels(mp.getMatches("haf")), all_haf);
}

TEST_F(MatchProviderSQL, MadeProviderHasItsThresholdsContextAndFixedParameters)
{
    auto mp = make_sql_provider(
        "SELECT pk, name FROM public.scratch_street WHERE name %(fragment_condition)s AND postcode = %(zip)s %(later)s "
        "ORDER BY pk",
        {.context = {{"later", {.where_part = "AND pk > %(after)s", .placeholder = "after"}}},
         .thresholds = {2, 3, 4},
         .params = {{"zip", qzValue::cValue("04318")}}});
    EXPECT_EQ(mp->thresholds(), (cThresholds{2, 3, 4}));
    // One character is below the phrase threshold: no look-up at all.
    EXPECT_FALSE(mp->getMatches("h").found());
    // The fixed parameter is bound in every look-up, the worker's copy's too.
    const std::vector<std::string> in_04318 = {"Am Hafen", "Alte Hafenstraße"};
    EXPECT_EQ(labels(mp->getMatches("haf")), in_04318);
    auto copy = mp->clone_for_worker();
    ASSERT_TRUE(copy);
    EXPECT_EQ(labels(copy->getMatches("haf")), in_04318);
    ASSERT_TRUE(mp->set_context("after", std::int64_t{2}));
    EXPECT_EQ(labels(mp->getMatches("haf")), std::vector<std::string>{"Alte Hafenstraße"});
}

// A field asks its provider on a worker only through the copy: a provider
// class that gives none has the field query on the GUI thread, and one that
// gives a copy of another class loses its own matching on the way.
TEST(SqlProviderCopies, EveryProviderClassCopiesItselfForAWorkerAsItsOwnClass)
{
    struct cCase {
        const char* name;
        std::function<std::unique_ptr<cMatchProvider>()> make;
    };
    const std::vector<cCase> cases = {
        {"staff", [] { return std::make_unique<qzPerson::cMatchProvider_Provider>(); }},
        {"reports", [] { return std::make_unique<qzDataMining::cMatchProvider_Reports>(); }},
        {"message types", [] { return std::make_unique<qzProviderInbox::cMatchProvider_MessageTypes>(); }},
        {"template long names", [] { return std::make_unique<qzForms::cFormTemplateNameLong_MatchProvider>(); }},
        {"template short names", [] { return std::make_unique<qzForms::cFormTemplateNameShort_MatchProvider>(); }},
        {"template types", [] { return std::make_unique<qzForms::cFormTemplateType_MatchProvider>(); }},
        {"substances", [] { return std::make_unique<qzMedication::cSubstanceMatchProvider>(); }},
        {"drug components", [] { return std::make_unique<qzMedication::cDrugComponentMatchProvider>(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto original = c.make();
        original->set_context("a_placeholder", qzValue::cValue("kept"));
        const auto copy = original->clone_for_worker();
        ASSERT_TRUE(copy) << "the field would query on the GUI thread";
        const cMatchProvider& made = *original;
        const cMatchProvider& copied = *copy;
        EXPECT_TRUE(typeid(copied) == typeid(made)) << typeid(copied).name() << " for " << typeid(made).name();
        EXPECT_EQ(copy->thresholds(), original->thresholds());
        EXPECT_EQ(copy->context_values(), original->context_values());
    }
}

}  // namespace
