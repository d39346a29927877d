// The GUI thread sends no statement: the layer refuses it before anything
// reaches the server, and the test main fails the running test with the
// statement's text, also when the caller catches the refusal as the
// product's error paths do. A worker's statements go through.

#include "test_emr_support.hpp"

#include "qzLog2.hpp"
#include "qzPG2.hpp"
#include "qzPG2GuiThread.hpp"
#include "qzPG2Runners.hpp"
#include "qzTasks.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using qzPG2::cQuery;

class cGuiThreadRule : public qzEMRGuiTest::cEMRGuiFixture {
protected:
    std::int64_t stored_marks() { return count("SELECT count(*) FROM dem.identity WHERE dob = '1901-02-03'"); }
    static cQuery mark() { return cQuery("INSERT INTO dem.identity (gender, dob) VALUES ('m', '1901-02-03')"); }
};

TEST_F(cGuiThreadRule, AStatementOnTheGuiThreadIsRefusedUnsentAndFailsTheTestWithItsText)
{
    ASSERT_TRUE(qzPG2::on_gui_thread());
    struct cCase {
        const char* name;
        std::function<void()> send;
        const char* shown;  // what the failure names
    };
    const std::vector<cCase> cases = {
        {"a read through the pool", [] { qzPG2::run_ro_queries({cQuery("SELECT 'read on the GUI thread'::text")}); },
         "SELECT 'read on the GUI thread'::text"},
        {"a write on the kept connection", [] { qzPG2::run_rw_queries({mark()}); }, "INSERT INTO dem.identity"},
        {"a connection of its own",
         [] { qzPG2::get_connection({.readonly = false, .pooled = false})->execute(mark()); },
         "opening a database connection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string> refused;
        EXPECT_NONFATAL_FAILURE(
            {
                try {
                    c.send();
                } catch (const qzPG2::cGuiThreadError& e) {
                    refused = e.statement();  // caught, as an error box would be shown
                }
            },
            c.shown);
        ASSERT_TRUE(refused.has_value()) << "not refused";
        EXPECT_NE(refused->find(c.shown), std::string::npos) << *refused;
    }
    EXPECT_EQ(stored_marks(), 0) << "a refused write reached the server";
    EXPECT_EQ(qzPG2::pool_usage().threads, 0u) << "the GUI thread holds a pooled connection";
}

TEST_F(cGuiThreadRule, TheSameStatementsOnAWorkerGoThroughAndAnswerOnTheGuiThread)
{
    std::optional<std::string> answer;
    qzTasks::submit(
        [] {
            qzPG2::run_rw_queries({mark()});
            return qzPG2::run_ro_queries({cQuery("SELECT 'read on a worker'::text")}, {.return_data = true})
                .rows->front()[0]
                .as_text();
        },
        [&](std::string text) {
            EXPECT_TRUE(qzPG2::on_gui_thread());
            answer = std::move(text);
        },
        [&](std::exception_ptr e) {
            ADD_FAILURE() << qzLog2::describe_exception(e);
            answer = "";
        });
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return answer.has_value(); }, 30000));
    EXPECT_EQ(*answer, "read on a worker");
    EXPECT_EQ(stored_marks(), 1);
}

// The client sets no hook: until the paths the test main lists run as
// tasks, it lets their statements through (logged once) instead of
// breaking them.
// The client has no hook: the statement is refused all the same, nothing
// reaches the server, and the caller gets the error its error path tells.
TEST_F(cGuiThreadRule, WithoutTheTestsHookTheClientRefusesTheStatementToo)
{
    const auto hook = qzPG2::gui_statement_hook();
    ASSERT_TRUE(hook) << "the test main sets one";
    qzPG2::set_gui_statement_hook({});
    std::string refused;
    try {
        qzPG2::run_rw_queries({mark()});
    } catch (const qzPG2::cGuiThreadError& e) {
        refused = e.statement();
    } catch (...) {
        refused = "(another error)";
    }
    bool read_refused = false;
    try {
        qzPG2::run_ro_queries({cQuery("SELECT 1")}, {.return_data = true});
    } catch (const qzPG2::cGuiThreadError&) {
        read_refused = true;
    } catch (...) {
    }
    qzPG2::set_gui_statement_hook(hook);
    EXPECT_EQ(refused, mark().cmd);
    EXPECT_TRUE(read_refused);
    EXPECT_EQ(stored_marks(), 0) << "the refused insert reached the server";
}

}  // namespace
