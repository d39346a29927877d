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

#include <wx/font.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include <exception>
#include <memory>
#include <sstream>

namespace qzEMRJournalWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");

std::string error_text()
{
    return qzI18N::tr(
        "An error occurred while retrieving the EMR\nin journal form for the active patient.\n\nPlease check the log "
        "file for details.");
}

}  // namespace

cEMRJournalPanel::cEMRJournalPanel(wxWindow* parent, wxWindowID id)
    : wxPanel(parent, id),
      m_TCTRL_journal(new wxTextCtrl(this, wxID_ANY, qzGuiHelpers::to_wx(qzI18N::tr("No EMR data loaded.")),
                                     wxDefaultPosition, wxDefaultSize, wxTE_MULTILINE | wxTE_READONLY)),
      m_fill(m_TCTRL_journal)
{
    m_TCTRL_journal->SetName("_TCTRL_journal");
    // The journal is laid out in columns.
    m_TCTRL_journal->SetFont(wxFont(wxFontInfo(10).Family(wxFONTFAMILY_TELETYPE)));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_TCTRL_journal, wxSizerFlags(1).Expand());
    SetSizer(sizer);
    qzWindowEvents::subscribe<qzDispatcher::cPatientSelected>(*this, [this](const qzDispatcher::cPatientSelected&) {
        if (IsShownOnScreen()) repopulate_ui();
    });
}

void cEMRJournalPanel::repopulate_ui()
{
    const auto& patient = qzPerson::qzCurrentPatient().patient();
    if (!patient) {
        m_load.cancel();
        _log.error("no active patient, cannot show the EMR journal");
        show(error_text());
        return;
    }
    const std::int64_t pk = patient->ID();
    m_load.submit(
        [pk] {
            // A person of its own: the worker shares nothing with the GUI thread.
            std::ostringstream journal;
            qzEMRJournal::cEMRJournalExporter().export_journal(journal, std::make_shared<qzPerson::cIdentity>(qzPerson::cIdentity::load_existing(pk)));
            return journal.str();
        },
        [this](std::string journal) { show(std::move(journal)); },
        [this](std::exception_ptr e) {
            _log.error("cannot build the EMR journal: {}", qzExceptionText::error_text(e));
            show(error_text());
        });
}

void cEMRJournalPanel::show(std::string text)
{
    m_fill.fill(std::move(text), qzSlicedText::eView::end);
}

}  // namespace qzEMRJournalWidgets

std::string qzEMRJournalPlugin::name() const { return qzI18N::tr("EMR journal"); }

wxWindow* qzEMRJournalPlugin::GetWidget(wxWindow* parent)
{
    if (_widget == nullptr) _widget = new qzEMRJournalWidgets::cEMRJournalPanel(parent);
    return _widget;
}

std::optional<qzPlugin::cMenuInfo> qzEMRJournalPlugin::MenuInfo() const
{
    return qzPlugin::cMenuInfo{"emr_show", qzI18N::tr("Chronological &journal")};
}
