/*
 * Provides the input fields for a document's type and comment, the dialog that edits and reviews a
 * document or one of its parts, the panel that maintains the document types, and the list of a
 * document's descriptions. They share one pattern: the GUI thread reads the widgets into copies, a
 * worker reads or writes the database, and a callback brings the result back to the widgets. The
 * review dialog locks its buttons while it stores and closes only on success. The type panel sends
 * each change through write(), which reads the list again afterwards, whether the change succeeded
 * or not.
 */
#include "qzDocumentWidgets.hpp"

#include "qzClinicalRecord.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzDocumentsLookups.hpp"
#include "qzForms.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPersonPatient.hpp"
#include "qzTools.hpp"
#include "qzWindowEvents.hpp"

#include <wx/app.h>
#include <wx/utils.h>


namespace qzDocumentWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");

using qzDocuments::cDocument;
using qzDocuments::cDocumentPart;
using qzDocuments::cDocumentType;
using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;
using qzValue::cValue;

using qzGuiHelpers::trimmed;

// Makes "nothing entered" a none instead of an empty string: "   " gives none, " CT " gives "CT".
// The save code relies on this to clear optional fields.
std::optional<std::string> non_blank(const std::string& text)
{
    if (qzTools::is_blank(text)) return std::nullopt;
    return std::string(qzTools::trim(text));
}

std::int64_t my_staff_key()
{
    // A provider without a staff key is represented by 0, which keeps m_my_staff a plain number.
    return qzPerson::qzCurrentProvider().pk_staff().value_or(0);
}

}  // namespace

// ---- fields ------------------------------------------------------------------------

cDocumentTypeSelectionPhraseWheel::cDocumentTypeSelectionPhraseWheel(wxWindow* parent, wxWindowID id,
                                                                     const wxString& value, const wxPoint& pos,
                                                                     const wxSize& size, long style)
    : cPhraseWheel(parent, id, value, pos, size, style)
{
    auto mp = qzDocuments::document_type_match_provider();
    mp->setThresholds(2, 4, 6);
    set_matcher(mp);
    picklist_delay = 50;
    SetToolTip(to_wx(tr("Select the document type.")));
}

std::optional<cKeyOrName> cDocumentTypeSelectionPhraseWheel::type_choice()
{
    // A picked entry wins over the text: data 12 gives key 12 whatever is typed. Without data the
    // trimmed text counts as a name, and a blank field gives none, which the save refuses.
    if (!data().is_null()) return cKeyOrName(data().as_int());
    if (auto name = non_blank(text())) return cKeyOrName(*name);
    return std::nullopt;
}

cDocumentCommentPhraseWheel::cDocumentCommentPhraseWheel(wxWindow* parent, wxWindowID id, const wxString& value,
                                                         const wxPoint& pos, const wxSize& size, long style)
    : cPhraseWheel(parent, id, value, pos, size, style)
{
    auto mp = qzDocuments::document_comment_match_provider();
    mp->setThresholds(3, 5, 7);
    set_matcher(mp);
    picklist_delay = 50;
    SetToolTip(to_wx(tr("Enter a comment on the document.")));
}

void cDocumentCommentPhraseWheel::set_doc_type(std::optional<std::int64_t> pk_doc_type)
{
    // The type is a context value for the comment matcher. It is removed when there is no key, so
    // the wheel does not go on working with the type chosen before.
    if (pk_doc_type)
        set_context("pk_doc_type", cValue(*pk_doc_type));
    else
        unset_context("pk_doc_type");
}

// The same rule as type_choice(), written as a free function because this wheel's class is not
// defined here. A text that matches no listed episode goes on to store_review as a name.
std::optional<cKeyOrName> episode_choice(qzEMRStructWidgets::cEpisodeSelectionPhraseWheel& wheel)
{
    if (!wheel.data().is_null()) return cKeyOrName(wheel.data().as_int());
    if (auto name = non_blank(wheel.text())) return cKeyOrName(*name);
    return std::nullopt;
}

// ---- the review dialog ----------------------------------------------------------------

std::vector<cReviewRow> review_rows(const std::vector<qzDocuments::cReview>& reviews)
{
    auto row_of = [](const qzDocuments::cReview& r) {
        std::string when;
        // The value may hold something other than a date and time; the cell then stays empty
        // instead of failing.
        if (auto* dt = r.reviewed_when.get_if<qzDateTime::cDateTime>())
            when = qzDateTime::pydt_strftime(*dt, {.format = "%x %H:%M"});
        return qzListWidgets::cRow(std::vector<std::string>{r.reviewer, when, r.is_technically_abnormal ? "X" : "",
                                                            r.clinically_relevant ? "X" : "", r.comment});
    };
    // Two passes put the responsible reviewer's reviews on top while keeping the given order
    // within each group. From A (other), yours, B (responsible) come B with the blue mark, then A.
    // Your own review is in neither pass, as show_reviews puts it into the check boxes.
    std::vector<cReviewRow> out;
    for (const auto& r : reviews)
        if (r.is_review_by_responsible_reviewer && !r.is_your_review) out.push_back({row_of(r), true});
    for (const auto& r : reviews)
        if (!r.is_review_by_responsible_reviewer && !r.is_your_review) out.push_back({row_of(r), false});
    return out;
}

cReviewDocPartDlg::cReviewDocPartDlg(wxWindow* parent, wxWindowID id, cReviewSubject subject)
    : wxgReviewDocPartDlg(parent, id), m_subject(std::move(subject)), m_my_staff(my_staff_key())
{
    m_LCTRL_existing_reviews->set_columns(std::vector<std::string>{tr("who"), tr("when"), "+/-", "!", tr("comment")});
    // Selecting the whole text on entry lets typing replace the old type instead of adding to it.
    m_PhWheel_doc_type->add_callback_on_set_focus([this] { m_PhWheel_doc_type->SelectAll(); });
    m_PhWheel_doc_type->add_callback_on_lose_focus([this] {
        // Leaving the type field hands its key to the comment field. A type typed as free text has
        // no key, so the comment's context is cleared.
        const cValue& d = m_PhWheel_doc_type->data();
        m_PRW_doc_comment->set_doc_type(d.is_null() ? std::nullopt : std::optional<std::int64_t>(d.as_int()));
    });
    // Fills the fields from the data at hand before the reviews are requested, so the dialog is
    // usable while they are still being read.
    fill();
    if (m_subject.part) {
        // The worker gets its own copy of the part, and the copy is mutable because get_reviews()
        // is called on it.
        m_reviews.submit([part = *m_subject.part]() mutable { return part.get_reviews(); },
                         [this](std::vector<qzDocuments::cReview> reviews) { show_reviews(reviews); },
                         [this](std::exception_ptr e) {
                             _log.error("cannot read the reviews: {}", qzLog2::describe_exception(e));
                             // Also set on failure: the flag says that no read is outstanding, not
                             // that the list has been filled.
                             m_reviews_loaded = true;
                         });
    } else {
        // Without a part no reviews are read, so there is nothing to wait for.
        m_reviews_loaded = true;
    }
}

void cReviewDocPartDlg::fill()
{
    const cDocument& doc = m_subject.document;
    // Points into m_subject, not to a copy; null stands for a document without a part.
    const auto* part = m_subject.part ? &*m_subject.part : nullptr;
    m_PhWheel_episode->SetText(doc.episode(), {.data = cValue(doc.pk_episode())});
    m_PhWheel_doc_type->SetText(doc.l10n_type(), {.data = cValue(doc.pk_type())});
    // Decides whose comment the field shows. The save handler repeats this condition, and the two
    // must stay alike, or a part's comment would be written to the document or the other way
    // round.
    if (m_subject.whole_document || !part) {
        m_PRW_doc_comment->SetText(doc.comment().value_or(""), {.suppress_smarts = true});
        m_PRW_doc_comment->set_doc_type(doc.pk_type());
    } else {
        m_PRW_doc_comment->SetText(part->obj_comment().value_or(""), {.suppress_smarts = true});
    }
    m_PhWheel_doc_date->SetData(cValue(part ? part->date_generated() : doc.clin_when()));
    m_TCTRL_reference->ChangeValue(to_wx(doc.ext_ref().value_or("")));
    // File name and position belong to a single part, so they are locked when the document as a
    // whole is edited.
    if (m_subject.whole_document || !part) {
        m_TCTRL_filename->Disable();
        m_SPINCTRL_seq_idx->Disable();
    } else {
        m_TCTRL_filename->ChangeValue(to_wx(part->filename().value_or("")));
        // wxSpinCtrl works with int, hence the narrowing of the 64-bit index.
        m_SPINCTRL_seq_idx->SetValue(static_cast<int>(part->seq_idx()));
    }
    // Needs a part with an intended reviewer whose key equals the current staff key.
    const bool primary = part && part->pk_intended_reviewer() && *part->pk_intended_reviewer() == m_my_staff;
    m_TCTRL_responsible->ChangeValue(
        to_wx(primary ? tr("(you are the primary reviewer)") : tr("(someone else is the primary reviewer)")));
    m_ChBOX_sign_all_pages->SetValue(m_subject.whole_document);
    if (!part) {
        // Nothing to sign on a document without parts.
        m_ChBOX_review->Disable();
    }
}

void cReviewDocPartDlg::show_reviews(const std::vector<qzDocuments::cReview>& reviews)
{
    // Filtered and sorted rows, so an index here is not an index into reviews.
    auto rows = review_rows(reviews);
    std::vector<qzListWidgets::cRow> cells;
    for (const auto& r : rows) cells.push_back(r.cells);
    m_LCTRL_existing_reviews->set_string_items(cells);
    // The list was filled in the order of rows, so the same index finds the line to colour.
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].blue) m_LCTRL_existing_reviews->SetItemTextColour(static_cast<long>(i), *wxBLUE);
    // Sizing by content makes sense only when there is content. The two mark columns hold at most
    // an "X" and are therefore sized to include their headers.
    if (!rows.empty())
        m_LCTRL_existing_reviews->set_column_widths(std::vector<int>{
            wxLIST_AUTOSIZE, wxLIST_AUTOSIZE, wxLIST_AUTOSIZE_USEHEADER, wxLIST_AUTOSIZE_USEHEADER, wxLIST_AUTOSIZE});
    // Presets the two judgement boxes from your own earlier review, which the list leaves out.
    // This changes their values only; whether they can be used depends on the review box.
    if (m_subject.part && m_subject.part->reviewed_by_you())
        for (const auto& r : reviews)
            if (r.is_your_review) {
                m_ChBOX_abnormal->SetValue(r.is_technically_abnormal);
                m_ChBOX_relevant->SetValue(r.clinically_relevant);
            }
    m_reviews_loaded = true;
}

void cReviewDocPartDlg::_on_review_box_checked(wxCommandEvent&)
{
    // The three boxes describe a review and mean something only when one is given. Switching them
    // off keeps their values, and the save ignores them while the review box is unticked.
    const bool on = m_ChBOX_review->GetValue();
    m_ChBOX_abnormal->Enable(on);
    m_ChBOX_relevant->Enable(on);
    m_ChBOX_responsible->Enable(on);
}

void cReviewDocPartDlg::_on_save_button_pressed(wxCommandEvent&)
{
    const std::string title = tr("editing document properties");
    // Episode, type and date are checked in turn, and the first one missing ends the save with the
    // dialog open and nothing stored.
    auto episode = episode_choice(*m_PhWheel_episode);
    if (!episode) {
        qzGuiHelpers::qz_show_error(subst(tr("Cannot create episode\n [%s]"), {trimmed(m_PhWheel_episode->GetValue())}),
                                    title);
        return;
    }
    auto type = m_PhWheel_doc_type->type_choice();
    if (!type) {
        qzDispatcher::send_statustext(
            subst(tr("Cannot change document type to [%s]."), {trimmed(m_PhWheel_doc_type->GetValue())}), true);
        return;
    }
    // Comes back empty when the entry cannot be read as a date.
    auto when = m_PhWheel_doc_date->GetFuzzyTimestamp();
    if (!when) {
        // No date is no date of the document: it keeps the one it has.
        qzDispatcher::send_statustext(
            subst(tr("Cannot read the date [%s]."), {trimmed(m_PhWheel_doc_date->GetValue())}), true);
        return;
    }

    // Works on copies, so m_subject stays as loaded if storing fails and the user can correct the
    // input and save again. The encounter is the one active for the current patient at the moment
    // of saving.
    qzDocuments::cReviewEdit edit{.document = m_subject.document,
                                  .part = std::nullopt,
                                  .type = *type,
                                  .episode = *episode,
                                  .encounter = qzPerson::qzCurrentPatient().patient()->get_emr()->active_encounter().pk(),
                                  .review = std::nullopt,
                                  .take_responsibility = false,
                                  .my_staff = m_my_staff};
    const std::string comment = trimmed(m_PRW_doc_comment->GetValue());
    edit.document.set_clin_when(when->get_pydt());
    // A blank reference is stored as none, not as an empty string.
    edit.document.set_ext_ref(non_blank(from_wx(m_TCTRL_reference->GetValue())));
    // The counterpart of the choice made in fill(): the comment goes back to where it came from.
    // Only in the second branch is a part handed to the store.
    if (m_subject.whole_document || !m_subject.part) {
        edit.document.set_comment(comment.empty() ? std::nullopt : std::optional<std::string>(comment));
    } else {
        auto part = *m_subject.part;
        part.set_filename(non_blank(from_wx(m_TCTRL_filename->GetValue())));
        // A part always has a place; 0 keeps the one it has.
        if (m_SPINCTRL_seq_idx->GetValue() > 0) part.set_seq_idx(std::int64_t(m_SPINCTRL_seq_idx->GetValue()));
        part.set_obj_comment(comment.empty() ? std::nullopt : std::optional<std::string>(comment));
        edit.part = std::move(part);
    }
    // The box is disabled for a document without parts, so its state counts only while it is
    // enabled. Otherwise edit.review stays none and no responsibility is taken.
    if (m_ChBOX_review->IsEnabled() && m_ChBOX_review->GetValue()) {
        edit.review = qzDocuments::cReviewFlags{.technically_abnormal = m_ChBOX_abnormal->GetValue(),
                                                .clinically_relevant = m_ChBOX_relevant->GetValue()};
        edit.take_responsibility = m_ChBOX_responsible->GetValue();
    }
    // Both buttons stay locked until stored() runs, so the same edit cannot be sent twice from
    // here, nor the dialog cancelled by its button during the write.
    m_BTN_save->Disable();
    m_BTN_cancel->Disable();
    // The lambda is mutable because the captured edit is moved out of it into store_review; the
    // job can run only once with full data.
    m_store.submit([edit = std::move(edit)]() mutable { return qzDocuments::store_review(std::move(edit)); },
                   [this](qzResult::cResult<qzDocuments::cReviewStored> result) { stored(std::move(result)); },
                   [this](std::exception_ptr e) {
                       // An exception is wrapped as a failed result, so both outcomes pass through
                       // stored() and the buttons are unlocked in either case.
                       stored(qzResult::cResult<qzDocuments::cReviewStored>::failure(qzLog2::describe_exception(e)));
                   });
}

void cReviewDocPartDlg::stored(qzResult::cResult<qzDocuments::cReviewStored> result)
{
    // Unlocks first, because the failure branch returns to an open dialog that must be usable
    // again, with all input kept.
    m_BTN_save->Enable();
    m_BTN_cancel->Enable();
    if (!result.ok()) {
        _log.error("cannot store the document's properties: {}", result.message());
        qzGuiHelpers::qz_show_error(result.message(), tr("editing document properties"));
        return;
    }
    // Kept before the dialog ends, so the result is in place when ShowModal returns to the caller.
    m_stored = std::move(result).value();
    qzGuiHelpers::end_dialog(this, wxID_OK);
}

// True comes from the wxID_OK that stored() sets after a successful write; a failed write leaves
// the dialog open instead of returning.
bool review_document(wxWindow* parent, cReviewSubject subject)
{
    cReviewDocPartDlg dlg(parent, wxID_ANY, std::move(subject));
    return dlg.ShowModal() == wxID_OK;
}

// ---- document types ------------------------------------------------------------------

cEditDocumentTypesPnl::cEditDocumentTypesPnl(wxWindow* parent, wxWindowID id) : wxgEditDocumentTypesPnl(parent, id)
{
    m_LCTRL_doc_type->SetSingleStyle(wxLC_SINGLE_SEL);
    m_LCTRL_doc_type->set_columns(
        std::vector<std::string>{tr("Type"), tr("Translation"), tr("User defined"), tr("In use")});
    // Reads the list again when rows of the type table change, whoever changed them. The
    // subscription is tied to this panel.
    qzWindowEvents::subscribe<qzDispatcher::cRowsChanged>(*this, [this](const qzDispatcher::cRowsChanged& e) {
        if (e.of({"blobs.doc_type"})) repopulate();
    });
    repopulate();
}

// Reads on a worker and hands the result to show(). When the read fails, the list stays as it was
// and the user gets a status message.
void cEditDocumentTypesPnl::repopulate()
{
    m_read.submit([] { return qzDocuments::get_document_types(); },
                  [this](std::vector<cDocumentType> types) { show(types); },
                  [](std::exception_ptr e) {
                      _log.error("cannot read the document types: {}", qzLog2::describe_exception(e));
                      qzDispatcher::send_statustext(tr("Cannot read the document types."), true);
                  });
}

void cEditDocumentTypesPnl::show(const std::vector<cDocumentType>& types)
{
    std::vector<qzListWidgets::cRow> rows;
    for (const auto& t : types)
        rows.emplace_back(std::vector<std::string>{t.type(), t.l10n_type(), t.is_user_defined() ? " X " : "",
                                                   t.is_in_use() ? " X " : ""});
    // Texts and data are set from the same vector in the same order; selected() depends on this to
    // return the type of the marked line.
    m_LCTRL_doc_type->set_string_items(rows);
    m_LCTRL_doc_type->set_data(types);
    if (!rows.empty())
        m_LCTRL_doc_type->set_column_widths(std::vector<int>{wxLIST_AUTOSIZE, wxLIST_AUTOSIZE,
                                                             wxLIST_AUTOSIZE_USEHEADER, wxLIST_AUTOSIZE_USEHEADER});
    // ChangeValue sends no text event, so clearing the field does not run _on_type_modified and
    // Add stays off.
    m_TCTRL_type->ChangeValue(wxString());
    m_TCTRL_l10n_type->ChangeValue(wxString());
    // The new list starts without a chosen type, so no action has an object yet.
    disable_actions();
    m_LCTRL_doc_type->SetFocus();
}

// Null when no line is selected. The pointer leads into the list's own data and must not be kept
// across a refill, which is why the handlers copy the type before they start a job.
const cDocumentType* cEditDocumentTypesPnl::selected() const
{
    return m_LCTRL_doc_type->get_selected_item_data<cDocumentType>();
}

void cEditDocumentTypesPnl::disable_actions()
{
    for (auto* b : {m_BTN_set_translation, m_BTN_add, m_BTN_delete, m_BTN_reassign}) b->Disable();
}

void cEditDocumentTypesPnl::_on_list_item_selected(wxListEvent&)
{
    const auto* t = selected();
    if (!t) return;
    // Again ChangeValue, since a text event would enable Add and switch off the very buttons that
    // are enabled below.
    m_TCTRL_type->ChangeValue(to_wx(t->type()));
    m_TCTRL_l10n_type->ChangeValue(to_wx(t->l10n_type()));
    m_BTN_set_translation->Enable();
    m_BTN_reassign->Enable();
    // A type that documents use cannot be deleted; reassigning its documents is the way to free
    // it.
    m_BTN_delete->Enable(!t->is_in_use());
    m_BTN_add->Disable();
}

void cEditDocumentTypesPnl::_on_type_modified(wxCommandEvent&)
{
    // An edited type name describes a new type, so only Add remains possible. The other three act
    // on the selected type, which the field no longer shows.
    m_BTN_add->Enable();
    m_BTN_set_translation->Disable();
    m_BTN_delete->Disable();
    m_BTN_reassign->Disable();
}

// The common path of all changes to the types. The work runs on a worker and reports a refusal by
// throwing; list and buttons are locked meanwhile so that no second change starts from outdated
// rows.
void cEditDocumentTypesPnl::write(std::function<void()> work)
{
    disable_actions();
    m_LCTRL_doc_type->Disable();
    m_write.submit(std::move(work),
                   [this] {
                       // Enabled before the refill, because show() gives the list the focus and a
                       // disabled control cannot take it.
                       m_LCTRL_doc_type->Enable();
                       repopulate();
                   },
                   [this](std::exception_ptr e) {
                       m_LCTRL_doc_type->Enable();
                       _log.error("cannot change the document types: {}", qzLog2::describe_exception(e));
                       qzGuiHelpers::qz_show_error(
                           subst(tr("Cannot change the document types:\n\n%s"), {qzLog2::describe_exception(e)}),
                           tr("Edit Document Types"));
                       // Read again after a failure as well: the error may mean that the list no
                       // longer matches the database, and show() brings the fields and buttons
                       // back to their starting state.
                       repopulate();
                   });
}

void cEditDocumentTypesPnl::_on_set_translation_button_pressed(wxCommandEvent&)
{
    const auto* t = selected();
    if (!t) return;
    const std::string translation = trimmed(m_TCTRL_l10n_type->GetValue());
    // The job owns a copy of the type, as the list's data may be replaced while it runs.
    write([type = *t, translation]() mutable {
        // A refusal comes back as false; throwing turns it into the error box of write().
        if (!type.set_translation(translation)) throw std::runtime_error(tr("The translation was refused."));
    });
}

void cEditDocumentTypesPnl::_on_add_button_pressed(wxCommandEvent&)
{
    const std::string name = trimmed(m_TCTRL_type->GetValue());
    const std::string translation = trimmed(m_TCTRL_l10n_type->GetValue());
    // Without a name there is nothing to create, so the click has no effect.
    if (name.empty()) return;
    write([name, translation] {
        auto type = qzDocuments::create_document_type(name);
        // Skips the second write when it would change nothing. If the new type already shows
        // "Letter", an entered "Letter" or an empty translation writes nothing, while "Brief" is
        // stored.
        if (!translation.empty() && translation != type.l10n_type()) type.set_translation(translation);
    });
}

void cEditDocumentTypesPnl::_on_delete_button_pressed(wxCommandEvent&)
{
    const auto* t = selected();
    if (!t) return;
    // Checked again although the Delete button is off for types in use, so the rule does not rest
    // on the button's state alone.
    if (t->is_in_use()) {
        qzGuiHelpers::qz_show_info(
            subst(tr("Cannot delete document type\n [%s]\nbecause it is currently in use."), {t->l10n_type()}),
            tr("deleting document type"));
        return;
    }
    write([type = *t] {
        // The list may be older than the database: documents can have started to use the type
        // since it was read. The false answer then reaches the user as an error.
        if (!qzDocuments::delete_document_type(type)) throw std::runtime_error(tr("The document type is in use."));
    });
}

void cEditDocumentTypesPnl::_on_reassign_button_pressed(wxCommandEvent&)
{
    const auto* t = selected();
    if (!t) return;
    // A copy is needed here, not only for the job: events go on while the choice dialog is open,
    // and a refill of the list would leave t dangling.
    const cDocumentType original = *t;
    std::vector<cDocumentType> all;
    // A list without data counts as empty instead of raising an error. The choice dialog is then
    // built from these copies alone.
    for (const auto& entry : m_LCTRL_doc_type->get_item_data().value_or(qzListWidgets::cItems{}))
        all.push_back(entry.as<cDocumentType>());
    // Same order as all, so the chosen line leads back to the right type. The type being replaced
    // is among the lines too.
    std::vector<qzListWidgets::cRow> rows;
    for (const auto& type : all)
        rows.emplace_back(std::vector<std::string>{type.is_user_defined() ? "X" : "", type.type(), type.l10n_type()});
    auto chosen = qzListWidgets::get_choices_from_list<cDocumentType>(
        {.parent = this,
         .msg = subst(tr("From the list below select the document type you want\nall documents currently "
                         "classified as:\n\n \"%s\"\n\nto be changed to.\n\nBe aware that this change will be "
                         "applied to ALL such documents. If there\nare many documents to change it can take quite a "
                         "while.\n\nMake sure this is what you want to happen !\n"),
                      {original.l10n_type()}),
         .caption = tr("Reassigning document type"),
         .choices = rows,
         .columns = std::vector<std::string>{tr("User defined"), tr("Type"), tr("Translation")},
         .data = all,
         .single_selection = true});
    // Cancel and an empty selection both end here, before any document is touched.
    if (!chosen || chosen->empty()) return;
    write([original, target = chosen->front()] { qzDocuments::reclassify_documents_by_type(original, target); });
}

cEditDocumentTypesDlg::cEditDocumentTypesDlg(wxWindow* parent, wxWindowID id) : wxgEditDocumentTypesDlg(parent, id) {}

void manage_document_types(wxWindow* parent)
{
    // A dialog without a given parent is attached to the application's top window, so that it
    // stays in front of it.
    if (parent == nullptr) parent = wxTheApp->GetTopWindow();
    cEditDocumentTypesDlg dlg(parent);
    dlg.ShowModal();
}

// ---- descriptions ---------------------------------------------------------------------

std::string description_label(const std::string& description)
{
    // One pass: a description is outside text, and a long run of line ends
    // must not cost a recursion per character.
    std::string flat;
    // The result is at most as long as the input, because each run shrinks to one character, so a
    // single allocation is enough.
    flat.reserve(description.size());
    bool in_run = false;
    for (const char c : description) {
        // Line ends and tabs form a run, blanks do not: "a\r\n\tb" becomes "a b", while a blank
        // followed by a line end gives two blanks.
        const bool breaks = c == '\r' || c == '\n' || c == '\t';
        if (breaks && in_run) continue;
        flat += breaks ? ' ' : c;
        in_run = breaks;
    }
    // The ellipsis is added in every case, whether or not the text was cut, and marks the label as
    // a mere preview of the description.
    return qzForms::cut_text(flat, 30) + "\u2026";
}

namespace {

// Asks for a description's text; none when not saved.
std::optional<std::string> description_text(wxWindow* parent, const std::string& title, const std::string& msg,
                                            const std::optional<std::string>& text)
{
    qzGuiHelpers::cMultilineTextEntryDlg dlg(parent, {.title = title, .msg = msg, .text = text});
    // This dialog confirms with wxID_SAVE, not wxID_OK. A saved empty text is returned as an empty
    // string and so differs from none.
    if (dlg.ShowModal() != wxID_SAVE) return std::nullopt;
    return dlg.value();
}

}  // namespace

// Runs the list dialog on local objects that its callbacks refer to. This holds because ShowModal
// does not return before the dialog has ended, so dlg, writing and store outlive every callback.
bool manage_document_descriptions(wxWindow* parent, const cDocument& document)
{
    qzListWidgets::cGenericListSelectorDlg dlg(parent, {.caption = tr("Managing document descriptions"),
                                                        .msg = tr("Select the description you are interested in.\n"),
                                                        .single_selection = true});
    dlg.set_columns(std::vector<std::string>{tr("Description")});
    dlg.set_refresh_query([doc = document]() mutable {
        qzListWidgets::cListItems items;
        qzListWidgets::cItems data;
        // Label and full record are added in the same step, so each line keeps the key and the
        // uncut text that editing and deleting need.
        for (auto& d : doc.get_descriptions(std::nullopt)) {
            items.rows.emplace_back(description_label(d.text));
            data.emplace_back(d);
        }
        items.data = std::move(data);
        return items;
    });
    // The writes are short single statements; the dialog reads the list
    // again when each has been stored.
    qzTasks::cLatest writing;
    // Shared by adding and editing. The refresh waits for the write's answer, because an earlier
    // read could still return the old text.
    auto store = [&dlg, &writing](std::function<void()> work) {
        writing.submit(std::move(work), [&dlg] { dlg.refresh(); },
                       [](std::exception_ptr e) {
                           _log.error("cannot store the description: {}", qzLog2::describe_exception(e));
                           qzDispatcher::send_statustext(tr("Cannot store the document description."), true);
                       });
    };
    dlg.set_new_callback([&dlg, &store, document] {
        auto text = description_text(&dlg, tr("Adding document description"),
                                     tr("Below you can add a document description.\n"), std::nullopt);
        if (text) store([doc = document, t = *text]() mutable { doc.add_description(t); });
        // The write has only been submitted at this point, so there is no change to report yet;
        // store() refreshes the list later.
        return false;
    });
    dlg.set_edit_callback([&dlg, &store, document](const qzListWidgets::cItemData* data) {
        // Null means that no line was selected.
        if (data == nullptr) return false;
        const auto& d = data->as<qzDocuments::cDescription>();
        auto text = description_text(&dlg, tr("Editing document description"),
                                     tr("Below you can edit the document description.\n"), d.text);
        // Key and text are copied into the job, as d refers to the list's item data, which a
        // refresh may replace.
        if (text) store([doc = document, pk = d.pk, t = *text]() mutable { doc.update_description(pk, t); });
        return false;
    });
    // Has two stages: the question is asked here, where a dialog can be shown, and the returned
    // job only deletes. None in place of a job means that the deletion was not wanted.
    dlg.set_delete_task([document](const qzListWidgets::cItemData& data) -> std::optional<qzListWidgets::cDeleteJob> {
        const auto& d = data.as<qzDocuments::cDescription>();
        auto yes = qzGuiHelpers::qz_show_question(tr("Are you sure you want to delete this\ndescription from the "
                                                     "document ?\n"),
                                                  tr("Deleting document description"));
        // A question closed without an answer counts as a no.
        if (!yes.value_or(false)) return std::nullopt;
        return [doc = document, pk = d.pk]() mutable {
            doc.delete_description(pk);
            return qzListWidgets::cDeleteAnswer{.deleted = true};
        };
    });
    dlg.set_can_return_empty(true);
    dlg.ShowModal();
    // Returned in every case, also when nothing was changed, so the value tells a caller nothing
    // about edits.
    return true;
}

}  // namespace qzDocumentWidgets
