#pragma once
// Four small administration views beside the inbox: the keyword text
// expansions with their editor, the workplaces with the plugin list each
// loads at the next start, the fallback primary provider, and the audit
// trail for the database owner.
//
// Lists read on the task runner; every write runs as a task with the
// dialog that started it held until the answer. GUI thread only.

#include "wxgTextExpansionEditAreaPnl.hpp"

#include "qzEditArea.hpp"
#include "qzEditAreaTasks.hpp"
#include "qzTasks.hpp"

#include <optional>
#include <string>
#include <vector>

class wxWindow;

namespace qzProviderInboxWidgets {

// The editor of one expansion; without a keyword it adds a new one. An
// existing keyword's text is read on a worker: until it arrives the text
// field stays disabled.
class cTextExpansionEditAreaPnl : public wxGladeWidgets::wxgTextExpansionEditAreaPnl,
                                  public qzEditArea::cRefreshable,
                                  public qzEditAreaTasks::cTaskEditAreaOf<std::optional<std::string>> {
public:
    explicit cTextExpansionEditAreaPnl(wxWindow* parent, wxWindowID id = wxID_ANY,
                                       std::optional<std::string> keyword = std::nullopt);

    // Shows the state of its keyword again (empty fields for a new one).
    bool refresh() override;

    // A new expansion: the trimmed keyword, the text as typed, public with
    // "All users"; refused (false) when that kind exists already. An
    // existing one: the user's private text replaced. Its answer is the
    // keyword stored, none when refused.
    std::optional<cJob> save_job() override;
    bool saved(std::optional<std::string> answer) override;
    void save_failed(std::exception_ptr error) override;

    bool loading() const { return m_load.pending(); }
    const std::optional<std::string>& keyword() const { return m_keyword; }

private:
    bool valid_for_save();
    void show_valid(wxTextCtrl* field, bool valid);

    std::optional<std::string> m_keyword;
    qzTasks::cLatest m_load;  // last: its end drops a pending answer
};

// The editor in its dialog; true when saved.
bool edit_text_expansion(wxWindow* parent, std::optional<std::string> keyword = std::nullopt);

// The lists; the parent defaults to the main window.
void configure_keyword_text_expansion(wxWindow* parent = nullptr);
void configure_workplace_plugins(wxWindow* parent = nullptr);
// Reads the staff first, then offers the active members.
void configure_fallback_primary_provider(wxWindow* parent = nullptr);
// False without the owner's connection.
bool show_audit_trail(wxWindow* parent = nullptr);

}  // namespace qzProviderInboxWidgets
