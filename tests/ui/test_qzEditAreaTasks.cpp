// The host dialogs that store on a worker: while the job runs the dialog's
// buttons and the edit area are disabled and the dialog stays open; its
// answer ends the dialog, goes on to the next entry, or keeps it open when
// the store was refused or failed.
#include "qzEditAreaTasks.hpp"

#include "qzGuiBroker.hpp"
#include "qzGuiTest.hpp"
#include "qzTaskGuiTest.hpp"

#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace qzEditAreaTasks_test {

using qzGuiTest::click;
using qzGuiTest::find;
using qzGuiTest::pump_until;

// A name field; its job waits until `release` is set, then stores the name
// (or refuses "refused", or throws for "broken").
class cSlowNameEAPnl : public wxPanel,
                       public qzEditArea::cGenericEditAreaMixin,
                       public qzEditAreaTasks::cTaskEditAreaOf<std::string> {
public:
    explicit cSlowNameEAPnl(wxWindow* parent) : wxPanel(parent)
    {
        m_TCTRL_name = new wxTextCtrl(this, wxID_ANY);
        m_TCTRL_name->SetName("_TCTRL_name");
        auto* s = new wxBoxSizer(wxVERTICAL);
        s->Add(m_TCTRL_name, wxSizerFlags().Expand().Border(wxALL, 5));
        SetSizerAndFit(s);
        init_edit_area();
    }

    std::optional<cJob> save_job() override
    {
        if (!_valid_for_save()) return std::nullopt;
        const std::string name(m_TCTRL_name->GetValue().utf8_str());
        return cJob([name, release = release] {
            while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (name == "broken") throw std::runtime_error("the store broke");
            return name;
        });
    }
    bool saved(std::string name) override
    {
        if (name == "refused") return false;
        stored.push_back(name);
        set_data(std::any(std::move(name)));
        if (mode() != qzEditArea::eMode::edit) set_mode(qzEditArea::eMode::edit);
        return true;
    }
    void save_failed(std::exception_ptr) override { ++failures; }

    wxTextCtrl* m_TCTRL_name;
    std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::string> stored;
    int failures = 0;

protected:
    bool _valid_for_save() override { return !m_TCTRL_name->GetValue().Trim().empty(); }
    bool _refresh_as_new() override
    {
        m_TCTRL_name->SetValue("");
        return true;
    }
    bool _refresh_from_existing() override
    {
        m_TCTRL_name->SetValue(wxString::FromUTF8(std::any_cast<std::string>(data())));
        return true;
    }
    bool _refresh_as_new_from_existing() override { return _refresh_from_existing(); }
};

class EditAreaTasks : public qzGuiTest::cTaskGuiTest {};

TEST_F(EditAreaTasks, WhileTheJobRunsNothingCanBePressedAndTheDialogStays)
{
    auto* panel = new cSlowNameEAPnl(frame());
    qzEditAreaTasks::cTaskEditAreaDlg2 dlg(frame(), panel, {.single_entry = false});
    const int answer = qzGuiTest::show_modal_with(dlg, [&](wxDialog& d) {
        panel->m_TCTRL_name->SetValue("first");
        click(find<wxButton>(&d, "_BTN_forward"));
        EXPECT_TRUE(dlg.saving());
        qzGuiTest::pump_for(300);
        for (const char* b : {"_BTN_save", "_BTN_forward", "_BTN_clear", "_BTN_cancel"})
            EXPECT_FALSE(find<wxButton>(&d, b)->IsEnabled()) << b;
        EXPECT_FALSE(panel->IsEnabled());
        d.Close();
        EXPECT_TRUE(d.IsModal());
        *panel->release = true;
        ASSERT_TRUE(pump_until([&] { return !dlg.saving(); }, 10000));
        // On to the next entry, from the stored one.
        EXPECT_EQ(panel->stored, (std::vector<std::string>{"first"}));
        EXPECT_EQ(panel->mode(), qzEditArea::eMode::new_from_existing);
        EXPECT_TRUE(find<wxButton>(&d, "_BTN_revert")->IsShown());
        EXPECT_FALSE(find<wxButton>(&d, "_BTN_clear")->IsShown());
        for (const char* b : {"_BTN_save", "_BTN_forward", "_BTN_cancel"})
            EXPECT_TRUE(find<wxButton>(&d, b)->IsEnabled()) << b;
        EXPECT_TRUE(panel->IsEnabled());

        // Refused, then failed: the dialog stays; then stored: it ends.
        for (const char* name : {"refused", "broken"}) {
            panel->m_TCTRL_name->SetValue(name);
            click(find<wxButton>(&d, "_BTN_save"));
            ASSERT_TRUE(pump_until([&] { return !dlg.saving(); }, 10000));
            EXPECT_TRUE(d.IsModal()) << name;
            EXPECT_TRUE(find<wxButton>(&d, "_BTN_save")->IsEnabled()) << name;
        }
        EXPECT_EQ(panel->failures, 1);
        panel->m_TCTRL_name->SetValue("second");
        click(find<wxButton>(&d, "_BTN_save"));
    });
    EXPECT_EQ(answer, wxID_OK);
    EXPECT_EQ(panel->stored, (std::vector<std::string>{"first", "second"}));
}

TEST_F(EditAreaTasks, AnEditAreaThatIsNotValidStartsNoJob)
{
    auto* panel = new cSlowNameEAPnl(frame());
    qzEditAreaTasks::cTaskEditAreaDlg dlg(frame(), panel);
    const int answer = qzGuiTest::show_modal_with(dlg, [&](wxDialog& d) {
        click(find<wxButton>(&d, "_BTN_save"));
        EXPECT_FALSE(dlg.saving());
        panel->m_TCTRL_name->SetValue("only");
        *panel->release = true;
        click(find<wxButton>(&d, "_BTN_save"));
        EXPECT_TRUE(dlg.saving());
    });
    EXPECT_EQ(answer, wxID_OK);
    EXPECT_EQ(panel->stored, (std::vector<std::string>{"only"}));
    EXPECT_THROW(qzEditAreaTasks::cTaskEditAreaDlg(frame(), new wxPanel(frame())), std::invalid_argument);
    // The plain dialog saves in place: an edit area that stores only as a
    // task would get a Save that does nothing there.
    EXPECT_THROW(qzEditArea::cGenericEditAreaDlg2(frame(), new cSlowNameEAPnl(frame())), std::invalid_argument);
}

}  // namespace qzEditAreaTasks_test
