/*
 * Records how each save job of the exit ends. begin() makes an entry, files it with the open round
 * if there is one, and returns a handle whose copies share one cEnd. The first stored() or
 * failed() ends the entry and runs the round's callback; losing the last copy without an answer
 * ends it as failed.
 */
#include "qzExitSaves.hpp"

#include "qzLog2.hpp"

#include <stdexcept>
#include <utility>

namespace qzExitSaves {

namespace {

const qzLog2::cLogger _log("qz.ui.exit");

cRound* g_round = nullptr;

}  // namespace

struct cEntry {
    std::string what;
    bool ended = false;
    bool ok = false;
    std::string why;
    std::weak_ptr<std::function<void()>> on_change;

    void end(bool stored, const std::string& reason)
    {
        // Only the first answer counts; a later one changes nothing and notifies nobody.
        if (ended) return;
        ended = true;
        ok = stored;
        why = reason;
        if (stored)
            _log.info("exit: [{}] saved", what);
        else
            _log.warning("exit: [{}] not saved: {}", what, why);
        // The entry is already marked as ended, so a callback that asks running() no longer finds
        // this job there.
        if (auto notify = on_change.lock(); notify && *notify) (*notify)();
    }
};

struct cSave::cEnd {
    std::shared_ptr<cEntry> entry;
    ~cEnd()
    {
        if (entry && !entry->ended) entry->end(false, "its answer can no longer come");
    }
};

void cSave::stored()
{
    if (m_end) m_end->entry->end(true, {});
}

void cSave::failed(const std::string& why)
{
    if (m_end) m_end->entry->end(false, why);
}

cSave begin(std::string what)
{
    auto entry = std::make_shared<cEntry>();
    entry->what = std::move(what);
    if (g_round != nullptr && g_round->m_open) {
        entry->on_change = g_round->m_on_change;
        g_round->m_entries.push_back(entry);
    }
    cSave save;
    save.m_end = std::make_shared<cSave::cEnd>();
    save.m_end->entry = std::move(entry);
    return save;
}

cRound::cRound(std::function<void()> on_change)
    : m_on_change(std::make_shared<std::function<void()>>(std::move(on_change)))
{
    if (g_round != nullptr) throw std::logic_error("a round of exit saves is open already");
    g_round = this;
}

cRound::~cRound()
{
    // After close_begins() another round may have registered itself; its registration must survive
    // this destructor.
    if (g_round == this) g_round = nullptr;
}

void cRound::close_begins()
{
    m_open = false;
    if (g_round == this) g_round = nullptr;
}

std::vector<std::string> cRound::running() const
{
    std::vector<std::string> out;
    for (const auto& e : m_entries)
        if (!e->ended) out.push_back(e->what);
    return out;
}

std::vector<cFailure> cRound::failures() const
{
    std::vector<cFailure> out;
    for (const auto& e : m_entries)
        if (e->ended && !e->ok) out.push_back({e->what, e->why});
    return out;
}

}  // namespace qzExitSaves
