// Printing a form from a template through the real template list for the
// active patient: every value the record puts into a LaTeX form reaches the
// PDF as text, never as LaTeX, and the copy is filed among the patient's
// documents, the print noted under the patient's "administration" episode
// as it is; a letter filled in a headless office of the test's own is
// filed as the patient's document when the office closes it.

#include "qzDocsGuiSupport.hpp"

#include "qzForms.hpp"
#include "qzFormsLetters.hpp"
#include "qzOOoBridge.hpp"
#include "qzFormWidgets.hpp"
#include "qzEMRStructWidgets.hpp"
#include "qzGuiHelpers.hpp"
#include "qzListWidgets.hpp"
#include "qzShellAPI.hpp"

#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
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
        qzTestGuiThread::cNotTheGuiThread prepare;
        const auto type = std::stoll(*dbo("SELECT pk FROM ref.form_types WHERE name = 'letter'"));
        auto t = qzForms::create_form_template(type, name, name, owner_connection());
        t.set_engine(std::string(engine));
        t.set_filename(std::optional<std::string>(filename));
        t.set_instance_type(std::optional<std::string>("medical certificate"));
        auto saved = save_as_owner(t);
        ASSERT_TRUE(saved) << saved.message();
        const fs::path file = _home / filename;
        qzTestFiles::spit(file, content);
        auto up = t.update_template_from_file(file, owner_connection());
        ASSERT_TRUE(up) << up.message();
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
    // The patient's "administration" episode runs under an issue: the print
    // notes itself there and leaves it running.
    const auto issue = *dbo("INSERT INTO clin.health_issue (fk_encounter, description) VALUES ($1, 'paperwork') "
                            "RETURNING pk",
                            {std::to_string(active_encounter())});
    const auto administration = *dbo("INSERT INTO clin.episode (fk_encounter, description, is_open, fk_health_issue) "
                                     "VALUES ($1, 'administration', true, $2) RETURNING pk",
                                     {std::to_string(active_encounter()), issue});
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
        qzGuiTest::cModalDriver dialogs({qzDocsGuiTest::choose_template("Attest"), first_episode()}, 60000);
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
    EXPECT_EQ(dbo("SELECT fk_episode::text FROM clin.clin_narrative WHERE narrative LIKE '%printed from template [Attest%'"),
              administration);
    EXPECT_EQ(dbo("SELECT is_open::text FROM clin.episode WHERE pk = $1", {administration}), "true")
        << "printing closed the running administration episode";
}

TEST_F(cFormPrintDb, ALetterFilledInTheOfficeIsFiledAsTheOfficeClosesIt)
{
    const auto patient = add_person("Erika", "Mustermann", "f", "1970-05-17 11:11:11+00");
    activate(patient);
    const std::string letter_type = dbo("SELECT 'office letter ' || $1", {std::to_string(patient)}).value();
    {
        // the template as the template manager stored it
        qzTestGuiThread::cNotTheGuiThread prepare;
        const auto type = std::stoll(*dbo("SELECT pk FROM ref.form_types WHERE name = 'letter'"));
        auto t = qzForms::create_form_template(type, "Office letter", "Office letter", owner_connection());
        t.set_engine(std::string("O"));
        t.set_filename(std::optional<std::string>("letter.fodt"));
        t.set_instance_type(std::optional<std::string>(letter_type));
        ASSERT_TRUE(save_as_owner(t));
        ASSERT_TRUE(t.update_template_from_file(fs::path(QZ_LETTERS_DATA_DIR) / "letter_template.fodt",
                                                owner_connection()));
    }
    // A headless office with a profile of the test's own, taken to show its
    // windows as an office on a desktop does; it and its pipes go at the end.
    const fs::path office_dir = _home / "office";
    fs::create_directories(office_dir / "profile");
    const std::string profile_url = "file://" + (office_dir / "profile").string();
    qzForms::set_ooo_start_options({.extra_args = {"--headless", "-env:UserInstallation=" + profile_url},
                                    .settle_time = 180.0,
                                    .screen_windows = true});
    std::optional<qzForms::cOOoLetter> letter;
    struct cOfficeGoes {
        std::optional<qzForms::cOOoLetter>& letter;
        std::string profile_url;
        ~cOfficeGoes()
        {
            std::optional<int> pid;
            std::string pipe;
            if (letter) {
                pid = letter->connection().office_pid;
                pipe = letter->connection().pipe_name;
            }
            letter.reset();
            qzForms::set_ooo_start_options({});
            if (!pid) return;
            ::kill(-*pid, SIGKILL);
            for (int i = 0; i < 500 && ::kill(-*pid, 0) == 0; ++i) ::usleep(20000);
            // The pipes a killed office leaves in /tmp: its own and its
            // single-instance pipe, named after the MD5 of the profile's URL
            // in UTF-16.
            std::string utf16;
            for (char c : profile_url) utf16 += {c, '\0'};
            unsigned char md[EVP_MAX_MD_SIZE];
            unsigned int n = 0;
            EVP_Digest(utf16.data(), utf16.size(), md, &n, EVP_md5(), nullptr);
            std::string hex;
            for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:x}", md[i]);
            const std::string prefix = "/tmp/OSL_PIPE_" + std::to_string(::geteuid()) + "_";
            std::error_code ec;
            fs::remove(prefix + "SingleOfficeIPC_" + hex, ec);
            if (!pipe.empty()) fs::remove(prefix + pipe, ec);
        }
    } office_goes{letter, profile_url};

    std::optional<bool> done;
    {
        qzGuiTest::cModalDriver dialogs({qzDocsGuiTest::choose_template("Office letter")}, 200000);
        qzFormWidgets::print_doc_from_template(frame(), {.on_done = [&](std::optional<bool> r) { done = r; },
                                                         .on_letter_opened = [&](const qzForms::cOOoLetter& l) {
                                                             letter = l;
                                                         }});
        ASSERT_TRUE(qzGuiTest::pump_until([&] { return done.has_value(); }, 200000));
    }
    ASSERT_EQ(done, std::optional<bool>(true));
    ASSERT_TRUE(letter);
    EXPECT_TRUE(qzPerson::qzCurrentPatient().locked()) << "the open letter holds the patient";
    EXPECT_EQ(count("SELECT count(*) FROM blobs.doc_med"), 0) << "filed only when the office closes it";

    // The user closes the letter in the office: it is filed, the lock given back.
    ASSERT_NE(letter->document(), nullptr);
    letter->document()->dispose();
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return count("SELECT count(*) FROM blobs.doc_obj") == 1; }, 60000));
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return !qzPerson::qzCurrentPatient().locked(); }, 20000));
    EXPECT_EQ(dbo("SELECT t.name FROM blobs.doc_med d JOIN blobs.doc_type t ON t.pk = d.fk_type "
                  "JOIN clin.encounter e ON e.pk = d.fk_encounter WHERE e.fk_patient = $1",
                  {std::to_string(patient)}),
              letter_type);
    // What was filed is the filled letter.
    qzTestGuiThread::cNotTheGuiThread check;  // the filed letter read back
    auto part = qzDocuments::cDocument::load_existing(std::stoll(*dbo("SELECT pk FROM blobs.doc_med"))).parts().front();
    auto file = part.export_to_file({.filename = _home / "filed.odt"});
    ASSERT_TRUE(file);
    auto body = qzShellAPI::run_process({"unzip", "-p", file->string(), "content.xml"}, {.capture_stdout = true});
    EXPECT_THAT(body.out, HasSubstr("Dear Erika Mustermann, born 1970-05-17."));
}

}  // namespace
