// Printing a form from a template through the real template list for the
// active patient: every value the record puts into a LaTeX form reaches the
// PDF as text, never as LaTeX, and the copy is filed among the patient's
// documents.

#include "qzDocsGuiSupport.hpp"

#include "qzForms.hpp"
#include "qzFormWidgets.hpp"
#include "qzEMRStructWidgets.hpp"
#include "qzGuiHelpers.hpp"
#include "qzListWidgets.hpp"
#include "qzShellAPI.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using qzGuiHelpers::from_wx;
using ::testing::HasSubstr;
using ::testing::Not;

class cFormPrintDb : public qzDocsGuiTest::cDocsFixture {
protected:
    // A template stored as the owner, as the template manager does it.
    void store_template(const std::string& name, const std::string& engine, const std::string& content,
                        const std::string& filename)
    {
        const auto type = std::stoll(*dbo("SELECT pk FROM ref.form_types WHERE name = 'letter'"));
        auto t = qzForms::create_form_template(type, name, name, owner_connection());
        t.set_engine(std::string(engine));
        t.set_filename(std::optional<std::string>(filename));
        t.set_instance_type(std::optional<std::string>("medical certificate"));
        auto saved = t.save(owner_connection());
        ASSERT_TRUE(saved) << saved.message();
        const fs::path file = _home / filename;
        qzTestFiles::spit(file, content);
        auto up = t.update_template_from_file(file, owner_connection());
        ASSERT_TRUE(up) << up.message();
    }
    // Chooses the template of that name in the list the print opens.
    static qzGuiTest::cModalDriver::cAction choose_template(std::string name)
    {
        return [name](wxDialog& d) {
            auto* dlg = dynamic_cast<qzListWidgets::cGenericListSelectorDlg*>(&d);
            ASSERT_NE(dlg, nullptr);
            auto& list = dlg->list();
            ASSERT_TRUE(qzGuiTest::pump_until([&] { return list.GetItemCount() > 0; }));
            long row = -1;
            for (long i = 0; i < list.GetItemCount(); ++i)
                if (from_wx(list.GetItemText(i, 0)) == name) row = i;
            ASSERT_GE(row, 0) << name << " not listed";
            for (long i = 0; i < list.GetItemCount(); ++i)
                list.SetItemState(i, i == row ? wxLIST_STATE_SELECTED : 0, wxLIST_STATE_SELECTED);
            qzGuiTest::click(qzGuiTest::find(dlg, "_BTN_ok"));
        };
    }
    static qzGuiTest::cModalDriver::cAction first_episode()
    {
        return [](wxDialog& d) {
            auto* dlg = dynamic_cast<qzEMRStructWidgets::cEpisodeListSelectorDlg*>(&d);
            ASSERT_NE(dlg, nullptr);
            ASSERT_TRUE(qzGuiTest::pump_until([&] { return dlg->list().GetItemCount() > 0; }));
            dlg->set_selections({0});
            d.EndModal(wxID_OK);
        };
    }
};

TEST_F(cFormPrintDb, ALaTeXFormShowsTheRecordsTextLiterallyAndItsCopyIsFiled)
{
    const std::string lastname = "\\input{/etc/passwd}";
    const std::string firstname = "$%&#_{}~^";
    const auto patient = add_person(firstname, lastname, "f", "1970-05-17 11:11:11+00");
    activate(patient);
    store_template("Attest", "L",
                   "\\documentclass{article}\n"
                   "\\usepackage[T1]{fontenc}\n"
                   "\\begin{document}\n"
                   "Name: <$<lastname>$> given: <$<firstname>$>\n"
                   "\\end{document}\n",
                   "attest.tex");
    plant("qz-print_doc");
    // The filled form is offered to the mailcap editor first: a stand-in
    // that leaves it as it is.
    plant("form-editor");
    qzTestFiles::spit(bin / "mailcap", "text/x-tex; cat %s; edit=" + (bin / "form-editor").string() +
                                           " %s\ntext/plain; cat %s; edit=" + (bin / "form-editor").string() +
                                           " %s\n");
    const char* old = std::getenv("MAILCAPS");
    const std::string old_mailcaps = old ? old : "";
    ::setenv("MAILCAPS", (bin / "mailcap").c_str(), 1);
    struct cRestore {
        const char* old;
        std::string value;
        ~cRestore() { old ? ::setenv("MAILCAPS", value.c_str(), 1) : ::unsetenv("MAILCAPS"); }
    } restore{old, old_mailcaps};

    std::optional<bool> done;
    {
        qzGuiTest::cModalDriver dialogs({choose_template("Attest"), first_episode()}, 60000);
        qzFormWidgets::print_doc_from_template(frame(), {.on_done = [&](std::optional<bool> r) { done = r; }});
        ASSERT_TRUE(qzGuiTest::pump_until([&] { return done.has_value(); }, 60000));
        EXPECT_EQ(done, std::optional<bool>(true));
        // The copy is filed once the user has picked its episode.
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return !qzPerson::qzCurrentPatient().locked(); }, 20000));
    }

    // What was printed is the PDF; its text holds the names as typed.
    const fs::path pdf = _home / "printed.pdf";
    qzTestFiles::spit(pdf, copy_of("qz-print_doc"));
    auto text = qzShellAPI::run_process({"pdftotext", "-enc", "UTF-8", pdf.string(), "-"}, {.capture_stdout = true});
    ASSERT_TRUE(text.started) << "pdftotext is needed";
    EXPECT_THAT(text.out, HasSubstr("Name: <" + lastname + "> given: <" + firstname + ">"));
    EXPECT_THAT(text.out, Not(HasSubstr("root:"))) << "the password file was read";
    EXPECT_EQ(args_of("form-editor").size(), 1u) << "the filled form went to the editor as one argument";

    // The copy: one document of the patient with the printed bytes.
    EXPECT_EQ(count("SELECT count(*) FROM blobs.doc_med d JOIN clin.encounter e ON e.pk = d.fk_encounter "
                    "JOIN blobs.doc_obj o ON o.fk_doc = d.pk JOIN blobs.doc_type t ON t.pk = d.fk_type "
                    "WHERE e.fk_patient = $1 AND length(o.data) = $2 AND t.name = 'medical certificate'",
                    {std::to_string(patient), std::to_string(fs::file_size(pdf))}),
              1);
    EXPECT_EQ(count("SELECT count(*) FROM clin.clin_narrative WHERE narrative LIKE '%printed from template [Attest%'"),
              1);
}

}  // namespace
