#pragma once
// What the tests of the document pages share, on top of the page fixture: a
// logged-on staff member as current provider, an active patient, a
// directory of stand-in programs put first on PATH, and small document rows.

#include "qzGuiTest.hpp"
#include "qzPageTestSupport.hpp"
#include "test_qzEMRSupport.hpp"

#include "qzClinicalRecord.hpp"
#include "qzDispatcher.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzGuiBroker.hpp"
#include "qzGuiHelpers.hpp"
#include "qzListWidgets.hpp"
#include "qzMimeLib.hpp"
#include "qzPersonPatient.hpp"
#include "qzPersonStaff.hpp"
#include "qzTasks.hpp"
#include "qzTestFiles.hpp"
#include "qzTestGuiThread.hpp"

#include <wx/frame.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qzDocsGuiTest {

namespace fs = std::filesystem;

// Answers message boxes without showing them (the toolkit's native boxes
// cannot be ended from inside), noting their texts; every other modal
// dialog is played inside its loop by the next action of `driver`.
class cMessageAnswers : public wxModalDialogHook {
public:
    explicit cMessageAnswers(int answer = wxID_OK) : m_answer(answer) { Register(); }
    ~cMessageAnswers() override { Unregister(); }
    std::vector<std::string> texts;

protected:
    int Enter(wxDialog* dialog) override
    {
        auto* m = dynamic_cast<wxMessageDialog*>(dialog);
        if (m == nullptr) return wxID_NONE;
        texts.push_back(std::string(m->GetMessage().utf8_str()));
        return m_answer;
    }
    void Exit(wxDialog*) override {}

private:
    int m_answer;
};

class cDocsFixture : public qzGuiTest::cPageFixture<qzEMRTest::cEMRFixture> {
protected:
    cDocsFixture() : cPageFixture("documents", wxSize(1000, 740)) {}
    void SetUp() override
    {
        cPageFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        qzClinicalRecord::set_func_ask_user([](const qzClinicalRecord::cAskUserArgs&) { return false; });
        staff = std::stoll(add_staff(me(), "TU"));
        forget_provider();
        {
            // the client logs its provider on before its window runs
            qzTestGuiThread::cNotTheGuiThread before_the_window;
            qzPerson::qzCurrentProvider login{qzPerson::cStaff::load_existing(staff)};
        }
        bin = _home / "bin";
        fs::create_directories(bin);
        const char* path = std::getenv("PATH");
        m_old_path = path ? path : "";
        ::setenv("PATH", (bin.string() + ":" + m_old_path).c_str(), 1);
        qzMimeLib::forget_desktop_opener();
    }
    void TearDown() override
    {
        if (wxTheApp != nullptr) {
            close_frame();
            qzPerson::qzCurrentPatient().force_unlock();
            if (!bin.empty()) {
                ::setenv("PATH", m_old_path.c_str(), 1);
                qzMimeLib::forget_desktop_opener();
            }
        }
        cPageFixture::TearDown();
        forget_provider();
        qzClinicalRecord::reset_func_ask_user();
    }

    static void forget_provider()
    {
        qzPerson::qzCurrentProvider provider;
        std::unique_lock lock(provider.state().mutex);
        provider.state().provider.reset();
    }

    // Activates the patient and waits until the views connected before
    // have had the change (GUI-thread receivers run in connection order).
    void activate(std::int64_t patient)
    {
        bool seen = false;
        auto heard = qzDispatcher::subscribe<qzDispatcher::cPatientSelected>(
            [&seen](const qzDispatcher::cPatientSelected&) { seen = true; }, {.gui_thread = true});
        {
            // the patient the fixture loads for the pages under test
            qzTestGuiThread::cNotTheGuiThread prepare;
            ASSERT_TRUE(qzPerson::set_active_patient(qzPerson::cPatient::load_shared(patient)));
        }
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return seen; }, 10000));
        qzGuiTest::pump_for(20);
    }
    std::int64_t active_encounter()
    {
        qzTestGuiThread::cNotTheGuiThread check;
        return qzPerson::qzCurrentPatient().patient()->get_emr()->active_encounter().pk();
    }

    // A document of the type (key) with one part per content, made by the owner.
    std::int64_t add_document(std::int64_t encounter, std::int64_t episode, std::int64_t type,
                              const std::string& when, const std::vector<std::string>& parts,
                              const std::optional<std::string>& comment = std::nullopt)
    {
        auto doc = dbo("INSERT INTO blobs.doc_med (fk_type, fk_encounter, fk_episode, clin_when, comment) "
                       "VALUES ($1, $2, $3, $4::timestamptz, $5) RETURNING pk",
                       {std::to_string(type), std::to_string(encounter), std::to_string(episode), when, comment});
        for (std::size_t i = 0; i < parts.size(); ++i)
            dbo("INSERT INTO blobs.doc_obj (fk_doc, seq_idx, fk_intended_reviewer, filename, data) "
                "VALUES ($1, $2, $3, $4, convert_to($5, 'UTF8'))",
                {doc, std::to_string(i + 1), std::to_string(staff), "part" + std::to_string(i + 1) + ".txt", parts[i]});
        return std::stoll(*doc);
    }

    // A stand-in program in `bin` that writes its arguments (one per line)
    // to <name>.args and the content of the file named by its last
    // argument to <name>.copy, then runs `tail` (shell text).
    void plant(const std::string& name, const std::string& tail = "exit 0")
    {
        const fs::path p = bin / name;
        std::ofstream(p) << "#!/bin/sh\n"
                         << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (bin / (name + ".args")).string()
                         << ".part'\n"
                         << "for last in \"$@\"; do :; done\n"
                         << "[ -f \"$last\" ] && cat \"$last\" > '" << (bin / (name + ".copy")).string() << "'\n"
                         << "mv '" << (bin / (name + ".args")).string() << ".part' '"
                         << (bin / (name + ".args")).string() << "'\n"
                         << tail << "\n";
        fs::permissions(p, fs::perms::owner_all);
    }
    // The arguments the stand-in got, once it has run (waits up to 10 s).
    std::vector<std::string> args_of(const std::string& name)
    {
        const fs::path f = bin / (name + ".args");
        qzGuiTest::pump_until([&] { return fs::exists(f); }, 10000);
        std::vector<std::string> out;
        std::ifstream in(f);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::string copy_of(const std::string& name) { return qzTestFiles::slurp(bin / (name + ".copy")); }

    std::int64_t staff = 0;
    fs::path bin;

private:
    std::string m_old_path;
};

// Chooses the template of that name in the list the print opens.
inline qzGuiTest::cModalDriver::cAction choose_template(std::string name)
{
    return [name](wxDialog& d) {
        auto* dlg = dynamic_cast<qzListWidgets::cGenericListSelectorDlg*>(&d);
        ASSERT_NE(dlg, nullptr);
        auto& list = dlg->list();
        ASSERT_TRUE(qzGuiTest::pump_until([&] { return list.GetItemCount() > 0; }));
        long row = -1;
        for (long i = 0; i < list.GetItemCount(); ++i)
            if (qzGuiHelpers::from_wx(list.GetItemText(i, 0)) == name) row = i;
        ASSERT_GE(row, 0) << name << " not listed";
        for (long i = 0; i < list.GetItemCount(); ++i)
            list.SetItemState(i, i == row ? wxLIST_STATE_SELECTED : 0, wxLIST_STATE_SELECTED);
        qzGuiTest::click(qzGuiTest::find(dlg, "_BTN_ok"));
    };
}

}  // namespace qzDocsGuiTest
