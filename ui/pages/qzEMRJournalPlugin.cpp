#include "qzEMRJournalPlugin.hpp"

#include "qzDispatcherEvents.hpp"
#include "qzEMRJournal.hpp"
#include "qzGuiBroker.hpp"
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
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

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

// The parts of one journal on their way from the worker to the page: the
// worker adds them, and each arrival calls the page's receiver on the GUI
// thread, until the page drops the receiver (a newer journal, its end).
// The worker holds this, never the page.
class cEMRJournalPanel::cParts : public std::enable_shared_from_this<cParts> {
public:
    explicit cParts(std::function<void()> on_arrival) : m_on_arrival(std::move(on_arrival)) {}

    // The worker's side.
    void add(std::string part)
    {
        {
            std::lock_guard lock(m_mutex);
            m_parts.push_back(std::move(part));
        }
        qzGuiBroker::call_after([weak = weak_from_this()] {
            if (auto self = weak.lock(); self && self->m_on_arrival) self->m_on_arrival();
        });
    }
    // The GUI thread's side.
    std::vector<std::string> take()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_parts, {});
    }
    void drop_receiver() { m_on_arrival = nullptr; }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_parts;  // the oldest last
    std::function<void()> m_on_arrival;
};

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

cEMRJournalPanel::~cEMRJournalPanel() { drop_parts(); }

void cEMRJournalPanel::repopulate_ui()
{
    drop_parts();
    const auto& patient = qzPerson::qzCurrentPatient().patient();
    if (!patient) {
        m_load.cancel();
        _log.error("no active patient, cannot show the EMR journal");
        show(error_text());
        return;
    }
    const std::int64_t pk = patient->ID();
    auto parts = std::make_shared<cParts>([this] { take_parts(); });
    m_parts = parts;
    m_first_part = true;
    m_load.submit(
        [pk, parts] {
            // A person of its own: the worker shares nothing with the GUI thread.
            qzEMRJournal::cEMRJournalExporter().journal_newest_first(
                [&parts](std::string part) { parts->add(std::move(part)); },
                std::make_shared<qzPerson::cIdentity>(qzPerson::cIdentity::load_existing(pk)));
        },
        [this] {
            take_parts();
            drop_parts();
        },
        [this](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                _log.error("cannot build the EMR journal: {}", ex.what());
            } catch (...) {
                _log.error("cannot build the EMR journal");
            }
            drop_parts();
            show(error_text());
        });
}

void cEMRJournalPanel::take_parts()
{
    if (!m_parts) return;
    for (auto& part : m_parts->take()) {
        if (std::exchange(m_first_part, false))
            m_fill.fill(std::move(part), qzSlicedText::eView::end);
        else
            m_fill.prepend(std::move(part));
    }
}

void cEMRJournalPanel::drop_parts()
{
    if (m_parts) m_parts->drop_receiver();
    m_parts.reset();
}

void cEMRJournalPanel::show(std::string text) { m_fill.fill(std::move(text), qzSlicedText::eView::start); }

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
