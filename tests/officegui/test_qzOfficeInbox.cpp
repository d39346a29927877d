// The inbox page over the demo practice: the doctor's stored messages and
// the virtual ones for work waiting for review, the double-click handlers
// and the message editor.

#include "qzOfficeTestSupport.hpp"

#include "qzDispatcher.hpp"
#include "qzProviderInboxWidgets.hpp"

#include <wx/checkbox.h>
#include <wx/radiobut.h>

#include <gtest/gtest.h>

namespace {

using qzGuiHelpers::from_wx;
using qzGuiTest::find;
using qzGuiTest::pump_until;
using qzProviderInbox::cInboxMessage;
using namespace qzProviderInboxWidgets;

// A stand-in for a review page this build does not have.
class cFakeReviewPlugin : public qzPlugin::cNotebookPlugin {
public:
    explicit cFakeReviewPlugin(std::string name) : m_name(std::move(name)) {}
    std::string class_name() const override { return m_name; }
    std::string name() const override { return m_name; }
    wxWindow* GetWidget(wxWindow*) override { return nullptr; }

private:
    std::string m_name;
};

class OfficeInbox : public qzOfficeTest::cOfficeFixture {
protected:
    cProviderInboxPnl* show_inbox()
    {
        auto* page = new cProviderInboxPnl(frame);
        frame->Show();
        page->SetSize(frame->GetClientSize());
        page->repopulate_ui();
        auto* list = find<qzListWidgets::cReportListCtrl>(page, "_LCTRL_provider_inbox");
        EXPECT_TRUE(pump_until([&] { return !page->loading() && list->GetItemCount() > 0; }, 10000));
        return page;
    }
    // The row whose message column starts with `text`, -1 without.
    static long row_of(qzListWidgets::cReportListCtrl* list, const std::string& text)
    {
        for (long i = 0; i < list->GetItemCount(); ++i)
            if (from_wx(list->GetItemText(i, 4)).rfind(text, 0) == 0) return i;
        return -1;
    }
};

TEST_F(OfficeInbox, TheDoctorsInboxListsTheDemoMessagesAndTheWorkWaitingForReview)
{
    auto* page = show_inbox();
    auto* list = find<qzListWidgets::cReportListCtrl>(page, "_LCTRL_provider_inbox");
    const std::string me = value("SELECT pk FROM dem.staff WHERE db_user = $1", {qzTestDb::params().user});
    EXPECT_EQ(std::to_string(list->GetItemCount()),
              value("SELECT count(*) FROM dem.v_message_inbox WHERE pk_staff = $1", {me}));
    // every stored message of hers, by subject
    auto stored = qzTestDb::exec(owner.get(), "SELECT comment FROM dem.message_inbox WHERE fk_staff = $1", {me});
    ASSERT_GT(PQntuples(stored.get()), 0);
    for (int i = 0; i < PQntuples(stored.get()); ++i)
        EXPECT_GE(row_of(list, PQgetvalue(stored.get(), i, 0)), 0) << PQgetvalue(stored.get(), i, 0);
    // and the virtual entries of unreviewed results and documents
    EXPECT_GE(row_of(list, "unreviewed results: "), 0);
    EXPECT_GE(row_of(list, "unreviewed documents: "), 0);
    EXPECT_NE(from_wx(find<wxStaticText>(page, "_msg_welcome")->GetLabel()).find("Lindqvist."),
              std::string::npos);
    screenshot(frame, "office-inbox");

    // Only the active patient's, and none without one.
    auto* active_only = find<wxRadioButton>(page, "_RBTN_active_patient");
    active_only->Enable();
    active_only->SetValue(true);
    wxCommandEvent pick(wxEVT_RADIOBUTTON, active_only->GetId());
    active_only->HandleWindowEvent(pick);
    EXPECT_TRUE(pump_until([&] { return list->GetItemCount() == 0; }));
}

TEST_F(OfficeInbox, OpeningAnUnreviewedResultActivatesThePatientAndRaisesTheResultsPage)
{
    auto* page = show_inbox();
    auto* list = find<qzListWidgets::cReportListCtrl>(page, "_LCTRL_provider_inbox");
    const long row = row_of(list, "unreviewed results: ");
    ASSERT_GE(row, 0);
    const auto message = *list->get_item_data<cInboxMessage>(row);
    ASSERT_TRUE(message.pk_patient());
    list->set_selections({row});

    // Without the results page: the patient is active and the box names the page.
    {
        qzShellTest::cDialogPlayer player;
        page->activate_selected();
        ASSERT_EQ(player.of_kind("message").size(), 1u);
        EXPECT_NE(player.shown[0].text.find("qzMeasurementsGridPlugin"), std::string::npos) << player.shown[0].text;
    }
    EXPECT_EQ(qzPerson::qzCurrentPatient().pk_identity(), message.pk_patient());

    // With it: raised by name.
    qzPlugin::cPluginMap pages{{"qzMeasurementsGridPlugin", std::make_shared<cFakeReviewPlugin>("qzMeasurementsGridPlugin")}};
    qzGuiBroker::GuiBroker().addobject(pages, "tarvospace.notebook.gui");
    std::vector<std::string> raised;
    qzDispatcher::cConnection conn(
        [&](const qzDispatcher::cKwargs& kw) { raised.push_back(qzDispatcher::kw_get<std::string>(kw, "name").value_or("")); },
        {.signal = "display_widget"});
    list->set_selections({row_of(list, "unreviewed results: ")});
    page->activate_selected();
    EXPECT_TRUE(pump_until([&] { return !raised.empty(); }));
    EXPECT_EQ(raised, (std::vector<std::string>{"qzMeasurementsGridPlugin"}));

    // A stored message of a type without handler only warns.
    const long memo = row_of(list, value("SELECT comment FROM dem.message_inbox WHERE fk_staff IS NOT NULL "
                                         "AND fk_patient IS NULL LIMIT 1"));
    ASSERT_GE(memo, 0);
    list->set_selections({memo});
    qzShellTest::cDialogPlayer player;
    page->activate_selected();
    ASSERT_EQ(player.of_kind("message").size(), 1u);
    EXPECT_NE(player.shown[0].text.find("No double-click action"), std::string::npos);
}

TEST_F(OfficeInbox, ANewMessageIsStoredWithItsTextImportanceAndANewType)
{
    frame->Show();
    auto* editor = new cInboxMessageEAPnl(frame);
    find<wxTextCtrl>(editor, "_TCTRL_subject")->SetValue("  Call the lab  ");
    auto* type = find<cMessageTypePhraseWheel>(editor, "_PRW_type");
    type->SetText("lab callback");
    find<wxTextCtrl>(editor, "_TCTRL_message")->SetValue("about the potassium");
    find<wxRadioButton>(editor, "_RBTN_high")->SetValue(true);
    ASSERT_TRUE(editor->save());
    const auto* made = editor->data_as<cInboxMessage>();
    ASSERT_NE(made, nullptr);
    ASSERT_TRUE(made->pk_inbox_message());
    EXPECT_EQ(value("SELECT m.comment || '/' || m.data || '/' || m.importance || '/' || t.description || '/' || "
                    "c.description FROM dem.message_inbox m JOIN dem.inbox_item_type t ON t.pk = m.fk_inbox_item_type "
                    "JOIN dem.inbox_item_category c ON c.pk = t.fk_inbox_item_category WHERE m.pk = $1",
                    {std::to_string(*made->pk_inbox_message())}),
              "Call the lab/about the potassium/1/lab callback/clinical");

    // Neither audience nor patient: refused.
    auto* other = new cInboxMessageEAPnl(frame);
    find<wxTextCtrl>(other, "_TCTRL_subject")->SetValue("nobody's");
    find<cMessageTypePhraseWheel>(other, "_PRW_type")->SetText("lab callback");
    auto* myself = find<wxCheckBox>(other, "_CHBOX_send_to_me");
    myself->SetValue(false);
    wxCommandEvent untick(wxEVT_CHECKBOX, myself->GetId());
    myself->HandleWindowEvent(untick);
    EXPECT_FALSE(other->save());
}

TEST(OfficeInboxTexts, TheImportanceColumnMarksOnlyHighMessages)
{
    EXPECT_EQ(importance_indicator(1), "*!!*");
    EXPECT_EQ(importance_indicator(0), "");
    EXPECT_EQ(importance_indicator(-1), "");
}

}  // namespace
