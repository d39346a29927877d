#pragma once
// The editor of one episode of the active patient. Its save is one unit of
// work on the task runner (the dialog locked until the answer): the issue
// typed into "Nest under", the episode and the close of another running
// episode of that issue are stored together or not at all, so a refused
// save leaves nothing behind.
//
// GUI thread only; the save job runs on a worker.

#include "qzEMRStructItems.hpp"
#include "qzEMRStructWidgets.hpp"
#include "qzEditArea.hpp"
#include "qzEditAreaTasks.hpp"
#include "wxgEpisodeEditAreaPnl.hpp"

#include <any>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

class wxWindow;

namespace qzEMRStructWidgets {

// What the episode's save job gives back: the episode as stored, or why
// the store was refused (for the status line).
struct cEpisodeSaveAnswer {
    std::optional<qzEMRStructItems::cEpisode> stored{};
    std::string refusal{};
    // Said after a store that closed the issue's expired running episode.
    std::string closed_expired{};
    // The issue has another running episode that is still young: the user
    // chooses which one to close, and the save runs again.
    struct cQuestion {
        std::int64_t issue = 0;
        cRunningPair pair;
        qzEMRStructItems::cEpisode running;
    };
    std::optional<cQuestion> question{};
};

class cEpisodeEditAreaPnl
    : public wxGladeWidgets::wxgEpisodeEditAreaPnl<cIssueSelectionPhraseWheel, cEpisodeDescriptionPhraseWheel,
                                                   cDiagnosticCertaintyClassificationPhraseWheel>,
      public qzEditArea::cGenericEditAreaMixin,
      public qzEditAreaTasks::cTaskEditAreaOf<cEpisodeSaveAnswer> {
public:
    explicit cEpisodeEditAreaPnl(wxWindow* parent,
                                 std::optional<qzEMRStructItems::cEpisode> episode = std::nullopt,
                                 wxWindowID id = wxID_ANY);

    // A new episode is always a new row, even when the patient has one of
    // that name already: the user edits that one from the tree instead.
    // When the issue it goes under has another running episode, the job
    // stores nothing and the user chooses which of the two to close; the
    // save then runs again with the answer (cancelled: nothing is stored,
    // status text).
    std::optional<cJob> save_job() override;
    bool saved(cEpisodeSaveAnswer answer) override;
    void save_failed(std::exception_ptr error) override;

protected:
    bool _valid_for_save() override;
    bool _refresh_as_new() override;
    bool _refresh_from_existing() override;
    bool _refresh_as_new_from_existing() override { return _refresh_as_new(); }

private:
    void save_again();

    // The answer about the issue's running episode: close that one (given),
    // or keep this one closed (none).
    struct cRunningChoiceMade {
        std::optional<std::int64_t> issue;
        std::optional<qzEMRStructItems::cEpisode> close_other;
    };
    std::optional<cRunningChoiceMade> m_choice;
};

// The editor in its dialog, single entry; a new episode without one. True
// when saved.
bool edit_episode(wxWindow* parent, const std::optional<qzEMRStructItems::cEpisode>& episode = std::nullopt);

}  // namespace qzEMRStructWidgets
