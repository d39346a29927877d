#pragma once
// The practice as a whole: the workplace this workstation is, the
// workplaces known to the database, the help desk, the database logon
// banner, the user's e-mail address and the practice's one waiting list.
//
// The workplace name (option "name" of group "workplace" in the
// configuration files) keys every workplace-bound stored setting. It and
// the help desk are read once per process: a changed name takes effect at
// the next start.

#include "qzBorg.hpp"
#include "qzDateTime.hpp"
#include "qzPG2.hpp"
#include "qzRecord.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace qzSurgery {

inline constexpr const char* k_default_workplace = "Local Default";
// Where users find help when no configuration file names a help desk.
inline constexpr const char* k_default_helpdesk = "https://www.quorel.example/help";
// The stored setting that lists a workplace's notebook plugins.
inline constexpr const char* k_plugin_load_order_option = "tarvospace.notebook.plugin_load_order";

// One entry of the waiting list with its patient's names (clin.v_waiting_list).
class cWaitingListRow : public qzRecord::cRowRecord<cWaitingListRow> {
public:
    static constexpr qzRecord::cSource source{.class_name = "cWaitingListRow", .view = "clin.v_waiting_list"};
    static constexpr auto fields = std::tuple{
        qzRecord::key<"pk_waiting_list", std::int64_t>(),
        qzRecord::read_only<"pk_identity", std::int64_t>(),
        qzRecord::read_only<"list_position", std::int64_t>(),
        qzRecord::read_only<"urgency", std::int64_t>(),
        qzRecord::read_only<"comment", std::optional<std::string>>(),
        qzRecord::read_only<"waiting_zone", std::optional<std::string>>(),
        qzRecord::read_only<"registered", qzDateTime::cDateTime>(),
        // Days, hours and minutes ("00 01:25").
        qzRecord::read_only<"waiting_time_formatted", std::string>(),
        qzRecord::read_only<"lastnames", std::optional<std::string>>(),
        qzRecord::read_only<"firstnames", std::optional<std::string>>(),
        qzRecord::read_only<"preferred", std::optional<std::string>>(),
        qzRecord::read_only<"gender", std::optional<std::string>>(),
        qzRecord::read_only<"l10n_gender", std::optional<std::string>>(),
        qzRecord::read_only<"dob", std::optional<qzDateTime::cDateTime>>()};
    QZ_FIELD_READ(pk_waiting_list)
    QZ_FIELD_READ(pk_identity)
    QZ_FIELD_READ(list_position)
    QZ_FIELD_READ(urgency)
    QZ_FIELD_READ(comment)
    QZ_FIELD_READ(waiting_zone)
    QZ_FIELD_READ(registered)
    QZ_FIELD_READ(waiting_time_formatted)
    QZ_FIELD_READ(lastnames)
    QZ_FIELD_READ(firstnames)
    QZ_FIELD_READ(preferred)
    QZ_FIELD_READ(gender)
    QZ_FIELD_READ(l10n_gender)
    QZ_FIELD_READ(dob)
    explicit cWaitingListRow(qzPG2::cRow row) : cRowRecord(std::move(row)) {}
};

// The values read once; another thread may ask at the same time.
struct cPracticeState {
    std::mutex mutex;
    std::optional<std::string> active_workplace;
    std::optional<std::string> helpdesk;
};

struct cWaitingListEntry {
    int urgency = 0;
    std::optional<std::string> comment{};  // stored as given, none as NULL
    std::optional<std::string> zone{};     // likewise
};

struct cWaitingListUpdate {
    int urgency = 0;
    std::optional<std::string> comment{};  // empty or blank: stored as NULL
    std::optional<std::string> zone{};     // likewise
};

class qzCurrentPractice : public qzBorg::cBorg<cPracticeState> {
public:
    qzCurrentPractice() : cBorg(instance_for<qzCurrentPractice>()) {}

    // The first of the sources explicit, workbase, local, user, system
    // that names it, else k_default_workplace.
    std::string active_workplace() const;
    // Every workplace for which a setting is stored, sorted.
    std::vector<std::string> workplaces() const;
    // Option "help desk" of group "workplace", else k_default_helpdesk.
    std::string helpdesk() const;

    // The banner translated into the user's database language and
    // stripped; empty when there is none.
    std::string db_logon_banner() const;
    // Replaces the banner in one transaction; a blank text removes it.
    void set_db_logon_banner(const std::string& banner) const;

    // Option "user email" of group "preferences" from the sources
    // explicit, user, local, workbase, system; read anew each time.
    std::optional<std::string> user_email() const;
    // Writes it into the user preferences file (the internal option
    // user_preferences_file) and reloads that file's source, so the next
    // read sees it. std::runtime_error when no such file is known; file
    // errors reach the caller.
    void set_user_email(const std::string& address) const;

    // Every entry of clin.v_waiting_list in list order.
    std::vector<cWaitingListRow> waiting_list_patients() const;
    // Puts the patient at the end of the list (one after the highest
    // position, 1 for an empty list) in a transaction of its own. Another
    // workstation adding at the same moment takes the same position, and
    // one of the two commits is refused: that one is run again, a bounded
    // number of times, so that adding never fails for that reason.
    void add_to_waiting_list(std::int64_t pk_patient, const cWaitingListEntry& entry = {}) const;
    void remove_from_waiting_list(std::int64_t pk_waiting_list) const;
    void update_in_waiting_list(std::int64_t pk_waiting_list, const cWaitingListUpdate& update = {}) const;
    // Moves by one place; the first entry is never moved up, and what a
    // move past the end does is the server's affair (nothing).
    void raise_in_waiting_list(std::int64_t current_position) const;
    void lower_in_waiting_list(std::int64_t current_position) const;

protected:
    // For a state of its own (a subclass, a test).
    explicit qzCurrentPractice(cPracticeState& own) : cBorg(own) {}
};

struct cDeleteWorkplaceOptions {
    bool delete_config = false;  // all of the workplace's settings, not only its plugin list
    // none: a new read-write connection, on which a user removes only his
    // own items; the workplace manager passes the database owner's.
    qzPG2::cConnectionPtr conn{};
};
// Deletes the workplace's plugin list (and with delete_config every other
// setting of it) in one transaction, committed at its end.
void delete_workplace(const std::string& workplace, const cDeleteWorkplaceOptions& options = {});

// The person's latest entry of clin.v_waiting_list; none when he has none.
std::optional<cWaitingListRow> latest_waiting_list_entry(std::int64_t pk_identity);

}  // namespace qzSurgery
