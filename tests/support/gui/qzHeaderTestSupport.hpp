#pragma once
// What the header tests share: a shown frame, a scratch database that the
// layer's default login points at, an owner session for arranging rows, a
// private home, GUI-thread hand-over through the event loop, and a player
// for modal dialogs.

#include "qzActivationTestSupport.hpp"
#include "qzGuiTest.hpp"
#include "qzTestDb.hpp"
#include "qzTestGuiThread.hpp"
#include "test_qzPG2Support.hpp"

#include "qzClinicalRecord.hpp"
#include "qzDateTime.hpp"
#include "qzGuiBroker.hpp"
#include "qzPG2.hpp"
#include "qzPersonPatient.hpp"
#include "qzTasks.hpp"

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/modalhook.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qzHeaderTest {

namespace fs = std::filesystem;

// One action per modal dialog, in order. An action returns the dialog's
// result without showing it, or wxID_NONE to let it run (the action then
// ends it itself, usually from a queued call).
class cDialogScript : public wxModalDialogHook {
public:
    using cAction = std::function<int(wxDialog& dialog)>;
    explicit cDialogScript(std::deque<cAction> actions) : m_actions(std::move(actions)) { Register(); }
    ~cDialogScript() override
    {
        Unregister();
        EXPECT_TRUE(m_actions.empty()) << m_actions.size() << " scripted dialog(s) never opened";
    }
    int shown() const { return m_shown; }

protected:
    int Enter(wxDialog* dialog) override
    {
        ++m_shown;
        if (m_actions.empty()) {
            ADD_FAILURE() << "unexpected dialog " << dialog->GetTitle().utf8_string();
            return wxID_CANCEL;
        }
        cAction action = std::move(m_actions.front());
        m_actions.pop_front();
        return action(*dialog);
    }
    void Exit(wxDialog*) override {}

private:
    std::deque<cAction> m_actions;
    int m_shown = 0;
};

class cHeaderFixture : public qzGuiTest::cGuiTest {
protected:
    void SetUp() override
    {
        qzGuiTest::cGuiTest::SetUp();
        if (IsSkipped()) return;
        std::string tmpl = (fs::temp_directory_path() / "qz-header-home.XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        m_home = tmpl;
        if (const char* h = std::getenv("HOME")) m_old_home = h;
        ::setenv("HOME", m_home.c_str(), 1);
        qzDateTime::init();
        qzPG2::shutdown();
        qzPG2Test::use_login(qzTestDb::eAccount::user, m_scratch.name());
        m_dbo = m_scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true});
        qzGuiBroker::set_call_after([](std::function<void()> fn) { wxTheApp->CallAfter(std::move(fn)); });
        // As the start-up installs it; the tests' encounters are all new.
        qzClinicalRecord::set_func_ask_user([](const qzClinicalRecord::cAskUserArgs&) { return false; });
        m_ready = true;
    }
    void TearDown() override
    {
        if (!m_ready) return;
        qzPerson::qzCurrentPatient holder;
        while (holder.locked()) holder.force_unlock();
        qzPerson::set_active_patient(qzPerson::unset_patient);
        for (auto* w : wxTopLevelWindows) w->Destroy();
        qzGuiTest::pump_for(50);
        qzTasks::shutdown();
        qzClinicalRecord::reset_func_ask_user();
        qzGuiBroker::set_call_after({});
        qzPG2::shutdown();
        if (m_old_home)
            ::setenv("HOME", m_old_home->c_str(), 1);
        else
            ::unsetenv("HOME");
        std::error_code ec;
        fs::remove_all(m_home, ec);
    }

    // A statement as the owner; the first value of the first row, if any.
    std::optional<std::string> dbo(const std::string& sql, const std::vector<std::optional<std::string>>& params = {})
    {
        auto res = qzTestDb::exec(m_dbo.get(), sql, params);
        if (PQntuples(res.get()) < 1 || PQnfields(res.get()) < 1 || PQgetisnull(res.get(), 0, 0)) return std::nullopt;
        return std::string(PQgetvalue(res.get(), 0, 0));
    }
    std::int64_t dbo_key(const std::string& sql, const std::vector<std::optional<std::string>>& params = {})
    {
        return std::stoll(dbo(sql, params).value());
    }

    std::int64_t add_person(const std::string& firstnames, const std::string& lastnames, const std::string& gender,
                            const std::optional<std::string>& dob, const std::optional<std::string>& deceased = {})
    {
        auto pk = dbo_key("INSERT INTO dem.identity (gender, dob, deceased) VALUES ($1, $2, $3) RETURNING pk",
                          {gender, dob, deceased});
        dbo("INSERT INTO dem.names (id_identity, firstnames, lastnames) VALUES ($1, $2, $3)",
            {std::to_string(pk), firstnames, lastnames});
        return pk;
    }
    std::int64_t add_encounter(std::int64_t patient)
    {
        return dbo_key("INSERT INTO clin.encounter (fk_patient) VALUES ($1) RETURNING pk", {std::to_string(patient)});
    }
    std::int64_t add_episode(std::int64_t encounter, const std::string& name)
    {
        return dbo_key("INSERT INTO clin.episode (fk_encounter, description, is_open) VALUES ($1, $2, false) "
                       "RETURNING pk",
                       {std::to_string(encounter), name});
    }
    void add_allergy(std::int64_t encounter, std::int64_t episode, const std::string& allergene,
                     const std::string& type, bool definite, const std::optional<std::string>& reaction)
    {
        dbo("INSERT INTO clin.allergy (fk_encounter, fk_episode, allergene, fk_type, definite, narrative) "
            "VALUES ($1, $2, $3, (SELECT pk FROM clin._enum_allergy_type WHERE value = $4), $5, $6)",
            {std::to_string(encounter), std::to_string(episode), allergene, type, definite ? "true" : "false",
             reaction});
    }

    // Activates the person as the views do: read and opened on workers,
    // the event loop run until the switch is made.
    static bool activate(std::int64_t pk) { return qzGuiTest::activate_key_and_wait(pk); }

    qzTestDb::cScratchDatabase m_scratch;
    qzTestDb::cConn m_dbo;
    fs::path m_home;
    std::optional<std::string> m_old_home;
    bool m_ready = false;
};

}  // namespace qzHeaderTest
