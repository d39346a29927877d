// Progress notes against the schema: re-use of identical notes, the text
// forms, the filtered reads, the search across records, and the change
// notification reaching another workstation's listener and the hook.

#include "test_qzEMRSupport.hpp"

#include "qzBackendListener.hpp"
#include "qzClinNarrative.hpp"
#include "qzClinicalRecord.hpp"
#include "qzDispatcher.hpp"
#include "qzHooks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace qzClinNarrative;
using ::testing::HasSubstr;

namespace {

class ClinNarrative : public qzEMRTest::cEMRFixture {
protected:
    void SetUp() override
    {
        qzEMRTest::cEMRFixture::SetUp();
        _patient = add_person("Anna", "Weber");
        _encounter = add_encounter(_patient);
        _episode = add_episode(_encounter, "cough");
    }
    std::int64_t notes() { return count("SELECT count(*) FROM clin.clin_narrative"); }

    std::int64_t _patient = 0, _encounter = 0, _episode = 0;
};

TEST_F(ClinNarrative, IdenticalNotesAreStoredOnce)
{
    struct cCase {
        const char* what;
        std::string first_text;
        cSoapCat first_cat;
        std::string second_text;
        cSoapCat second_cat;
        bool same;
    };
    const std::vector<cCase> cases = {
        {"blanks around the text", "  dry cough \n", "s", "dry cough", "s", true},
        {"capital category", "wet cough", "s", "wet cough", "S", true},
        {"capital category first", "no fever", "O", "no fever", "o", true},
        {"administrative note", "sick note", std::nullopt, "sick note", std::nullopt, true},
        {"another category", "pain", "s", "pain", "a", false},
        {"with and without category", "rest", std::nullopt, "rest", "p", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = notes();
        auto a = create_clin_narrative(c.first_text, c.first_cat, _episode, _encounter);
        auto b = create_clin_narrative(c.second_text, c.second_cat, _episode, _encounter);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->pk() == b->pk(), c.same);
        EXPECT_EQ(notes(), before + (c.same ? 1 : 2));
        EXPECT_EQ(a->payload()["narrative"].as_text(), c.second_text) << "stored stripped";
        if (c.first_cat) {
            EXPECT_EQ(a->payload()["soap_cat"].as_text(), std::string(1, char(std::tolower((*c.first_cat)[0]))));
        }
    }
    // A note under another episode or encounter is another note.
    auto other = add_episode(_encounter, "fever");
    EXPECT_NE(create_clin_narrative("pain", "s", other, _encounter)->pk(),
              create_clin_narrative("pain", "s", _episode, _encounter)->pk());

    const auto before = notes();
    EXPECT_FALSE(create_clin_narrative(" \n\t \n", "s", _episode, _encounter));
    EXPECT_EQ(notes(), before);
}

TEST_F(ClinNarrative, TextForms)
{
    EXPECT_EQ(soap_cat2l10n().at(std::nullopt), "\u2026");
    EXPECT_EQ(soap_cat2l10n().at(std::string()), "\u2026");
    EXPECT_EQ(soap_cat2l10n().at("s"), "S");
    EXPECT_EQ(soap_cat2l10n_str().at(std::nullopt), "Administrative");
    EXPECT_EQ(soap_cat2l10n_str().at("p"), "Plan");
    EXPECT_EQ(l10n2soap_cat().at("\u2026"), std::nullopt);
    EXPECT_EQ(l10n2soap_cat().at("A"), cSoapCat("a"));

    auto note = create_clin_narrative(std::string(60, 'x') + " \u00e4\u00f6\u00fc end", "s", _episode, _encounter);
    ASSERT_TRUE(note);
    const std::string plain = note->format({}, false, 40);
    ASSERT_GE(plain.size(), 3u);
    EXPECT_EQ(plain.substr(plain.size() - 3), "\u2026");
    // Exactly 40 characters before the ellipsis.
    std::size_t chars = 0;
    for (unsigned char c : plain.substr(0, plain.size() - 3)) chars += (c & 0xc0) != 0x80;
    EXPECT_EQ(chars, 40u);
    EXPECT_THAT(note->format({}, false, 500), HasSubstr(" [S]: "));

    auto admin = create_clin_narrative("phoned the lab", std::nullopt, _episode, _encounter);
    const std::string fancy = admin->format("  ", true, 75);
    EXPECT_THAT(fancy, HasSubstr(": Administrative by " + me().substr(0, 8) + "\n     phoned the lab"));
    EXPECT_THAT(admin->format({}, false, 500), HasSubstr(" [\u2026]: phoned the lab ("));
}

TEST_F(ClinNarrative, ReadsFilterByCategoryIncludingNone)
{
    add_note(_encounter, _episode, "subjective", "s");
    add_note(_encounter, _episode, "objective", "o");
    add_note(_encounter, _episode, "administrative", std::nullopt);
    const std::vector<cSoapCat> s_and_none = {"s", std::nullopt};

    std::vector<std::string> got;
    for (const auto& n : get_narrative({.soap_cats = s_and_none, .patient = _patient}))
        got.push_back(n.payload()["narrative"].as_text());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"administrative", "subjective"}));

    got.clear();
    for (const auto& row : get_as_journal({.patient = _patient, .soap_cats = s_and_none}))
        got.push_back(row["narrative"].as_text() + "/" + row["soap_cat"].as_text());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"administrative/", "subjective/s"}));

    EXPECT_EQ(get_as_journal({.episodes = std::vector<std::int64_t>{_episode}, .time_range = 1}).size(), 3u);
    EXPECT_THROW(get_as_journal({}), std::invalid_argument);
    EXPECT_THROW(get_narrative({.order_by = "date; drop table x"}), std::invalid_argument);
    // Ordered by category rank within the same time.
    dbo("UPDATE clin.clin_narrative SET clin_when = '2020-01-01 10:00+00'");
    got.clear();
    for (const auto& n : get_narrative({.episodes = std::vector<std::int64_t>{_episode}}))
        got.push_back(n.payload()["narrative"].as_text());
    EXPECT_EQ(got, (std::vector<std::string>{"subjective", "objective", "administrative"}));
}

TEST_F(ClinNarrative, SearchAcrossRecords)
{
    auto bert = add_person("Bert", "Roth");
    auto bert_enc = add_encounter(bert);
    add_note(bert_enc, add_episode(bert_enc, "Migraine"), "Aura before HEADACHE", "s");
    add_note(_encounter, _episode, "no headache today", "s");

    auto found = search_text_across_emrs("headache");
    ASSERT_TRUE(found.ok()) << found.message();
    ASSERT_EQ(found.value().size(), 2u);
    EXPECT_EQ(found.value()[0]["pk_patient"].as_int(), std::min(_patient, bert));
    EXPECT_EQ(found.value()[0]["src_table"].as_text(), "clin.clin_narrative");
    // Episode names are searched too.
    ASSERT_TRUE(search_text_across_emrs("migr").ok());
    EXPECT_EQ(search_text_across_emrs("migr").value().size(), 1u);

    EXPECT_TRUE(search_text_across_emrs("  ").value().empty());
    EXPECT_TRUE(search_text_across_emrs(std::nullopt).value().empty());
    auto invalid = search_text_across_emrs("(unclosed");
    EXPECT_FALSE(invalid.ok());
    EXPECT_THAT(invalid.message(), HasSubstr("not a valid pattern"));

    dbo("INSERT INTO clin.clin_narrative (fk_encounter, fk_episode, narrative) "
        "SELECT $1, $2, 'cough ' || g FROM generate_series(1, 1005) g",
        {std::to_string(_encounter), std::to_string(_episode)});
    EXPECT_EQ(search_text_across_emrs("COUGH").value().size(), 1000u);
}

// The road of a note: saved through the record on one workstation, the
// other workstation's listener hears of it with the patient's key, and the
// notes hook runs.
TEST_F(ClinNarrative, SavedNoteReachesAnotherWorkstationAndTheHook)
{
    install_hook_recorder();
    qzHooks::import_hook_module({.reimport = true});
    auto listener = std::make_unique<qzBackendListener::cListener>(
        qzPG2::get_raw_connection({.dsn = _scratch.dsn()}),
        qzBackendListener::cOptions{.poll_interval = std::chrono::milliseconds(200),
                                    .pk_identity = std::to_string(_patient)});

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> heard;
    qzDispatcher::cConnection rx(
        [&](const qzDispatcher::cKwargs& kw) {
            std::lock_guard lock(mutex);
            heard.push_back(qzDispatcher::kw_get<std::string>(kw, "pk_identity").value_or("?"));
            cv.notify_all();
        },
        {.signal = "clin_narrative_mod_db"});

    qzClinicalRecord::reset_func_ask_user();
    qzClinicalRecord::cClinicalRecord emr(_patient);
    auto episode = emr.add_episode("new problem", std::nullopt, true);
    auto note = emr.add_clin_narrative("feels better", "s", episode);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->payload()["pk_encounter"].as_int(), emr.active_encounter().pk());
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !heard.empty(); }));
        EXPECT_EQ(heard.front(), std::to_string(_patient));
    }
    // The hook runs on the hook worker.
    for (int i = 0; i < 200 && hooks_ran().find("after_soap_modified") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_THAT(hooks_ran(), HasSubstr("after_soap_modified"));
    listener->shutdown();
}

}  // namespace
