#pragma once
// The saves the exit waits for. A view that stores its work on cPreExit
// starts its save jobs there as usual and begins one cSave per job, which it
// ends with the job's answer; the main window keeps a cRound open while it
// sends cPreExit, shows the saves on their way and closes once they have
// ended (or tells the user of those that failed first).
//
//   qzWindowEvents::subscribe<cPreExit>(*this, [this](const cPreExit&) {
//       auto job = qzExitSaves::begin(tr("Notes: progress notes"));
//       save_all([job](bool ok, const std::string& why) { ok ? job.stored() : job.failed(why); });
//   }, {.at_once = true});
//
// A cSave begun while no round is open (a session end, a test sending
// cPreExit itself) is ended all the same and waited for by nobody. GUI
// thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qzExitSaves {

struct cEntry;

// One save job; copies end the same job. Once every copy is gone without an
// end, the job counts as failed: an answer that can no longer come is not
// waited for.
class cSave {
public:
    void stored();
    void failed(const std::string& why);

private:
    friend cSave begin(std::string what);
    struct cEnd;
    std::shared_ptr<cEnd> m_end;
};

// A save job of `what` (the page and its work, as the user reads it).
cSave begin(std::string what);

struct cFailure {
    std::string what;
    std::string why;
};

// The saves begun while it is open; `on_change` runs on each end. One round
// at a time.
class cRound {
public:
    explicit cRound(std::function<void()> on_change);
    ~cRound();
    cRound(const cRound&) = delete;
    cRound& operator=(const cRound&) = delete;

    // Saves begun from here on belong to the round until close_begins().
    void close_begins();
    // What is still on its way, in the order begun.
    std::vector<std::string> running() const;
    std::vector<cFailure> failures() const;
    bool ended() const { return running().empty(); }

private:
    friend cSave begin(std::string what);
    std::vector<std::shared_ptr<cEntry>> m_entries;
    // Entries name it weakly: an end after the round is gone tells nobody.
    std::shared_ptr<std::function<void()>> m_on_change;
    bool m_open = true;
};

}  // namespace qzExitSaves
