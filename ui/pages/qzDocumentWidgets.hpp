#pragma once
// What the document views share: the type-ahead fields for a document type
// and a document comment, the dialog in which a user edits a document's or
// part's properties and signs it, the editor of the document types and the
// manager of a document's descriptions.
//
// The tree (qzDocumentWidgetsTree), the attach page (qzDocumentWidgetsScan)
// and the form-template editor (qzFormWidgets) build on it.
//
// GUI thread only. Reads and writes run on task workers: the dialogs lock
// their buttons while a write is on its way and show its outcome when it
// arrives; a failed store keeps the dialog open with what the user typed.

#include "wxgEditDocumentTypesPnl.hpp"
#include "wxgReviewDocPartDlg.hpp"

#include "qzDateTimeInput.hpp"
#include "qzDocuments.hpp"
#include "qzEMRStructWidgets.hpp"
#include "qzListWidgets.hpp"
#include "qzPersonStaff.hpp"
#include "qzPhraseWheel.hpp"
#include "qzTasks.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qzDocumentWidgets {

// A key chosen from a list, or a text typed to be found or made.
using cKeyOrName = std::variant<std::int64_t, std::string>;

// A document type: the translated names matching the typed text, the
// practice's own types first; data: the type key. Free text is a new type.
class cDocumentTypeSelectionPhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cDocumentTypeSelectionPhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY,
                                               const wxString& value = {}, const wxPoint& pos = wxDefaultPosition,
                                               const wxSize& size = wxDefaultSize, long style = 0);
    // The bound key, else the stripped text as the untranslated name of a
    // type to find or create; none for a blank field. Nothing is stored here:
    // the save that takes it does.
    std::optional<cKeyOrName> type_choice();
};

// Comments of earlier documents: those of the context type first (while
// set_doc_type() names one), then all others, each comment once, 25 at most.
class cDocumentCommentPhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cDocumentCommentPhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& value = {},
                                         const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                                         long style = 0);
    // None removes the context.
    void set_doc_type(std::optional<std::int64_t> pk_doc_type);
};

// The bound episode key, else the stripped text of a new episode; none for
// a blank field.
std::optional<cKeyOrName> episode_choice(qzEMRStructWidgets::cEpisodeSelectionPhraseWheel& wheel);

// What the review dialog edits: a part of its document, or the whole
// document (then the dialog works on its first part, when it has one).
struct cReviewSubject {
    qzDocuments::cDocument document;
    std::optional<qzDocuments::cDocumentPart> part{};  // the part, or the document's first
    bool whole_document = false;
};

// The rows the review list shows of the part's reviews: the responsible
// reviewer's first (when it is not mine), then the others but mine, in the
// order given; mine is not listed. `blue` marks the responsible reviewer's.
struct cReviewRow {
    qzListWidgets::cRow cells;
    bool blue = false;
};
std::vector<cReviewRow> review_rows(const std::vector<qzDocuments::cReview>& reviews);

class cReviewDocPartDlg
    : public wxGladeWidgets::wxgReviewDocPartDlg<qzEMRStructWidgets::cEpisodeSelectionPhraseWheel,
                                                 cDocumentTypeSelectionPhraseWheel, cDocumentCommentPhraseWheel,
                                                 qzDateTimeInput::cFuzzyTimestampInput, qzListWidgets::cReportListCtrl> {
public:
    // Filled from the subject at once; the reviews arrive from a worker.
    cReviewDocPartDlg(wxWindow* parent, wxWindowID id, cReviewSubject subject);

    // The reviews have arrived.
    bool reviews_loaded() const { return m_reviews_loaded; }
    // A store is on its way (the buttons are locked).
    bool storing() const { return m_store.pending(); }
    // What the store read back: the document and part as now stored.
    const std::optional<qzDocuments::cReviewStored>& stored() const { return m_stored; }

protected:
    void _on_review_box_checked(wxCommandEvent& event) override;
    void _on_save_button_pressed(wxCommandEvent& event) override;

private:
    void fill();
    void show_reviews(const std::vector<qzDocuments::cReview>& reviews);
    void stored(qzResult::cResult<qzDocuments::cReviewStored> result);

    cReviewSubject m_subject;
    std::int64_t m_my_staff = 0;
    bool m_reviews_loaded = false;
    std::optional<qzDocuments::cReviewStored> m_stored;
    // Last: their ends drop what is still on its way.
    qzTasks::cLatest m_reviews;
    qzTasks::cLatest m_store;
};

// Shows the review dialog modally; true when it stored the review.
bool review_document(wxWindow* parent, cReviewSubject subject);

// ---- document types ------------------------------------------------------------

class cEditDocumentTypesPnl : public wxGladeWidgets::wxgEditDocumentTypesPnl<qzListWidgets::cReportListCtrl> {
public:
    explicit cEditDocumentTypesPnl(wxWindow* parent, wxWindowID id = wxID_ANY);

    // Reads the types on a worker and fills the list.
    void repopulate();
    // A read or write is on its way.
    bool busy() const { return m_read.pending() || m_write.pending(); }
    qzListWidgets::cReportListCtrl& types_list() { return *m_LCTRL_doc_type; }

protected:
    void _on_list_item_selected(wxListEvent& event) override;
    void _on_type_modified(wxCommandEvent& event) override;
    void _on_set_translation_button_pressed(wxCommandEvent& event) override;
    void _on_add_button_pressed(wxCommandEvent& event) override;
    void _on_delete_button_pressed(wxCommandEvent& event) override;
    void _on_reassign_button_pressed(wxCommandEvent& event) override;

private:
    void show(const std::vector<qzDocuments::cDocumentType>& types);
    const qzDocuments::cDocumentType* selected() const;
    void disable_actions();
    // Runs a write with the buttons locked, then reads the list again.
    void write(std::function<void()> work);

    qzTasks::cLatest m_read;
    qzTasks::cLatest m_write;
};

class cEditDocumentTypesDlg : public wxGladeWidgets::wxgEditDocumentTypesDlg<cEditDocumentTypesPnl> {
public:
    explicit cEditDocumentTypesDlg(wxWindow* parent, wxWindowID id = wxID_ANY);
    cEditDocumentTypesPnl& panel() { return *m_PNL_types; }
};

// The type editor, modal; parent none: the application's top window.
void manage_document_types(wxWindow* parent = nullptr);

// ---- descriptions --------------------------------------------------------------------

// A description as the manager lists it: runs of line breaks and tabs as
// one blank, the first 30 characters and "…".
std::string description_label(const std::string& description);

// The list of the document's descriptions with New, Edit and Delete; true.
bool manage_document_descriptions(wxWindow* parent, const qzDocuments::cDocument& document);

}  // namespace qzDocumentWidgets
