/*
 * Shows the active patient's journal as text, reading it on worker tasks and touching the view
 * only from the answer callbacks. repopulate_ui reads the newest notes and shows them at once;
 * when these are not the whole table, read_older reads the full one and either puts the older
 * lines under the head or replaces the text. Both go through the one m_load, whose state loading()
 * reports. The plugin object makes the panel on demand and hands it to the notebook.
 */
#include "qzEMRJournalPlugin.hpp"

#include "qzDispatcherEvents.hpp"
#include "qzEMRJournal.hpp"
#include "qzExceptionText.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPerson.hpp"
#include "qzPersonPatient.hpp"
#include "qzWindowEvents.hpp"

#include <wx/sizer.h>

#include <algorithm>
#include <exception>

namespace qzEMRJournalWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");
using qzEMRJournal::cEMRJournalExporter;

std::string error_text()
{
    return qzI18N::tr(
        "An error occurred while retrieving the EMR\nin journal form for the active patient.\n\nPlease check the log "
        "file for details.");
}

}  // namespace

cEMRJournalPanel::cEMRJournalPanel(wxWindow* parent, wxWindowID id)
    : wxPanel(parent, id), m_view(new qzLineView::cLineView(this))
{
    m_view->SetName("_journal");
    m_view->set(qzI18N::tr("No EMR data loaded."), qzLineView::cLineView::eView::start);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_view, wxSizerFlags(1).Expand());
    SetSizer(sizer);
    qzWindowEvents::subscribe<qzDispatcher::cPatientSelected>(*this, [this](const qzDispatcher::cPatientSelected&) {
        // While the page is out of sight a patient change starts no reading, so the old text stays
        // until repopulate_ui is next called.
        if (IsShownOnScreen()) repopulate_ui();
    });
}

void cEMRJournalPanel::repopulate_ui()
{
    const auto& patient = qzPerson::qzCurrentPatient().patient();
    if (!patient) {
        // An answer for the former patient may still be on its way and would replace the error
        // text.
        m_load.cancel();
        _log.error("no active patient, cannot show the EMR journal");
        show_error();
        return;
    }
    const std::int64_t pk = patient->ID();
    struct cFirst {
        cNewest newest;
        qzLineView::cLines lines;
        bool whole = true;
    };
    m_load.submit(
        [pk] {
            // A person of its own: the worker shares nothing with the GUI thread.
            qzPerson::cIdentity person = qzPerson::cIdentity::load_existing(pk);
            auto table = cEMRJournalExporter::table(pk, k_newest_notes);
            cFirst first{.newest = {.head = cEMRJournalExporter::head(person),
                                    .foot = cEMRJournalExporter::foot(),
                                    .table = std::move(table.text)},
                         .lines = {},
                         .whole = table.whole};
            first.newest.head_lines = static_cast<std::size_t>(std::ranges::count(first.newest.head, '\n'));
            first.lines = qzLineView::cLines(first.newest.head + first.newest.table + first.newest.foot);
            return first;
        },
        [this, pk](cFirst first) {
            m_view->set(std::move(first.lines), qzLineView::cLineView::eView::end);
            // Only first.lines has been moved out by now; newest is a separate member and still
            // whole.
            if (!first.whole) read_older(pk, std::move(first.newest));
        },
        [this](std::exception_ptr e) {
            _log.error("cannot build the EMR journal: {}", qzExceptionText::error_text(e));
            show_error();
        });
}

void cEMRJournalPanel::read_older(std::int64_t patient, cNewest newest)
{
    struct cOlder {
        qzLineView::cLines lines;
        bool in_front = true;  // else the whole journal
        std::size_t at = 0;
    };
    m_load.submit(
        [patient, newest = std::move(newest)] {
            // Reads the full table, not just the missing part, so that its end can be compared
            // with the lines already shown.
            std::string whole = cEMRJournalExporter::table(patient).text;
            // A note written since the first read: the journal is shown anew.
            if (!whole.ends_with(newest.table))
                return cOlder{.lines = qzLineView::cLines(newest.head + whole + newest.foot), .in_front = false};
            // Cuts the shown part off the end: 1000 bytes with 300 already shown leave the first
            // 700.
            whole.resize(whole.size() - newest.table.size());
            return cOlder{.lines = qzLineView::cLines(std::move(whole)), .in_front = true, .at = newest.head_lines};
        },
        [this](cOlder older) {
            if (older.in_front)
                m_view->insert(older.at, std::move(older.lines));
            else
                m_view->set(std::move(older.lines), qzLineView::cLineView::eView::end);
        },
        [this](std::exception_ptr e) {
            _log.error("cannot build the EMR journal: {}", qzExceptionText::error_text(e));
            show_error();
        });
}

void cEMRJournalPanel::show_error() { m_view->set(error_text(), qzLineView::cLineView::eView::end); }

}  // namespace qzEMRJournalWidgets

std::string qzEMRJournalPlugin::name() const { return qzI18N::tr("EMR journal"); }

wxWindow* qzEMRJournalPlugin::GetWidget(wxWindow* parent)
{
    // While _widget is set the same panel is returned and the parent argument has no effect.
    if (_widget == nullptr) _widget = new qzEMRJournalWidgets::cEMRJournalPanel(parent);
    return _widget;
}

std::optional<qzPlugin::cMenuInfo> qzEMRJournalPlugin::MenuInfo() const
{
    return qzPlugin::cMenuInfo{"emr_show", qzI18N::tr("Chronological &journal")};
}
