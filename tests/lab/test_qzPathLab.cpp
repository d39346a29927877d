// Laboratories, test types and results against the schema: the signing
// rules, the LaTeX and text grids (the LaTeX one through the real pdflatex),
// the plot data file (read by the real gnuplot), the record's result
// accessors and summary, and the hook that follows a change.

#include "test_qzEMRSupport.hpp"
#include "qzTestSourceRoot.hpp"

#include "qzClinicalRecord.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzExportLatexLab.hpp"
#include "qzHooks.hpp"
#include "qzPathLab.hpp"
#include "qzShellAPI.hpp"
#include "qzTestTex.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

using namespace qzPathLab;
using qzValue::cValue;

namespace {

namespace fs = std::filesystem;

// Each test starts with one patient, one encounter, one episode, one laboratory and two staff
// members: the account the tests run as, and a colleague. Rows are written by plain SQL and then
// loaded as objects, so what an object shows and what the tables hold can be checked against each
// other. Results belong at first to the colleague, which lets a test see responsibility move.
class PathLab : public qzEMRTest::cEMRFixture {
protected:
    void SetUp() override
    {
        // The base fixture comes first, because the helpers below already write to its database.
        // After that the order follows the keys: an encounter needs its patient, and an episode
        // its encounter.
        qzEMRTest::cEMRFixture::SetUp();
        // Grid times are the wall clock of the session's zone.
        qzPG2::set_default_client_timezone("UTC");
        // This staff row ties the database account to a person who can sign. The test on signing
        // without a staff row takes it away again.
        _me = std::stoll(add_staff(me(), "doc"));
        _other = std::stoll(add_staff("someone-else", "nurse"));
        _patient = add_person("Erika", "Muster");
        _encounter = add_encounter(_patient);
        _episode = add_episode(_encounter, "diabetes");
        _lab = std::stoll(*dbo("INSERT INTO clin.test_org (internal_name) VALUES ('City Lab') RETURNING pk"));
    }
    // The unit here is the conversion unit of the type. A result carries its own unit, so the two
    // may differ, as they do for glucose in the tests below.
    std::int64_t add_type(const std::string& abbrev, const std::string& name, const std::string& unit = "mg/dl")
    {
        return std::stoll(*dbo("INSERT INTO clin.test_type (fk_test_org, abbrev, name, conversion_unit) "
                               "VALUES ($1, $2, $3, $4) RETURNING pk",
                               {std::to_string(_lab), abbrev, name, unit}));
    }
    // Values travel as text and the server converts them, so a number keeps its digits as written.
    // A field left out becomes NULL. The designated initialisers must follow the order of
    // declaration, so a new field has to be placed where the existing calls still compile.
    struct cRow {
        std::string when;  // timestamp text with zone
        std::optional<std::string> num{};
        std::optional<std::string> alpha{};
        std::optional<std::string> unit{};
        std::optional<std::string> normal_min{};
        std::optional<std::string> normal_max{};
        std::optional<std::string> indicator{};
        std::optional<std::string> target_range{};
    };
    // The patient of a result follows from its encounter, so passing another encounter is enough
    // to file it elsewhere. The intended reviewer is the colleague in every row made here. Going
    // past the class also leaves the result unreviewed.
    std::int64_t add_result(std::int64_t type, const cRow& r, std::optional<std::int64_t> encounter = std::nullopt)
    {
        return std::stoll(*dbo(
            "INSERT INTO clin.test_result (fk_encounter, fk_episode, fk_type, fk_intended_reviewer, clin_when, "
            "val_num, val_alpha, val_unit, val_normal_min, val_normal_max, abnormality_indicator, val_target_range) "
            "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12) RETURNING pk",
            {std::to_string(encounter.value_or(_encounter)), std::to_string(_episode), std::to_string(type),
             std::to_string(_other), r.when, r.num, r.alpha, r.unit, r.normal_min, r.normal_max, r.indicator,
             r.target_range}));
    }
    // The objects come back in the order of the keys, each read afresh. In a braced list the
    // add_result calls run from left to right, so the rows are also inserted in the order they are
    // written.
    std::vector<cTestResult> load(const std::vector<std::int64_t>& keys)
    {
        std::vector<cTestResult> out;
        for (auto k : keys) out.push_back(cTestResult::load_existing(k));
        return out;
    }
    static std::string read_file(const fs::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::int64_t _me = 0, _other = 0, _patient = 0, _encounter = 0, _episode = 0, _lab = 0;
};

// ---- signing -------------------------------------------------------------------------------------

TEST_F(PathLab, SetReviewFollowsTheSigningRules)
{
    struct cExisting {
        bool abnormal;
        bool relevant;
        const char* comment;
    };
    // Texts as pointers, none for nullptr.
    struct cGiven {
        // An unset flag means "not given" and not "false". The method then keeps the stored value
        // or, without a review, derives one from the indicator.
        std::optional<bool> abnormal;
        std::optional<bool> relevant;
        const char* comment;
        bool make_me_responsible;
    };
    struct cCase {
        const char* name;
        const char* indicator;
        std::optional<cExisting> existing;  // a review by the other staff member
        cGiven given;
        // Expected afterwards; no review at all when `reviewed` is false.
        bool reviewed;
        // This and the expected values after it count only when a review is expected, except for
        // the responsibility, which is checked in every case.
        bool abnormal;
        bool relevant;
        const char* comment;
        bool reviewer_is_me;
        bool i_am_responsible;
    };
    // Without a review, flags not given come from the indicator: "H" makes the result abnormal and
    // relevant, while a blank or missing one makes it neither. With a review, what is not given
    // stays, so L with {true, false, "kept"} and relevance given becomes {true, true, "kept"}. A
    // blank comment does count as given and empties the old one. Taking responsibility alone is
    // enough to store a review, and a call that gives nothing at all succeeds without storing one.
    const cCase cases[] = {
        {"unreviewed H, only make me responsible", "H", std::nullopt, {{}, {}, nullptr, true},
         true, true, true, nullptr, true, true},
        {"nothing given changes nothing", "H", std::nullopt, {{}, {}, nullptr, false}, false, false, false, nullptr,
         false, false},
        {"reviewed, nothing given, make me responsible: reviewer and responsible change", "H",
         cExisting{false, false, "old"}, {{}, {}, nullptr, true}, true, false, false, "old", true, true},
        {"blank indicator counts as normal", "   ", std::nullopt, {{}, {}, "  looks fine  ", false}, true, false,
         false, "looks fine", true, false},
        {"relevance alone on a normal result", nullptr, std::nullopt, {{}, true, nullptr, false}, true, false, true,
         nullptr, true, false},
        {"reviewed, blank comment replaces the old one", "L", cExisting{true, true, "old"}, {{}, {}, "   ", false},
         true, true, true, "", true, false},
        {"reviewed, flags given change only themselves", "L", cExisting{true, false, "kept"}, {{}, true, nullptr, false},
         true, true, true, "kept", true, false},
    };
    // A null pointer turns into "no value", while blanks remain a value. The cases depend on that
    // difference for both the indicator and the comment.
    auto text = [](const char* t) { return t ? std::optional<std::string>(t) : std::nullopt; };
    const auto type = add_type("GLU", "glucose");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A result of its own for each case, so that no review is left over from the case before.
        const auto pk = add_result(type, {.when = "2026-03-01 08:00+00", .num = "130", .indicator = text(c.indicator)});
        // The colleague's review must be there before the object is loaded. Stored afterwards it
        // would count as a change behind the signer's back, and set_review would report a
        // conflict.
        if (c.existing)
            dbo("INSERT INTO clin.reviewed_test_results (fk_reviewed_row, fk_reviewer, is_technically_abnormal, "
                "clinically_relevant, comment) VALUES ($1, $2, $3, $4, $5)",
                {std::to_string(pk), std::to_string(_other), c.existing->abnormal ? "true" : "false",
                 c.existing->relevant ? "true" : "false", std::string(c.existing->comment)});
        auto result = cTestResult::load_existing(pk);
        EXPECT_TRUE(result.set_review({.technically_abnormal = c.given.abnormal,
                                       .clinically_relevant = c.given.relevant,
                                       .comment = text(c.given.comment),
                                       .make_me_responsible = c.given.make_me_responsible}));

        // A result has at most one review: signing a reviewed result replaces its row and adds
        // none.
        const auto reviews =
            count("SELECT count(*) FROM clin.reviewed_test_results WHERE fk_reviewed_row = $1", {std::to_string(pk)});
        ASSERT_EQ(reviews, c.reviewed ? 1 : 0);
        EXPECT_EQ(result.reviewed(), c.reviewed) << "the object shows the stored review";
        // Read from the table and then from the object, since the object must show the new state
        // without being loaded again.
        const auto responsible = std::stoll(
            *dbo("SELECT fk_intended_reviewer FROM clin.test_result WHERE pk = $1", {std::to_string(pk)}));
        EXPECT_EQ(responsible, c.i_am_responsible ? _me : _other);
        EXPECT_EQ(result.you_are_responsible(), c.i_am_responsible);
        if (!c.reviewed) continue;
        EXPECT_EQ(result.is_technically_abnormal(), c.abnormal);
        EXPECT_EQ(result.is_clinically_relevant(), c.relevant);
        EXPECT_EQ(result.review_comment(), text(c.comment));
        EXPECT_EQ(result.review_by_you(), c.reviewer_is_me);
        // The reviewer is shown by the short staff name given in SetUp, not by the database
        // account.
        EXPECT_EQ(result.last_reviewer(), c.reviewer_is_me ? "doc" : "nurse");
    }
}

// A review as the dialog read it is what a sign-off may change: one that a
// colleague added or changed since is a conflict the signer is told about,
// and the colleague's review stays as it is.
TEST_F(PathLab, SigningAResultWhoseReviewChangedSinceItWasReadIsAConflictAndOverwritesNothing)
{
    const auto type = add_type("K", "potassium", "mmol/l");
    // The same form review_of gives: both flags as text, then the key of the reviewer, so a key of
    // 7 makes "falsefalse7". One comparison then covers all three columns.
    const std::string colleague_review = "falsefalse" + std::to_string(_other);
    // A result without a review gives no row and so reads "none".
    auto review_of = [&](std::int64_t pk) {
        return dbo("SELECT is_technically_abnormal::text || clinically_relevant::text || fk_reviewer::text "
                   "FROM clin.reviewed_test_results WHERE fk_reviewed_row = $1",
                   {std::to_string(pk)})
            .value_or("none");
    };
    // One statement serves the first signature and a renewed one. Signing again writes the same
    // flags and the same reviewer as before, so the second case below changes no value at all and
    // still has to be a conflict. Comparing the old and new values would therefore not be enough
    // to detect it.
    auto colleague_signs = [&](std::int64_t pk) {
        dbo("INSERT INTO clin.reviewed_test_results (fk_reviewed_row, fk_reviewer, is_technically_abnormal, "
            "clinically_relevant) VALUES ($1, $2, false, false) ON CONFLICT (fk_reviewed_row) DO UPDATE "
            "SET fk_reviewer = $2, is_technically_abnormal = false, clinically_relevant = false",
            {std::to_string(pk), std::to_string(_other)});
    };
    struct cCase {
        const char* name;
        bool reviewed_before_read;  // by the colleague, before this object was read
        bool changed_after_read;    // by the colleague, after
        bool signed_off;            // else a conflict
    };
    const cCase cases[] = {
        {"signed by the colleague after it was read", false, true, false},
        {"re-signed by the colleague after it was read", true, true, false},
        {"signed by the colleague before it was read", true, false, true},
        {"nobody else signed", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pk = add_result(type, {.when = "2026-03-01 08:00+00", .num = "5.9"});
        // The load between these two steps fixes what the signer has seen: a review from before it
        // may be replaced, one from after it may not.
        if (c.reviewed_before_read) colleague_signs(pk);
        auto result = cTestResult::load_existing(pk);
        if (c.changed_after_read) colleague_signs(pk);
        // A conflict is reported by returning false, not by an exception.
        EXPECT_EQ(result.set_review({.technically_abnormal = true, .clinically_relevant = false, .sign_off = true}),
                  c.signed_off);
        // Whoever signed, one row is the result. In the conflict cases it is the colleague's, in
        // the others the signer's, and there are never two.
        EXPECT_EQ(count("SELECT count(*) FROM clin.reviewed_test_results WHERE fk_reviewed_row = $1",
                        {std::to_string(pk)}),
                  c.signed_off || c.changed_after_read ? 1 : 0);
        EXPECT_EQ(review_of(pk), c.signed_off ? "truefalse" + std::to_string(_me) : colleague_review);
    }

    // Several results signed at once: one changed elsewhere stores none, and
    // the signer is told.
    const auto a = add_result(type, {.when = "2026-03-02 08:00+00", .num = "4.1"});
    const auto b = add_result(type, {.when = "2026-03-03 08:00+00", .num = "4.2"});
    // Both objects are read while neither result has a review. The colleague's signature on the
    // second then makes that object outdated.
    auto both = load({a, b});
    colleague_signs(b);
    // The signing is all or nothing: the first result is unchanged and could be signed by itself,
    // yet it must stay without a review because the second one fails.
    auto outcome = sign_results(both, {.technically_abnormal = true, .sign_off = true});
    EXPECT_FALSE(outcome.ok());
    // The kind separates a conflict, which the user settles by reading again, from other failures.
    EXPECT_EQ(outcome.kind(), qzResult::eFailure::conflict);
    EXPECT_NE(outcome.message().find("changed at another workstation"), std::string::npos) << outcome.message();
    EXPECT_EQ(review_of(a), "none");
    EXPECT_EQ(review_of(b), colleague_review);
}

// Two workstations that read the same unsigned results sign them at once,
// many times over: never both, and the one that signed is the review stored;
// the other is told of the conflict.
TEST_F(PathLab, TwoWorkstationsSigningTheSameResultsAtOnceNeverBothSucceed)
{
    const auto type = add_type("NA", "sodium", "mmol/l");
    // A single round may happen to run one after the other, so the race is repeated on a new
    // result each time.
    constexpr int k_rounds = 40;
    int both = 0, errors = 0;
    for (int round = 0; round < k_rounds; ++round) {
        const auto pk = add_result(type, {.when = "2026-03-01 08:00+00", .num = "140"});
        // Both sides load the result before either thread starts, so each holds the same unsigned
        // state, as two open dialogs would.
        std::vector<cTestResult> first = load({pk}), second = load({pk});
        // The latch lets neither thread go on before the other has arrived, which brings the two
        // signatures as close together as possible.
        std::latch start(2);
        qzResult::cResult<void> r1 = qzResult::cResult<void>::success(), r2 = r1;
        auto signer = [&start](std::vector<cTestResult>& results, bool abnormal, qzResult::cResult<void>& out) {
            start.arrive_and_wait();
            // An exception leaving a thread function would end the whole process. Turned into a
            // failure it is not a conflict, so it is counted as an error below.
            try {
                out = sign_results(results, {.technically_abnormal = abnormal, .sign_off = true});
            } catch (const std::exception& e) {
                out = qzResult::cResult<void>::failure(e.what());
            }
        };
        // One side signs with true and the other with false, so the stored flag tells who won. The
        // references need std::ref, because std::thread copies its arguments.
        std::thread t1(signer, std::ref(first), true, std::ref(r1)), t2(signer, std::ref(second), false, std::ref(r2));
        // Both threads must be joined before the outcomes are read, as nothing else synchronises
        // access to them.
        t1.join();
        t2.join();
        for (const auto* r : {&r1, &r2})
            if (!r->ok() && !r->is_conflict()) ++errors;
        // Two successes would mean that the later review replaced the earlier one and neither
        // signer was told.
        if (r1.ok() && r2.ok()) ++both;
        // The one stored review is the one reported as signed.
        if (r1.ok() != r2.ok()) {
            EXPECT_EQ(dbo("SELECT is_technically_abnormal::text FROM clin.reviewed_test_results WHERE fk_reviewed_row = $1",
                          {std::to_string(pk)}),
                      r1.ok() ? "true" : "false");
        }
    }
    EXPECT_EQ(both, 0) << "both signed: one review overwritten without a word";
    EXPECT_EQ(errors, 0);
}

TEST_F(PathLab, SigningByAnAccountWithoutStaffRowStoresNothing)
{
    // The colleague, who is the intended reviewer of the results, keeps a staff row, so adding a
    // result still works and it is the signing that fails.
    dbo("DELETE FROM dem.staff WHERE pk = $1", {std::to_string(_me)});
    const auto pk = add_result(add_type("K", "potassium", "mmol/l"), {.when = "2026-03-01 08:00+00", .num = "5.9"});
    auto result = cTestResult::load_existing(pk);
    // Here the failure is an exception, unlike a conflict. Taking responsibility alone is tried
    // too, since it would also store a review.
    EXPECT_ANY_THROW(result.set_review({.technically_abnormal = true}));
    EXPECT_ANY_THROW(result.set_review({.make_me_responsible = true}));
    EXPECT_EQ(count("SELECT count(*) FROM clin.reviewed_test_results"), 0);
}

// ---- the LaTeX grid ---------------------------------------------------------------------------------

TEST_F(PathLab, LatexGridPutsSameDayResultsInOneCellWithTimesNewestDayLeftmost)
{
    const auto glu = add_type("GLU", "glucose");
    const auto crp = add_type("CRP", "C-reactive protein");
    // Two glucose values share a day and one stands alone, so the grid has to print times in one
    // cell and none in the other. The CRP value is text and has just a lower limit.
    auto results = load({
        add_result(glu, {.when = "2026-03-01 08:15+00", .num = "5.6", .unit = "mmol/l", .normal_min = "3.9",
                         .normal_max = "5.5"}),
        add_result(glu, {.when = "2026-03-01 14:30+00", .num = "7.25", .unit = "mmol/l", .normal_max = "5.5"}),
        add_result(glu, {.when = "2026-03-05 09:00+00", .num = "6.1", .unit = "mmol/l", .target_range = "< 7"}),
        add_result(crp, {.when = "2026-03-01 08:15+00", .alpha = "positive, strongly", .normal_min = "0"}),
    });
    // Rows are sorted by abbreviation, so CRP stands above GLU although it was added last. A
    // target range takes the place of the normal range, as in "< 7". A range with one limit keeps
    // its dash: "- 5.5" or "0 - ". The text value is cut to eight characters, so "positive,
    // strongly" appears as "positive".
    const std::string expected =
        "\\noindent Test results\n"
        "\n"
        "\\noindent \\begin{tabular}{|l|>{\\raggedleft}p{1.7cm}|>{\\raggedleft}p{1.7cm}|}\n"
        "\\hline\n"
        " & {\\scriptsize 2026-03-05} & {\\scriptsize 2026-03-01} \\tabularnewline\n"
        "\\hline\n"
        "\n"
        "CRP &   & \\normalsize positive \\\\ \\tiny 0 - "
        " \\tabularnewline\n \\hline\n"
        "GLU & \\normalsize 6.1 \\\\ \\tiny mmol/l: < 7 & "
        "\\tiny 08:15  \\normalsize 5.6 \\\\ \\tiny mmol/l: 3.9 - 5.5 \\\\ "
        "\\tiny 14:30  \\normalsize 7.25 \\\\ \\tiny mmol/l: - 5.5\n"
        " \\tabularnewline\n"
        "\n"
        "\\hline\n"
        "\n"
        "\\end{tabular}";
    EXPECT_EQ(qzExportLatexLab::format_test_results(results), expected);
    // With no results there is a sentence and no table, so the text can still go into a document.
    EXPECT_EQ(qzExportLatexLab::format_test_results({}), "\\noindent No test results to format.");
}

TEST_F(PathLab, LatexGridWithPercentAndAmpersandCompilesWithPdflatex)
{
    const auto hba1c = add_type("HbA1c", "glycated haemoglobin", "%");
    // Left as they are, "&" would open another column, "#" and "_" are errors in plain text, and
    // "$" in the value below would switch to math mode.
    const auto odd = add_type("R&D_#1", "lab's own {test}");
    auto results = load({
        add_result(hba1c, {.when = "2026-01-10 08:00+00", .num = "6.8", .unit = "%", .normal_max = "6.5"}),
        add_result(hba1c, {.when = "2026-04-10 08:00+00", .num = "7.1", .unit = "%", .target_range = "< 7 %"}),
        add_result(odd, {.when = "2026-04-10 09:00+00", .alpha = "50% & $5", .unit = "~^\\"}),
    });
    const auto grid = qzExportLatexLab::format_test_results(results);
    // The percent of a unit escaped, or it would comment out the rest of the row.
    EXPECT_NE(grid.find("\\tiny \\%: - 6.5"), std::string::npos) << grid;
    // The escaped ampersand is part of the name and the bare one after it is the column separator.
    // Both must be present.
    EXPECT_NE(grid.find("R\\&D\\_\\#1 & "), std::string::npos) << grid;
    // The grid brings no preamble of its own. Its column definitions with ">{...}" need the array
    // package, so a document that includes it has to load that.
    const std::string doc = "\\documentclass{article}\n\\usepackage[utf8]{inputenc}\n\\usepackage{array}\n"
                            "\\begin{document}\n" +
                            grid + "\n\\end{document}\n";
    std::string log;
    EXPECT_TRUE(qz_test_pdflatex_compiles(doc, &log)) << grid << "\n" << log;
}

// Both grids byte for byte over a small fixture: what a form or a text
// export put out yesterday, they put out today.
TEST_F(PathLab, BothGridsKeepTheirExactBytes)
{
    const auto glu = add_type("GLU", "glucose", "mmol/l");
    const auto na = add_type("Na", "sodium", "mmol/l");
    // The abbreviation holds an umlaut and the ten characters LaTeX treats specially. They must
    // appear escaped in the LaTeX grid and unchanged in the text grid.
    const auto odd = add_type("Ä&%$#_{}~^\\", "Spezialwert");
    struct cCase {
        const char* name;
        std::vector<std::pair<std::int64_t, cRow>> rows;
        const char* latex;
        const char* text;
    };
    // The two formats show different things: LaTeX prints the ranges and leaves out the indicator,
    // text prints the indicator in brackets and leaves out the ranges. LaTeX also cuts text values
    // to eight characters, counted before escaping and not in bytes, so "hämolytisch" becomes
    // "hämolyti"; the text grid keeps it whole. The rule of the text grid is as long as its widest
    // line: for "GLU | 5.6 mmol/l" that is 3 + 3 + 10 = 16 dashes.
    const cCase cases[] = {
        {"empty", {}, "\\noindent No test results to format.", "No test results to format."},
        {"one result",
         {{glu, {.when = "2026-03-01 08:15+00", .num = "5.6", .unit = "mmol/l", .normal_min = "3.9",
                 .normal_max = "5.5"}}},
         "\\noindent Test results\n"
         "\n"
         "\\noindent \\begin{tabular}{|l|>{\\raggedleft}p{1.7cm}|}\n"
         "\\hline\n"
         " & {\\scriptsize 2026-03-01} \\tabularnewline\n"
         "\\hline\n"
         "\n"
         "GLU & \\normalsize 5.6 \\\\ \\tiny mmol/l: 3.9 - 5.5\n"
         " \\tabularnewline\n"
         "\n"
         "\\hline\n"
         "\n"
         "\\end{tabular}",
         "    | 2026-03-01\n"
         "----------------\n"
         "GLU | 5.6 mmol/l\n"},
        {"special characters and umlauts",
         {{odd, {.when = "2026-04-10 09:00+00", .alpha = "ä&%$#_{}~^\\öü", .unit = "µ%_#",
                 .indicator = "Ü", .target_range = "{~^\\} Ä"}}},
         "\\noindent Test results\n"
         "\n"
         "\\noindent \\begin{tabular}{|l|>{\\raggedleft}p{1.7cm}|}\n"
         "\\hline\n"
         " & {\\scriptsize 2026-04-10} \\tabularnewline\n"
         "\\hline\n"
         "\n"
         "Ä\\&\\%\\$\\#\\_\\{\\}\\textasciitilde{}\\textasciicircum{}$\\backslash$ & \\normalsize ä\\&\\%\\$\\#\\_\\{\\} \\\\ \\tiny µ\\%\\_\\#: \\{\\textasciitilde{}\\textasciicircum{}$\\backslash$\\} Ä\n"
         " \\tabularnewline\n"
         "\n"
         "\\hline\n"
         "\n"
         "\\end{tabular}",
         "            | 2026-04-10\n"
         "------------------------------------\n"
         "Ä&%$#_{}~^\\ | ä&%$#_{}~^\\öü µ%_# (Ü)\n"},
        {"several rows",
         {{glu, {.when = "2026-03-01 08:15+00", .num = "5.6", .unit = "mmol/l", .normal_max = "5.5"}},
          {glu, {.when = "2026-03-01 14:30+00", .num = "7.25", .unit = "mmol/l", .indicator = "H"}},
          {na, {.when = "2026-03-02 10:00+00", .num = "140", .unit = "mmol/l", .normal_min = "135",
                .normal_max = "145"}},
          {glu, {.when = "2026-03-02 07:00+00", .num = "6.1", .target_range = "< 7"}},
          {na, {.when = "2026-02-27 11:45+00", .alpha = "hämolytisch", .indicator = "L"}}},
         "\\noindent Test results\n"
         "\n"
         "\\noindent \\begin{tabular}{|l|>{\\raggedleft}p{1.7cm}|>{\\raggedleft}p{1.7cm}|>{\\raggedleft}p{1.7cm}|}\n"
         "\\hline\n"
         " & {\\scriptsize 2026-03-02} & {\\scriptsize 2026-03-01} & {\\scriptsize 2026-02-27} \\tabularnewline\n"
         "\\hline\n"
         "\n"
         "GLU & \\normalsize 6.1 \\\\ \\tiny < 7 & \\tiny 08:15  \\normalsize 5.6 \\\\ \\tiny mmol/l: - 5.5 \\\\ \\tiny 14:30  \\normalsize 7.25 \\\\ \\tiny mmol/l:  &   \\tabularnewline\n"
         " \\hline\n"
         "Na & \\normalsize 140 \\\\ \\tiny mmol/l: 135 - 145 &   & \\normalsize hämolyti \\\\ \\tiny \n"
         " \\tabularnewline\n"
         "\n"
         "\\hline\n"
         "\n"
         "\\end{tabular}",
         "    | 2026-03-02 | 2026-03-01            | 2026-02-27\n"
         "----------------------------------------------------------\n"
         "GLU | 6.1        | 08:15 5.6 mmol/l      |\n"
         "    |            | 14:30 7.25 mmol/l (H) |\n"
         "Na  | 140 mmol/l |                       | hämolytisch (L)\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::int64_t> keys;
        // Rows of earlier cases stay in the database. That does no harm, since the formatter is
        // given just the objects loaded here.
        for (const auto& [type, row] : c.rows) keys.push_back(add_result(type, row));
        const auto results = load(keys);
        EXPECT_EQ(qzExportLatexLab::format_test_results(results, "latex"), c.latex) << c.name;
        EXPECT_EQ(qzExportLatexLab::format_test_results(results, "text"), c.text) << c.name;
    }
}

// ---- the text grid and the lines of one result ----------------------------------------------------

TEST_F(PathLab, TextGridAlignsColumnsNewestDayFirst)
{
    const auto glu = add_type("GLU", "glucose");
    const auto na = add_type("Na", "sodium", "mmol/l");
    auto results = load({
        add_result(glu, {.when = "2026-03-01 08:15+00", .num = "5.6", .unit = "mmol/l"}),
        add_result(glu, {.when = "2026-03-01 14:30+00", .num = "7.2", .unit = "mmol/l", .indicator = "H"}),
        add_result(na, {.when = "2026-03-02 10:00+00", .num = "140", .unit = "mmol/l"}),
    });
    // The second value of a day goes on a line of its own with the type column left blank. Columns
    // are padded to their widest cell, except that no blanks remain at the end of a line, as after
    // "140 mmol/l |".
    const std::string expected = "    | 2026-03-02 | 2026-03-01\n"
                                 "---------------------------------------\n"
                                 "GLU |            | 08:15 5.6 mmol/l\n"
                                 "    |            | 14:30 7.2 mmol/l (H)\n"
                                 "Na  | 140 mmol/l |\n";
    EXPECT_EQ(qzExportLatexLab::format_test_results(results, "text"), expected);
    // An unknown format gives a message in place of the grid and no exception, so a caller has to
    // know the format names itself.
    EXPECT_EQ(qzExportLatexLab::format_test_results(results, "html"), "unknown test results output format [html]");
}

TEST_F(PathLab, FormatGivesValueCommentsAndReviewLines)
{
    const auto glu = add_type("GLU", "glucose");
    const auto pk = add_result(glu, {.when = "2026-03-01 08:15+00", .num = "7.2", .unit = "mmol/l", .indicator = "H"});
    // One note has text between blanks and the other nothing but blanks. The first must appear
    // trimmed and the second must give no line at all.
    dbo("UPDATE clin.test_result SET narrative = '  call patient ', note_test_org = '   ' WHERE pk = $1",
        {std::to_string(pk)});
    auto result = cTestResult::load_existing(pk);
    EXPECT_EQ(result.format(), (std::vector<std::string>{"2026-03-01 08:15 GLU (glucose): 7.2 mmol/l (H)",
                                                         "   Doc: call patient", "   unreviewed"}));
    // Relevance is not given here and follows from the indicator "H", hence "abnormal and
    // relevant" in the line below.
    ASSERT_TRUE(result.set_review({.technically_abnormal = true}));
    const auto lines = result.format({.with_comments = false});
    ASSERT_EQ(lines.size(), 2u);
    // Between the name and the verdict stands the time of signing, which differs from run to run,
    // so the two ends are compared separately.
    EXPECT_TRUE(lines[1].starts_with("doc  ")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with(": abnormal and relevant")) << lines[1];
    // Not relevant: reviewed, and nothing more to say.
    ASSERT_TRUE(result.set_review({.clinically_relevant = false}));
    EXPECT_EQ(result.format({.with_comments = false}).size(), 1u);
}

// ---- the plot data file --------------------------------------------------------------------------

TEST_F(PathLab, PlotDataFileSeparatesSameDayValuesAndQuotesTextColumns)
{
    const auto glu = add_type("GLU", "glucose");
    const auto uri = add_type("URI", "urine strip", "");
    // The value in the last row contains blanks and a "#", which gnuplot would otherwise read as
    // column breaks and the start of a comment.
    auto results = load({
        add_result(glu, {.when = "2026-03-01 08:15+00", .num = "5.6", .unit = "mmol/l", .normal_min = "3.9",
                         .normal_max = "5.5"}),
        add_result(glu, {.when = "2026-03-01 14:30+00", .num = "7.2", .unit = "mmol/l"}),
        add_result(glu, {.when = "2026-03-02 09:00+00", .num = "6.1", .unit = "mmol/l"}),
        add_result(uri, {.when = "2026-03-02 09:05+00", .alpha = "trace #1 pos"}),
    });
    const auto file = export_results_for_gnuplot(results, fs::path(_home / "plot.dat"));
    EXPECT_EQ(file, _home / "plot.dat");
    const auto text = read_file(file);

    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_GE(lines.size(), 15u);
    EXPECT_EQ(lines[0], "# Quorel test results export for Gnuplot plotting");
    EXPECT_EQ(lines[14], "# " + std::string(61, '-'));
    const std::vector<std::string> body(lines.begin() + 15, lines.end());
    // Two blank lines start a new gnuplot index, one per test type, while a single blank line just
    // interrupts the drawn line between values of the same day. In the first row 3.9 and 5.5 fill
    // columns 4 and 5 and again 6 and 7; "<?>" stands for a missing value and keeps the number of
    // columns constant. The prefixes stop at the opening quote of the tenth column or earlier.
    const std::vector<std::string> expected_prefixes = {
        "",
        "",
        "\"GLU (glucose)\" \"GLU (glucose)\"",
        "2026-03-01_08:15 5.6 \"mmol/l\" 3.9 5.5 3.9 5.5 \"<?>\" \"<?>\" \"",
        "",
        "# blank line inserted to allow for discontinued line drawing for same-day values",
        "2026-03-01_14:30 7.2 \"mmol/l\" \"<?>\" \"<?>\" \"<?>\" \"<?>\" \"<?>\" \"<?>\" \"",
        "2026-03-02_09:00 6.1 \"mmol/l\" ",
        "",
        "",
        "\"URI (urine strip)\" \"URI (urine strip)\"",
        "2026-03-02_09:05 \"trace #1 pos\" \"<?>\" ",
    };
    ASSERT_EQ(body.size(), expected_prefixes.size()) << text;
    for (std::size_t i = 0; i < body.size(); ++i) {
        // Any line starts with an empty prefix, so blank lines need an exact comparison.
        if (expected_prefixes[i].empty())
            EXPECT_EQ(body[i], "") << i;
        else
            EXPECT_TRUE(body[i].starts_with(expected_prefixes[i])) << i << ": " << body[i];
    }

    // The real gnuplot reads every point: three numbers in the first index
    // (the blank line splits no index), and the text value with its blank
    // and "#" as one column, the tic label as the tenth; "every ::1" skips
    // the title line of the index.
    const std::string script =
        "set print '-'\n"
        "stats '" + file.string() + "' index 0 using 2 nooutput\n"
        "print sprintf('%d %.1f %.1f', STATS_records, STATS_min, STATS_max)\n"
        "stats '" + file.string() + "' index 0 using 4 nooutput\n"
        "print sprintf('%d', STATS_records)\n"
        "stats '" + file.string() + "' index 1 every ::1 using "
        "(strcol(2) eq 'trace #1 pos' && strcol(3) eq '<?>' ? 1 : 0) nooutput\n"
        "print sprintf('%d %d', STATS_records, STATS_sum)\n"
        "stats '" + file.string() + "' index 1 every ::1 using (strlen(strcol(10)) > 6 ? 1 : 0) nooutput\n"
        "print sprintf('%d', STATS_sum)\n";
    const auto script_file = _home / "check.gp";
    // The unnamed stream is destroyed at the end of the statement, so the script is flushed and
    // closed before gnuplot opens it.
    std::ofstream(script_file) << script;
    // The time limit keeps a hanging gnuplot from blocking the test run.
    auto run = qzShellAPI::run_process({"gnuplot", script_file.string()},
                                       {.capture_stdout = true, .timeout = std::chrono::seconds(20)});
    // Without a started process the exit code and the output would mean nothing, so the test stops
    // here.
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exit_code, 0);
    // stats over column 4 counts only the row that has a number there.
    EXPECT_EQ(run.out, "3 5.6 7.2\n1\n1 1\n1\n");
}

TEST_F(PathLab, PlotTitlesAreWrittenInGnuplotsStringSyntax)
{
    // gnuplot reads backslash escapes inside a quoted data string and has
    // none for a double quote; a line end would split the data line.
    auto results = load({add_result(add_type("A\\B", "say \"hi\"\nthere"), {.when = "2026-03-01 08:15+00", .num = "1"})});
    const auto text = read_file(export_results_for_gnuplot(results, fs::path(_home / "escaped.dat")));
    // In the file the backslash is doubled, each double quote has become a single one and the line
    // end a blank. The line ends in the search text show that the title, written twice, still fits
    // on one line.
    EXPECT_NE(text.find("\n\"A\\\\B (say 'hi' there)\" \"A\\\\B (say 'hi' there)\"\n"), std::string::npos) << text;
}

TEST_F(PathLab, PlotDataFileWithoutNameIsANewTemporaryFile)
{
    auto results = load({add_result(add_type("GLU", "glucose"), {.when = "2026-03-01 08:15+00", .num = "5.6"})});
    const auto a = export_results_for_gnuplot(results);
    const auto b = export_results_for_gnuplot(results);
    // Each call makes a file of its own, so two plots made one after the other do not overwrite
    // each other's data.
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.filename().string().starts_with("qz2gpl-")) << a;
    EXPECT_EQ(a.extension(), ".dat");
    EXPECT_NE(read_file(a).find("\n2026-03-01_08:15 5.6 \"<?>\" "), std::string::npos) << "no unit: <?>";
    fs::remove(a);
    fs::remove(b);
}

// ---- laboratories and types ------------------------------------------------------------------------

TEST_F(PathLab, MeasurementOrgIsCreatedOnceAndKeepsItsComment)
{
    // Called without a name, it finds or creates the organisation 'inhouse lab', so a second call
    // must give the same key.
    const auto inhouse = create_measurement_org();
    EXPECT_EQ(create_measurement_org(), inhouse);
    EXPECT_EQ(count("SELECT count(*) FROM clin.test_org WHERE internal_name = 'inhouse lab'"), 1);
    EXPECT_EQ(*dbo("SELECT comment FROM clin.test_org WHERE pk = $1", {std::to_string(inhouse)}), "auto-generated");

    const auto city = create_measurement_org({.name = "City Lab"});
    EXPECT_EQ(city, _lab);
    dbo("UPDATE clin.test_org SET comment = 'night courier at 6' WHERE pk = $1", {std::to_string(_lab)});
    // The name is trimmed before the search. Compared with its blanks it would be unknown and
    // create a second City Lab.
    EXPECT_EQ(create_measurement_org({.name = " City Lab "}), _lab);
    EXPECT_EQ(*dbo("SELECT comment FROM clin.test_org WHERE pk = $1", {std::to_string(_lab)}), "night courier at 6")
        << "no comment given: the existing one stays";
    // A given comment replaces the stored one and is trimmed as well, unlike the call above, which
    // gives none.
    EXPECT_EQ(create_measurement_org({.name = "City Lab", .comment = "  closed Mondays "}), _lab);
    EXPECT_EQ(*dbo("SELECT comment FROM clin.test_org WHERE pk = $1", {std::to_string(_lab)}), "closed Mondays");

    const auto org = create_test_org("  Hospital Lab ");
    EXPECT_EQ(org.internal_name(), "Hospital Lab");
    std::vector<std::string> names;
    for (const auto& o : get_test_orgs("internal_name desc")) names.push_back(o.internal_name());
    // The expected order holds whether or not the sorting looks at case: descending, "i" comes
    // before "H" and "H" before "C" either way.
    EXPECT_EQ(names, (std::vector<std::string>{"inhouse lab", "Hospital Lab", "City Lab"}));
    // The order is accepted as a column with an optional direction. Anything more is refused with
    // an exception.
    EXPECT_THROW(get_test_orgs("internal_name; DROP TABLE clin.test_org"), std::invalid_argument);
}

TEST_F(PathLab, MeasurementTypesAreFoundByLabAndCreatedOnlyWithUnit)
{
    // There has to be an abbreviation or a name to search by. The third argument differs between
    // the two functions: for the search it is the name, for the creation the unit.
    EXPECT_THROW(find_measurement_type(_lab, std::nullopt, std::nullopt), std::invalid_argument);
    EXPECT_THROW(create_measurement_type(_lab, "TSH", std::nullopt), std::invalid_argument);
    EXPECT_EQ(count("SELECT count(*) FROM clin.test_type"), 0);

    auto tsh = create_measurement_type(std::string("City Lab"), "TSH", "mU/l", "thyrotropin");
    EXPECT_EQ(tsh.pk_test_org(), _lab);
    EXPECT_EQ(tsh.conversion_unit(), "mU/l");
    // Found again, by key or name of the lab, with or without its name.
    EXPECT_EQ(create_measurement_type(_lab, "TSH", std::nullopt, "thyrotropin").pk(), tsh.pk());
    // The laboratory can be given as a key or as a name, and both lead to the same type.
    EXPECT_EQ(find_measurement_type(std::string("City Lab"), "TSH")->pk(), tsh.pk());
    // A name that is given has to match too; the abbreviation alone does not decide.
    EXPECT_FALSE(find_measurement_type(_lab, "TSH", "other name"));
    // TSH exists at City Lab alone, so a search without a laboratory must not widen to all of
    // them.
    EXPECT_FALSE(find_measurement_type(std::nullopt, "TSH"));

    // Without lab: the in-house one.
    auto hb = create_measurement_type(std::nullopt, "Hb", "g/dl");
    EXPECT_EQ(hb.internal_name_org(), "inhouse lab");

    EXPECT_FALSE(tsh.in_use());
    add_result(tsh.pk(), {.when = "2026-03-01 08:00+00", .num = "2.1"});
    // The same object answers differently after the insert, so the use is looked up at each call
    // and not kept from loading.
    EXPECT_TRUE(tsh.in_use());
    EXPECT_ANY_THROW(delete_measurement_type(tsh.pk())) << "in use: the server refuses";
    delete_measurement_type(hb.pk());
    EXPECT_EQ(count("SELECT count(*) FROM clin.test_type"), 1);

    // The laboratory by name; an unknown one changes nothing.
    const auto other_lab = create_test_org("Hospital Lab").pk();
    // Assigning a name looks up the key of the laboratory. The lookup fails before the field is
    // touched, so the object counts as unmodified afterwards.
    EXPECT_THROW(tsh["pk_test_org"] = cValue("Nowhere Lab"), std::invalid_argument);
    EXPECT_FALSE(tsh.is_modified());
    tsh["pk_test_org"] = cValue("Hospital Lab");
    // An empty code is stored as NULL, which the coalesce below makes visible. One save writes it
    // together with the new laboratory.
    tsh.set_loinc(std::string());
    ASSERT_TRUE(tsh.save().ok());
    EXPECT_EQ(*dbo("SELECT fk_test_org::text || coalesce(loinc, '<NULL>') FROM clin.test_type WHERE pk = $1",
                   {std::to_string(tsh.pk())}),
              std::to_string(other_lab) + "<NULL>");
}

TEST_F(PathLab, ResultIsCreatedSavedTrimmedAndConflictsWhenChangedElsewhere)
{
    const auto type = add_type("GLU", "glucose");
    // The number is passed as an exact decimal, so the trailing zero survives: "5.60" and not
    // "5.6". The unit is trimmed.
    auto r = create_test_result(_encounter, _episode, type, _me, cValue(qzValue::cNumeric("5.60")), std::nullopt,
                                " mmol/l ");
    EXPECT_EQ(r.pk_patient(), _patient);
    EXPECT_EQ(r.unified_val(), "5.60");
    EXPECT_EQ(r.val_unit(), "mmol/l");
    EXPECT_FALSE(r.reviewed());

    // A blank indicator is stored as NULL, while the comment merely loses its outer blanks.
    r.set_abnormality_indicator(std::string("  "));
    r.set_comment(std::string("  fasting "));
    ASSERT_TRUE(r.save().ok());
    EXPECT_EQ(*dbo("SELECT coalesce(abnormality_indicator, '<NULL>') || '|' || narrative FROM clin.test_result "
                   "WHERE pk = $1",
                   {std::to_string(r.pk())}),
              "<NULL>|fasting");

    // The change from elsewhere is in another column than the one the object sets. The save must
    // still be refused, since the conflict concerns the row and not the field.
    dbo("UPDATE clin.test_result SET val_num = 5.7 WHERE pk = $1", {std::to_string(r.pk())});
    r.set_comment(std::string("changed"));
    auto saved = r.save();
    EXPECT_FALSE(saved.ok());
    EXPECT_EQ(*dbo("SELECT narrative FROM clin.test_result WHERE pk = $1", {std::to_string(r.pk())}), "fasting");

    // Neither value: refused by the schema.
    EXPECT_ANY_THROW(create_test_result(_encounter, _episode, type, _me, std::nullopt, "  "));
    // The object is still outdated after the refused save, and deleting it works all the same. The
    // count of zero also shows that the refused creation above left no row.
    delete_test_result(r);
    EXPECT_EQ(count("SELECT count(*) FROM clin.test_result"), 0);
}

TEST_F(PathLab, UnifiedTypeGivesThePatientsNewestResultOfItsMetaType)
{
    // A meta type joins the types of several laboratories that measure the same thing, here GLU at
    // City Lab and BZ at Hospital Lab.
    const auto meta = *dbo("INSERT INTO clin.meta_test_type (abbrev, name) VALUES ('GLUC', 'glucose, any lab') "
                           "RETURNING pk");
    const auto here = add_type("GLU", "glucose");
    const auto other_lab = *dbo("INSERT INTO clin.test_org (internal_name) VALUES ('Hospital Lab') RETURNING pk");
    const auto there = std::stoll(*dbo("INSERT INTO clin.test_type (fk_test_org, abbrev, name, conversion_unit, "
                                       "fk_meta_test_type) VALUES ($1, 'BZ', 'Blutzucker', 'mg/dl', $2) RETURNING pk",
                                       {other_lab, meta}));
    dbo("UPDATE clin.test_type SET fk_meta_test_type = $1 WHERE pk = $2", {meta, std::to_string(here)});
    const auto lone = add_type("Na", "sodium", "mmol/l");
    add_result(here, {.when = "2026-03-01 08:00+00", .num = "5.6"});
    const auto newest = add_result(there, {.when = "2026-03-04 08:00+00", .num = "101"});
    // Newer than both glucose values but of a type without a meta type, so it must not be taken
    // for the most recent one.
    add_result(lone, {.when = "2026-03-09 08:00+00", .num = "140"});
    // Another patient's newer result does not count.
    const auto stranger = add_person("Otto", "Anders");
    const auto strangers_encounter = add_encounter(stranger);
    dbo("INSERT INTO clin.test_result (fk_encounter, fk_episode, fk_type, fk_intended_reviewer, clin_when, val_num) "
        "VALUES ($1, $2, $3, $4, '2026-05-01 08:00+00', 99)",
        {std::to_string(strangers_encounter), std::to_string(add_episode(strangers_encounter, "x")),
         std::to_string(here), std::to_string(_me)});

    // The object is loaded by the key of a laboratory's own type, and its unified name comes from
    // the meta type. Asked through City Lab's GLU, it therefore finds the newer value of the other
    // laboratory.
    auto unified = cUnifiedTestType::load_existing(here);
    EXPECT_EQ(unified.unified_abbrev(), "GLUC");
    auto found = unified.get_most_recent_result(_patient);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->pk(), newest);
    EXPECT_EQ(found->unified_name(), "glucose, any lab");
    EXPECT_FALSE(cUnifiedTestType::load_existing(lone).get_most_recent_result(_patient)) << "no meta type";

    EXPECT_EQ(get_meta_test_types().size(), 1u);
    delete_meta_type(std::stoll(meta));
    // Deleting the meta type leaves the laboratory types in place. They lose the link and show
    // their own abbreviation again.
    EXPECT_EQ(cUnifiedTestType::load_existing(here).unified_abbrev(), "GLU");
}

// ---- the record's accessors and summary ------------------------------------------------------------

TEST_F(PathLab, RecordListsResultsTypesAndDaysAndCountsUnreviewedInTheSummary)
{
    const auto glu = add_type("GLU", "glucose");
    const auto na = add_type("Na", "sodium", "mmol/l");
    const auto later = add_encounter(_patient);
    const auto first = add_result(glu, {.when = "2026-03-01 08:00+00", .num = "5.6"});
    const auto second = add_result(na, {.when = "2026-03-01 08:00+00", .num = "140"});
    const auto third = add_result(glu, {.when = "2026-03-07 10:00+00", .num = "6.0"}, later);
    // Filed under the later encounter although it is the oldest value, so the filter by encounter
    // cannot be mistaken for one by date.
    const auto fourth = add_result(na, {.when = "2026-02-01 10:00+00", .num = "138"}, later);
    // One of the four results is reviewed, which leaves the three unreviewed ones expected below.
    dbo("INSERT INTO clin.reviewed_test_results (fk_reviewed_row, fk_reviewer, is_technically_abnormal, "
        "clinically_relevant) VALUES ($1, $2, false, false)",
        {std::to_string(second), std::to_string(_me)});

    qzClinicalRecord::cClinicalRecord emr(_patient);
    auto keys = [](const auto& objects) {
        std::vector<std::int64_t> out;
        for (const auto& o : objects) out.push_back(o.pk());
        return out;
    };
    // Newest first; same time: by name (glucose before sodium).
    EXPECT_EQ(keys(emr.get_test_results_by_date()), (std::vector<std::int64_t>{third, first, second, fourth}));
    EXPECT_EQ(keys(emr.get_test_results_by_date(later)), (std::vector<std::int64_t>{third, fourth}));
    // An episode without results gives an empty list and not an error.
    EXPECT_EQ(keys(emr.get_test_results_by_date(std::nullopt, std::vector<std::int64_t>{_episode + 1000})),
              std::vector<std::int64_t>{});
    // Each type is listed once, although each has two results.
    EXPECT_EQ(keys(emr.get_test_types_for_results()), (std::vector<std::int64_t>{glu, na}));

    const auto days = emr.get_dates_for_results();
    // Four results on three days, because two of them share the first of March.
    ASSERT_EQ(days.size(), 3u);
    EXPECT_EQ(days[0]["cwhen"].get<qzDateTime::cDateTime>().date(),
              std::chrono::year_month_day(std::chrono::year(2026), std::chrono::month(3), std::chrono::day(7)));

    // A new one goes under the active encounter, the user responsible.
    const auto added = emr.add_test_result(_episode, glu, std::nullopt, "  neg ");
    EXPECT_EQ(added.pk_encounter(), emr.active_encounter().pk());
    EXPECT_EQ(added.pk_intended_reviewer(), _me);
    EXPECT_EQ(added.unified_val(), "neg");
    // Removed again before the counting, so that the statistics and the summary see the four
    // results from above.
    delete_test_result(added);

    EXPECT_EQ(emr.get_statistics().results, 4);
    EXPECT_EQ(emr.count_unreviewed_results(), 3);
    const auto summary = emr.format_summary();
    EXPECT_NE(summary.find(" 4 test results\n   3 of them unreviewed\n"), std::string::npos) << summary;
}

// ---- the hook ------------------------------------------------------------------------------------

TEST_F(PathLab, ChangedResultsRunTheHookOnTheHookWorker)
{
    install_hook_recorder();
    // The order matters: the recorder writes the script, the import loads it, and the hook must be
    // connected before the change is announced.
    ASSERT_TRUE(qzHooks::import_hook_module({.reimport = true}));  // this test's script, not an earlier one's
    connect_test_result_hook();
    connect_test_result_hook();  // once only: the hook runs once per change
    // No row is changed here. The announcement is sent by hand, so this tests the path from the
    // dispatcher to the hook and not the database's part in it.
    qzDispatcher::send(qzDispatcher::cRowsChanged{
        .name = "test_result_mod_db", .tables = {"clin.test_result"}, .pk_identity = _patient});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The hook runs on another thread, so the test looks repeatedly and gives up after ten
    // seconds. The steady clock keeps that limit independent of changes to the system time.
    while (hooks_ran().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The loop ends at the first run. This pause gives a second one, caused by connecting twice,
    // time to show up in the record.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(hooks_ran(), "after_test_result_modified\n");
}

}  // namespace

// ---- the demo patient ------------------------------------------------------------------------------

namespace {

// Works on the shipped demo data and not on rows made by the test, so the expected numbers below
// have to change together with the demo files.
class DemoResults : public qzEMRTest::cEMRFixture {
protected:
    // The demo files up to the results, as server/demo.sh loads them.
    void SetUp() override
    {
        qzEMRTest::cEMRFixture::SetUp();
        qzPG2::set_default_client_timezone("UTC");
        const fs::path dir = qz_test_source_root() / "server" / "demo";
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".sql" && e.path().filename().string() <= "72_results.sql")
                files.push_back(e.path());
        // A directory is listed in no particular order, but the files build on each other. Sorting
        // by name restores the order of their number prefixes, the same prefixes the comparison
        // above uses to stop after 72_results.sql.
        std::sort(files.begin(), files.end());
        // All files go into one transaction. If one fails, the ASSERT leaves SetUp before the
        // commit and the test body is not run.
        dbo("BEGIN");
        for (const auto& f : files) {
            std::ifstream in(f);
            std::stringstream sql;
            // With this search path the tables in the demo files have to be named with their
            // schema.
            sql << "SET search_path = pg_catalog, pg_temp;\n" << in.rdbuf();
            // PQexec runs all statements of the file, stops at the first error and returns the
            // result of the last one executed. A file must therefore end in a command without
            // rows, since a closing SELECT would give another status.
            qzTestDb::cResult r(PQexec(_dbo.get(), sql.str().c_str()));
            ASSERT_EQ(PQresultStatus(r.get()), PGRES_COMMAND_OK) << f << ": " << PQerrorMessage(_dbo.get());
        }
        dbo("COMMIT");
        // The patient is found by name, as the key depends on how the demo data was loaded.
        _patient = std::stoll(*dbo("SELECT id_identity FROM dem.names WHERE firstnames = 'Hans' "
                                   "AND lastnames = 'Müller'"));
    }
    std::int64_t _patient = 0;
};

TEST_F(DemoResults, SummaryGridAndPlotOfTheDemoSeries)
{
    qzClinicalRecord::cClinicalRecord emr(_patient);
    const auto summary = emr.format_summary();
    EXPECT_NE(summary.find(" 36 test results\n   7 of them unreviewed\n"), std::string::npos) << summary;

    const auto results = emr.get_test_results_by_date();
    ASSERT_EQ(results.size(), 36u);
    const auto grid = qzExportLatexLab::format_test_results(results);
    // Thirteen visit days, five rows (the meter's glucose under its meta type).
    EXPECT_NE(grid.find(std::string("\\begin{tabular}{|l|") + [] {
                  std::string s;
                  for (int i = 0; i < 13; ++i) s += ">{\\raggedleft}p{1.7cm}|";
                  return s;
              }() + "}\n"),
              std::string::npos);
    // The line end in front ties each name to the start of a row. Without it the search for GLU
    // would also be satisfied by the U-GLU row.
    for (const char* row : {"\nCREA & ", "\nGLU & ", "\nHbA1c & ", "\nK & ", "\nU-GLU & "})
        EXPECT_NE(grid.find(row), std::string::npos) << row;
    EXPECT_NE(grid.find("\\normalsize 6.9 \\\\ \\tiny \\%: < 7.0 \\%"), std::string::npos) << grid;
    // Thirteen columns of 1.7 cm come to 22.1 cm, wider than an upright page, hence the landscape
    // format.
    const std::string doc = "\\documentclass[landscape]{article}\n\\usepackage[utf8]{inputenc}\n"
                            "\\usepackage{array}\n\\begin{document}\n" +
                            grid + "\n\\end{document}\n";
    std::string log;
    EXPECT_TRUE(qz_test_pdflatex_compiles(doc, &log)) << log;

    // The plot: every index read by gnuplot with all its points, each with
    // its ten columns (the title line holds the same text twice).
    const auto file = export_results_for_gnuplot(results, fs::path(_home / "demo.dat"));
    std::string script = "set print '-'\n";
    // Each line adds to a sum: 0 for the title line, where both columns are equal, 1 for a point
    // with a proper label in column ten, and 1000 for any other. The sum is thus the number of
    // points as long as all are complete; one bad line among sixteen would give 1015.
    for (int index = 0; index < 5; ++index)
        script += "stats '" + file.string() + "' index " + std::to_string(index) +
                  " using (strcol(1) eq strcol(2) ? 0 : (strlen(strcol(10)) > 6 ? 1 : 1000)) nooutput\n"
                  "print int(STATS_sum)\n";
    std::ofstream(_home / "demo.gp") << script;
    auto run = qzShellAPI::run_process({"gnuplot", (_home / "demo.gp").string()},
                                       {.capture_stdout = true, .timeout = std::chrono::seconds(20)});
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exit_code, 0);
    // In the order of first appearance: the urine strip (newest), then the
    // tests of that morning by name: Glukose, Hämoglobin A1c, Kalium, Kreatinin.
    std::ifstream plotted(file);
    // The five counts add up to the 36 results of the record, so no value is lost on the way to
    // the plot. If they differ, the message shows the whole data file.
    EXPECT_EQ(run.out, "5\n16\n5\n5\n5\n") << std::string(std::istreambuf_iterator<char>(plotted), {});
}

}  // namespace
