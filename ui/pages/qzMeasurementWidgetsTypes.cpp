// Test types, meta test types, laboratories and the LOINC update.

#include "qzMeasurementWidgets.hpp"

#include "wxgMeasurementTypeEAPnl.hpp"

#include "qzAuthWidgets.hpp"
#include "qzCfg.hpp"
#include "qzDataPack.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLOINC.hpp"
#include "qzListWidgets.hpp"
#include "qzLog2.hpp"
#include "qzPathLabStores.hpp"
#include "qzSurgery.hpp"
#include "qzTools.hpp"

#include <wx/app.h>
#include <wx/utils.h>

namespace qzMeasurementWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");

using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;
using qzPathLab::cMeasurementType;
using qzPathLab::cTestOrg;
using qzValue::cValue;

// Looked up per workplace in update_loinc_reference_data. A stored value takes the place of the
// default below.
constexpr const char* k_loinc_pack_option = "external.urls.loinc_data_pack";
constexpr const char* k_default_loinc_pack = "https://www.quorel.example/data/loinc.zip";

using qzGuiHelpers::trimmed;
// Turns a field's text into an optional: blank input, including mere whitespace, becomes "no
// value" rather than an empty string.
std::optional<std::string> non_empty(const wxString& text)
{
    auto t = trimmed(text);
    if (t.empty()) return std::nullopt;
    return t;
}

// Gives the dialogs a parent even when the caller has none, namely the application's top window.
wxWindow* top_window(wxWindow* parent) { return parent != nullptr ? parent : wxTheApp->GetTopWindow(); }

}  // namespace

// ---------------------------------------------------------------------------
// the test type editor

class cMeasurementTypeEAPnl
    : public wxGladeWidgets::wxgMeasurementTypeEAPnl<qzPhraseWheel::cPhraseWheel, cUnitPhraseWheel,
                                                     cMeasurementOrgPhraseWheel>,
      public qzEditArea::cGenericEditAreaMixin,
      public qzEditAreaTasks::cTaskEditAreaOf<qzResult::cResult<cMeasurementType>> {
public:
    // Name and LOINC code steer the unit field: leaving either one updates the contexts of the
    // unit phrase wheel, and leaving the code also refreshes its description. The matchers and
    // callbacks are in place before init_edit_area is given the type. The callbacks hold a bare
    // this and are valid only as long as the panel.
    cMeasurementTypeEAPnl(wxWindow* parent, std::optional<cMeasurementType> type) : wxgMeasurementTypeEAPnl(parent)
    {
        m_PRW_name->set_matcher(qzPathLab::make_test_type_name_match_provider());
        m_PRW_abbrev->set_matcher(qzPathLab::make_test_type_abbrev_match_provider());
        m_PRW_loinc->set_matcher(qzPathLab::make_loinc_match_provider());
        m_PRW_name->add_callback_on_lose_focus([this] { name_left(); });
        m_PRW_loinc->add_callback_on_lose_focus([this] { loinc_left(); });
        init_edit_area(type);
    }

    // The type with its laboratory stored on a worker, in one unit; a
    // refusal is said and the form kept.
    std::optional<cJob> save_job() override
    {
        // Invalid input gives no job, and the fields at fault have been marked by _valid_for_save.
        if (!valid_for_save()) return std::nullopt;
        // Everything is read from the widgets here, as the job runs on a worker and must not touch
        // them. loinc holds a code picked from the list, while loinc_emptied says that the field
        // is blank. The two together tell a removed code from typed text that matched nothing,
        // where loinc is unset but loinc_emptied is false.
        qzPathLabStores::cMeasurementTypeInput in{
            .lab_name = non_empty(m_PRW_test_org->GetValue()),
            .lab_comment = non_empty(m_TCTRL_comment_org->GetValue()),
            .abbrev = trimmed(m_PRW_abbrev->GetValue()),
            .name = trimmed(m_PRW_name->GetValue()),
            .unit = m_PRW_conversion_unit->unit(),
            .loinc = picked_loinc(),
            .loinc_emptied = qzTools::is_blank(from_wx(m_PRW_loinc->GetValue())),
            .comment = non_empty(m_TCTRL_comment_type->GetValue())};
        // The laboratory's key is passed only if one was picked from the list. Otherwise the input
        // carries just the typed name.
        if (auto picked = m_PRW_test_org->GetData(); !picked.is_null()) in.lab = picked.as_int();
        if (mode() == qzEditArea::eMode::edit) {
            const auto* type = data_as<cMeasurementType>();
            if (type == nullptr) return std::nullopt;
            // A copy of the type as it was loaded, which marks the input as a change of an
            // existing type. In the other modes existing stays unset.
            in.existing = *type;
        }
        // The input is moved into the job, which then depends on neither the panel nor its fields.
        return cJob([in = std::move(in)] { return qzPathLabStores::store_measurement_type(in); });
    }

    bool saved(qzResult::cResult<cMeasurementType> answer) override
    {
        // Remembered first, because the mode is switched further down. It also chooses the
        // message: a refusal while editing is introduced as a change made elsewhere, one for a new
        // type is shown as it came.
        const bool was_new = mode() != qzEditArea::eMode::edit;
        if (!answer.ok()) {
            qzGuiHelpers::qz_show_error(
                was_new ? answer.message()
                        : tr("The measurement type was changed elsewhere meanwhile and was not saved.") + "\n\n" +
                              answer.message(),
                tr("Saving measurement type"));
            return false;
        }
        // The panel takes over the stored type and then turns to edit mode. Another save from the
        // same form therefore changes this type instead of adding a second one. The data is set
        // first, so that edit mode finds it.
        set_data(std::any(std::move(answer.value())));
        if (was_new) set_mode(qzEditArea::eMode::edit);
        return true;
    }

    // For a job that ended with an exception; a refusal by the store arrives in saved() as an
    // answer that is not ok.
    void save_failed(std::exception_ptr error) override
    {
        qzEditAreaTasks::show_store_error(error, tr("Saving measurement type"));
    }

protected:
    // Name, abbreviation and unit are required. The laboratory is not checked here.
    bool _valid_for_save() override
    {
        bool valid = true;
        // The fields have different phrase wheel types, so they are cast to their common text
        // control base to go through one loop. It does not stop at the first blank field, so that
        // all missing ones are marked at once.
        for (wxTextCtrl* f : {static_cast<wxTextCtrl*>(m_PRW_name), static_cast<wxTextCtrl*>(m_PRW_abbrev),
                              static_cast<wxTextCtrl*>(m_PRW_conversion_unit)}) {
            const bool ok = !qzTools::is_blank(from_wx(f->GetValue()));
            display_tctrl_as_valid(f, ok);
            valid &= ok;
        }
        return valid;
    }

    bool _refresh_as_new() override
    {
        for (qzPhraseWheel::cPhraseWheel* f : {m_PRW_name, m_PRW_abbrev, m_PRW_loinc}) f->SetText("");
        m_PRW_conversion_unit->SetText("");
        m_TCTRL_comment_type->SetValue(wxString());
        m_PRW_test_org->SetText("");
        m_TCTRL_comment_org->SetValue(wxString());
        // Run by hand after clearing the fields, so that the unit's contexts and the LOINC
        // description left from earlier content are gone too.
        name_left();
        loinc_left();
        m_PRW_name->SetFocus();
        return true;
    }

    bool _refresh_from_existing() override
    {
        const auto* t = data_as<cMeasurementType>();
        if (t == nullptr) return false;
        // Text and data are set together. The data is what GetData returns later, as if the user
        // had picked the entry.
        m_PRW_name->SetText(t->name().value_or(""), {.data = cValue(t->name().value_or(""))});
        m_PRW_abbrev->SetText(t->abbrev(), {.data = cValue(t->abbrev())});
        m_PRW_conversion_unit->SetText(t->conversion_unit().value_or(""));
        // Without a code the data is null, which picked_loinc reads as "none picked".
        m_PRW_loinc->SetText(t->loinc().value_or(""),
                             {.data = t->loinc() ? cValue(*t->loinc()) : cValue()});
        // Has to follow the fields above, as both methods read the name and the code back from
        // them.
        name_left();
        loinc_left();
        m_TCTRL_comment_type->SetValue(to_wx(t->comment_type().value_or("")));
        // The data is the laboratory's key, which save_job hands on when the user leaves the field
        // alone.
        m_PRW_test_org->SetText(t->internal_name_org(), {.data = cValue(t->pk_test_org())});
        m_TCTRL_comment_org->SetValue(to_wx(t->comment_org().value_or("")));
        m_PRW_name->SetFocus();
        return true;
    }

    // Starts another type for the same laboratory: the laboratory and its comment are carried
    // over, all else is blank. This suits entering several tests of one laboratory in a row.
    bool _refresh_as_new_from_existing() override
    {
        const auto* t = data_as<cMeasurementType>();
        // Copied out before the form is cleared. The laboratory can be put back only after
        // _refresh_as_new, which empties its field as well.
        const std::string lab = t ? t->internal_name_org() : std::string();
        const auto pk_lab = t ? cValue(t->pk_test_org()) : cValue();
        const auto comment = t ? t->comment_org().value_or("") : std::string();
        _refresh_as_new();
        m_PRW_test_org->SetText(lab, {.data = pk_lab});
        m_TCTRL_comment_org->SetValue(to_wx(comment));
        return true;
    }

private:
    // Offers the test name to the unit field as context. For a blank name the context is removed
    // rather than set to an empty string.
    void name_left()
    {
        const auto name = trimmed(m_PRW_name->GetValue());
        if (name.empty())
            m_PRW_conversion_unit->unset_context("test_name");
        else
            m_PRW_conversion_unit->set_context("test_name", cValue(name));
    }

    // Reads the picked entry and not the visible text, so a code typed without a match counts as
    // none. The result is trimmed and never an empty string.
    std::optional<std::string> picked_loinc()
    {
        auto code = m_PRW_loinc->GetData();
        if (code.is_null()) return std::nullopt;
        std::string text(qzTools::trim(code.to_text()));
        if (text.empty()) return std::nullopt;
        return text;
    }

    void loinc_left()
    {
        // Cleared first, so that the old description does not stay beside a new code for which
        // none is found.
        m_TCTRL_loinc_info->SetValue(wxString());
        const auto code = picked_loinc();
        if (!code) {
            m_PRW_conversion_unit->unset_context("loinc");
            return;
        }
        m_PRW_conversion_unit->set_context("loinc", cValue(*code));
        // The answer may be empty, or its first entry unset. In both cases the description stays
        // blank, and the code is used as context all the same.
        const auto info = qzLOINC::loinc2info(*code);
        if (!info.empty() && info.front()) m_TCTRL_loinc_info->SetValue(to_wx(*info.front()));
    }
};

// Shows the editor in a dialog of its own, for a new type when none is given. True means that the
// dialog was closed with OK.
bool edit_measurement_type(wxWindow* parent, std::optional<cMeasurementType> type)
{
    // Asked before the type is moved into the panel; afterwards the optional can no longer be
    // relied on for its content.
    const bool is_new = !type.has_value();
    auto* ea = new cMeasurementTypeEAPnl(parent, std::move(type));
    // Editing is limited to a single entry, whereas adding allows further types to be entered in
    // the same dialog.
    qzEditAreaTasks::cTaskEditAreaDlg2 dlg(parent, ea, {.single_entry = !is_new});
    dlg.SetTitle(to_wx(is_new ? tr("Adding measurement type") : tr("Editing measurement type")));
    dlg.Fit();
    return dlg.ShowModal() == wxID_OK;
}

void manage_measurement_types(wxWindow* parent)
{
    // Replaced before the callbacks below copy the pointer, so that the editors they open have the
    // same parent as the list.
    parent = top_window(parent);
    qzListWidgets::cChoicesOptions<cMeasurementType> o{
        .parent = parent,
        .msg = "\n" + tr("These are the measurement types currently defined in Quorel.") + "\n",
        .caption = tr("Showing measurement types."),
        .columns = std::vector<std::string>{tr("Abbrev"), tr("Name"), tr("LOINC"), tr("Base unit"), tr("Comment"),
                                            tr("Org"), tr("Comment"), "#"},
        .edit_callback = [parent](const cMeasurementType* t) { return t && edit_measurement_type(parent, *t); },
        .new_callback = [parent] { return edit_measurement_type(parent); },
        .delete_task =
            [](const cMeasurementType& t) -> std::optional<qzListWidgets::cDeleteJob> {
                // The job holds its own copy of the type and so does not depend on the list's data
                // while it runs. The check for use is part of the job and comes directly before
                // the deletion; a type in use is answered with a message and left alone.
                return [t] {
                    if (t.in_use())
                        return qzListWidgets::cDeleteAnswer{
                            .message = subst(tr("Cannot delete measurement type [%s (%s)] because it is in use."),
                                             {t.name().value_or(""), t.abbrev()})};
                    qzPathLab::delete_measurement_type(t.pk());
                    return qzListWidgets::cDeleteAnswer{.deleted = true};
                };
            },
        .single_selection = true,
        .ignore_OK_button = true,
        .refresh_query =
            [] {
                // rows and data are filled side by side, one entry each per type in the same
                // order. That order links a selected row to the type the callbacks receive, so
                // nothing may be skipped in just one of them.
                qzListWidgets::cListItems items;
                qzListWidgets::cItems data;
                for (auto& t : qzPathLab::get_measurement_types("name, abbrev")) {
                    items.rows.emplace_back(std::vector<std::string>{
                        t.abbrev(), t.name().value_or(""), t.loinc().value_or(""), t.conversion_unit().value_or(""),
                        t.comment_type().value_or(""), t.internal_name_org(), t.comment_org().value_or(""),
                        std::to_string(t.pk())});
                    // Moved only after the row's texts have been taken from it.
                    data.emplace_back(std::move(t));
                }
                items.data = std::move(data);
                return items;
            }};
    qzListWidgets::get_choices_from_list(std::move(o));
}

// A list for looking at only: no callbacks for adding, editing or deleting are set.
void manage_meta_test_types(wxWindow* parent)
{
    parent = top_window(parent);
    const std::string msg = "\n" + tr("These are the meta test types currently defined in Quorel.") + "\n\n" +
                            tr("Meta test types allow you to aggregate several actual test types used") + "\n" +
                            tr("by pathology labs into one logical type.") + "\n\n" +
                            tr("This is useful for grouping together results of tests which come under") + "\n" +
                            tr("different names but really are the same thing. This often happens when") + "\n" +
                            tr("you switch labs or the lab starts using another test method.");
    qzListWidgets::cChoicesOptions<qzListWidgets::cRow> o{
        .parent = parent,
        .msg = msg,
        .caption = tr("Showing meta test types."),
        .columns = std::vector<std::string>{tr("Abbrev"), tr("Name"), tr("LOINC"), tr("Comment"), "#"},
        .single_selection = true,
        .ignore_OK_button = true,
        .refresh_query =
            [] {
                // Only rows are filled. Without callbacks that work on an entry, the objects
                // behind the rows are not needed.
                qzListWidgets::cListItems items;
                for (const auto& m : qzPathLab::get_meta_test_types())
                    items.rows.emplace_back(std::vector<std::string>{m.abbrev(), m.name().value_or(""),
                                                                     m.loinc().value_or(""), m.comment().value_or(""),
                                                                     std::to_string(m.pk())});
                return items;
            }};
    qzListWidgets::get_choices_from_list(std::move(o));
}

// ---------------------------------------------------------------------------
// laboratories

class cMeasurementOrgEAPnl : public wxGladeWidgets::wxgMeasurementOrgEAPnl<cMeasurementOrgPhraseWheel>,
                             public qzEditArea::cGenericEditAreaMixin,
                             public qzEditAreaTasks::cTaskEditAreaOf<qzResult::cResult<cTestOrg>> {
public:
    // No leave callbacks as in the type editor: no field here depends on another.
    cMeasurementOrgEAPnl(wxWindow* parent, std::optional<cTestOrg> org) : wxgMeasurementOrgEAPnl(parent)
    {
        init_edit_area(org);
    }

    // The laboratory stored on a worker; a refusal is said and the form kept.
    std::optional<cJob> save_job() override
    {
        if (!valid_for_save()) return std::nullopt;
        // The name is required and goes in trimmed, while contact and comment become unset when
        // blank. As with the types, all widgets are read before the job starts.
        qzPathLabStores::cTestOrgInput in{.name = trimmed(m_PRW_name->GetValue()),
                                          .contact = non_empty(m_TCTRL_contact->GetValue()),
                                          .comment = non_empty(m_TCTRL_comment->GetValue())};
        // When editing, the laboratory as loaded goes along. For a new entry the name field may
        // hold a laboratory picked from the list, and its key is passed as picked; a name that was
        // merely typed leaves both unset.
        if (mode() == qzEditArea::eMode::edit) {
            const auto* org = data_as<cTestOrg>();
            if (org == nullptr) return std::nullopt;
            in.existing = *org;
        } else if (auto picked = m_PRW_name->GetData(); !picked.is_null()) {
            in.picked = picked.as_int();
        }
        return cJob([in = std::move(in)] { return qzPathLabStores::store_test_org(in); });
    }

    bool saved(qzResult::cResult<cTestOrg> answer) override
    {
        // Read before set_mode changes it, as it decides on both the message and the switch to
        // edit mode.
        const bool was_new = mode() != qzEditArea::eMode::edit;
        if (!answer.ok()) {
            qzGuiHelpers::qz_show_error(
                was_new ? answer.message()
                        : tr("The laboratory was changed elsewhere meanwhile and was not saved.") + "\n\n" +
                              answer.message(),
                tr("Saving diagnostic org"));
            return false;
        }
        // From here on the form stands for the stored laboratory, and the next save is a change to
        // it.
        set_data(std::any(std::move(answer.value())));
        if (was_new) set_mode(qzEditArea::eMode::edit);
        return true;
    }

    // The exception path of the job; false from saved() covers the refusals.
    void save_failed(std::exception_ptr error) override
    {
        qzEditAreaTasks::show_store_error(error, tr("Saving diagnostic org"));
    }

protected:
    // The name is the one required field, and it is marked either way, so that an earlier mark
    // disappears once the name is filled in.
    bool _valid_for_save() override
    {
        const bool ok = !qzTools::is_blank(from_wx(m_PRW_name->GetValue()));
        display_tctrl_as_valid(m_PRW_name, ok);
        return ok;
    }

    bool _refresh_as_new() override
    {
        m_PRW_name->SetText("");
        m_TCTRL_contact->SetValue(wxString());
        m_TCTRL_comment->SetValue(wxString());
        m_PRW_name->SetFocus();
        return true;
    }

    bool _refresh_from_existing() override
    {
        const auto* org = data_as<cTestOrg>();
        if (org == nullptr) return false;
        // The key is kept as the field's data. In edit mode save_job does not read it and relies
        // on the loaded laboratory instead.
        m_PRW_name->SetText(org->internal_name(), {.data = cValue(org->pk())});
        m_TCTRL_contact->SetValue(to_wx(org->contact().value_or("")));
        m_TCTRL_comment->SetValue(to_wx(org->comment().value_or("")));
        return true;
    }

    // Nothing is worth carrying over from one laboratory to the next, so the form simply starts
    // blank.
    bool _refresh_as_new_from_existing() override { return _refresh_as_new(); }
};

// Without a laboratory the dialog adds one, otherwise it edits a copy of the one given. The title
// depends on is_new, which is read before org is moved away.
bool edit_measurement_org(wxWindow* parent, std::optional<cTestOrg> org)
{
    const bool is_new = !org.has_value();
    auto* ea = new cMeasurementOrgEAPnl(parent, std::move(org));
    qzEditAreaTasks::cTaskEditAreaDlg2 dlg(parent, ea);
    dlg.SetTitle(to_wx(is_new ? tr("Adding new diagnostic org") : tr("Editing diagnostic org")));
    dlg.Fit();
    return dlg.ShowModal() == wxID_OK;
}

// Adding and editing are offered here but no deletion, as no delete task is set.
void manage_measurement_orgs(wxWindow* parent)
{
    parent = top_window(parent);
    qzListWidgets::cChoicesOptions<cTestOrg> o{
        .parent = parent,
        .msg = "\n" + tr("These are the diagnostic orgs (path labs etc) currently defined in Quorel.") + "\n",
        .caption = tr("Showing diagnostic orgs."),
        .columns = std::vector<std::string>{tr("Name"), tr("Contact"), tr("Comment"), "#"},
        .edit_callback = [parent](const cTestOrg* org) { return org && edit_measurement_org(parent, *org); },
        .new_callback = [parent] { return edit_measurement_org(parent); },
        .single_selection = true,
        .ignore_OK_button = true,
        .refresh_query =
            [] {
                // The same pairing of rows and data as in the list of types: the edit callback
                // gets the object at the row's position.
                qzListWidgets::cListItems items;
                qzListWidgets::cItems data;
                for (auto& org : qzPathLab::get_test_orgs("internal_name")) {
                    items.rows.emplace_back(std::vector<std::string>{org.internal_name(), org.contact().value_or(""),
                                                                     org.comment().value_or(""),
                                                                     std::to_string(org.pk())});
                    data.emplace_back(std::move(org));
                }
                items.data = std::move(data);
                return items;
            }};
    qzListWidgets::get_choices_from_list(std::move(o));
}

// ---------------------------------------------------------------------------
// LOINC

namespace {

// What the download task hands back: either split is set, or failure says why not. The receiver
// tests split and reads failure only when it is unset.
struct cLoincFiles {
    // The two files in the order split_LOINCDBTXT returns them. loinc_import is given first and
    // second in that same order.
    std::optional<std::pair<std::filesystem::path, std::filesystem::path>> split{};
    std::string failure{};
};

// Fetching, checking, unpacking and splitting: on a worker.
cLoincFiles fetch_loinc(const std::string& source)
{
    // Expected failures come back as text in the answer. Exceptions from the steps are not caught
    // here and end in the task's error handler.
    auto pack = qzDataPack::fetch_data_pack(source);
    if (!pack.ok()) return {.failure = pack.message()};
    // The pack has to hold the table under exactly this name at its top level; without this check
    // the split would be started on a file that is not there.
    const auto file = pack.value() / "LOINCDB.TXT";
    if (!std::filesystem::is_regular_file(file)) return {.failure = tr("The data pack holds no LOINCDB.TXT.")};
    return {.split = qzLOINC::split_LOINCDBTXT(file)};
}

// Busy cursors in wxWidgets nest, so each switch on needs one switch off. The test with wxIsBusy
// keeps a surplus switch off from ending more than was begun.
void loinc_busy(bool on)
{
    if (on)
        wxBeginBusyCursor();
    else if (wxIsBusy())
        wxEndBusyCursor();
}

}  // namespace

// Runs in two background tasks with a question between them: the first fetches and splits the
// data, then the owner's connection is asked for, then the second imports. The call returns at
// once, and done reports the end. It gets false if the import was never started, and true once it
// was, whether or not it succeeded.
bool update_loinc_reference_data(std::function<void(bool attempted)> done)
{
    wxBell();
    qzDispatcher::send_statustext(tr("Updating LOINC data can take quite a while..."), true);
    // Holds its own copy of done, since it is called long after this function has returned. Every
    // way out of the handlers below goes through it once, and an empty done is allowed.
    auto finish = [done](bool attempted) {
        if (done) done(attempted);
    };
    loinc_busy(true);
    // The workplace is fetched in the capture, thus on the calling thread, and the worker gets
    // just the value.
    qzTasks::submit(
        [workplace = qzSurgery::qzCurrentPractice().active_workplace()] {
            // the pack's place as stored now, read with the download
            std::string source = k_default_loinc_pack;
            // A setting that cannot be read does not stop the update: the failure is logged and
            // source keeps the default.
            try {
                qzCfg::cCfgSQL cfg;
                auto v = cfg.get2(k_loinc_pack_option, workplace, "workplace", {.default_value = cValue(source)});
                if (v && !v->is_null()) source = v->to_text();
            } catch (const std::exception& e) {
                _log.warning("cannot read [{}]: {}", k_loinc_pack_option, e.what());
            }
            return fetch_loinc(source);
        },
        [finish](cLoincFiles files) {
            // Switched off before any message or the password dialog appears, and on again for the
            // import.
            loinc_busy(false);
            if (!files.split) {
                qzGuiHelpers::qz_show_warning(tr("Error downloading the latest LOINC data.") + "\n\n" + files.failure,
                                              tr("Downloading LOINC"));
                finish(false);
                return;
            }
            // The owner's password is asked between the two halves, on the
            // GUI thread.
            auto conn = qzAuthWidgets::get_dbowner_connection({.procedure = tr("importing LOINC reference data")});
            // No connection means no import. The files have been fetched, but done hears false, as
            // nothing was tried on the database.
            if (!conn) {
                finish(false);
                return;
            }
            loinc_busy(true);
            // The files and the connection are captured by copy, because this handler ends long
            // before the import does.
            qzTasks::submit([files, conn] { qzLOINC::loinc_import(files.split->first, files.split->second, conn); },
                            [finish] {
                                loinc_busy(false);
                                qzDispatcher::send_statustext(tr("Successfully imported LOINC reference data."));
                                finish(true);
                            },
                            [finish](std::exception_ptr e) {
                                // A failed import still reports true, since it was attempted. The
                                // error itself goes to the log, and the user sees a short line in
                                // the status bar.
                                loinc_busy(false);
                                _log.error("LOINC import failed: {}", qzLog2::describe_exception(e));
                                wxBell();
                                qzDispatcher::send_statustext(tr("Importing LOINC reference data failed."), true);
                                finish(true);
                            });
        },
        [finish](std::exception_ptr e) {
            // Reached when the first task throws, before any connection is asked for. It ends like
            // a failure text from fetch_loinc, with the same warning and false.
            loinc_busy(false);
            qzGuiHelpers::qz_show_warning(tr("Error downloading the latest LOINC data.") + "\n\n" +
                                              qzLog2::describe_exception(e),
                                          tr("Downloading LOINC"));
            finish(false);
        });
    // Says merely that the update was started; the outcome is known through done.
    return true;
}

}  // namespace qzMeasurementWidgets
