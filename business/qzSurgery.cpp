/*
 * Answers questions about the practice from the configuration files, the cfg tables and the
 * clinic's waiting list, and writes changes back. The workplace name and the help desk are looked
 * up at the first call and then kept in the shared state under its mutex, while the other readers
 * go to their source on each call. Changes that may need several statements are queued and handed
 * to run_committed together. Waiting list callers first read rows, then pass back a row's key to
 * change or remove it, or its list position to move it.
 */
#include "qzSurgery.hpp"

#include "qzCfg2.hpp"
#include "qzLog2.hpp"
#include "qzTools.hpp"
#include "qzUnitOfWork.hpp"

#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

namespace qzSurgery {

using qzPG2::cArgs;
using qzPG2::cQuery;

namespace {

const qzLog2::cLogger _log("qz.practice");

using qzCfg2::ePolicy;
// The first source that has the option wins. With a value in both "local" and "user", this order
// yields the one from "local"; the preference order below yields the one from "user".
const qzCfg2::cSourceOrder k_workplace_sources = {{"explicit", ePolicy::return_first},
                                                  {"workbase", ePolicy::return_first},
                                                  {"local", ePolicy::return_first},
                                                  {"user", ePolicy::return_first},
                                                  {"system", ePolicy::return_first}};
const qzCfg2::cSourceOrder k_preference_sources = {{"explicit", ePolicy::return_first},
                                                   {"user", ePolicy::return_first},
                                                   {"local", ePolicy::return_first},
                                                   {"workbase", ePolicy::return_first},
                                                   {"system", ePolicy::return_first}};

}  // namespace

std::string qzCurrentPractice::active_workplace() const
{
    // Held during the look-up too, so that a second thread asking at the same time waits and then
    // finds the value. The name is returned as a copy, so no reference to the state outlives the
    // lock.
    std::lock_guard lock(state().mutex);
    if (!state().active_workplace) {
        auto name = qzCfg2::qzCfgData().get_text("workplace", "name", k_workplace_sources);
        if (!name) _log.info("no workplace name configured, using [{}]", k_default_workplace);
        // The default is kept as well, so a missing name is looked up and logged once per state.
        // If the look-up throws, nothing is kept and the next call tries again.
        state().active_workplace = name.value_or(k_default_workplace);
    }
    return *state().active_workplace;
}

std::vector<std::string> qzCurrentPractice::workplaces() const
{
    // A workplace without any row in cfg_item does not appear, which can include the one active
    // here.
    auto r = qzPG2::run_ro_queries({"select distinct workplace from cfg.cfg_item order by workplace"});
    std::vector<std::string> out;
    for (const auto& row : *r.rows) out.push_back(row[0].as_text());
    return out;
}

std::string qzCurrentPractice::helpdesk() const
{
    // The same mutex as for the workplace name, and it is not recursive: calling
    // active_workplace() while holding it would deadlock.
    std::lock_guard lock(state().mutex);
    if (!state().helpdesk)
        state().helpdesk =
            qzCfg2::qzCfgData().get_text("workplace", "help desk", k_workplace_sources).value_or(k_default_helpdesk);
    return *state().helpdesk;
}

std::string qzCurrentPractice::db_logon_banner() const
{
    auto r = qzPG2::run_ro_queries({"select i18n._(message) from cfg.db_logon_banner order by pk limit 1"});
    if (r.rows->empty() || (*r.rows)[0][0].is_null()) return {};
    return std::string(qzTools::trim((*r.rows)[0][0].as_text()));
}

void qzCurrentPractice::set_db_logon_banner(const std::string& banner) const
{
    // The delete comes first: db_logon_banner() takes the row with the lowest pk, so an old row
    // left behind would hide the new one.
    qzPG2::cQueries q{cQuery(std::string("delete from cfg.db_logon_banner"))};
    const std::string text(qzTools::trim(banner));
    if (!text.empty()) {
        std::string insert = "insert into cfg.db_logon_banner (message) values (%(msg)s)";
        q.push_back(cQuery(std::move(insert), cArgs{{"msg", text}}));
    }
    qzUnitOfWork::run_committed(q);
}

std::optional<std::string> qzCurrentPractice::user_email() const
{
    return qzCfg2::qzCfgData().get_text("preferences", "user email", k_preference_sources);
}

void qzCurrentPractice::set_user_email(const std::string& address) const
{
    qzCfg2::qzCfgData cfg;
    auto file = cfg.get_text(std::nullopt, "user_preferences_file");
    if (!file) throw std::runtime_error("no user preferences file to store the e-mail address in");
    qzCfg2::set_option_in_INI_file(*file, "preferences", "user email", address);
    // Has to follow the write, or the loaded source would keep the old address. If the write
    // throws, the reload is skipped.
    cfg.reload_file_source(*file);
}

std::vector<cWaitingListRow> qzCurrentPractice::waiting_list_patients() const
{
    return cWaitingListRow::from_result(qzPG2::run_ro_queries(
        {cWaitingListRow::statements().select + " ORDER BY list_position"}, {.get_col_idx = true}));
}

namespace {

// Enough for a handful of workstations adding at once: each round one of
// them gets through.
constexpr int k_waiting_list_add_attempts = 8;

// Two additions that read the same highest position: the server refuses
// one of them, at the insert or at the commit (the position's uniqueness
// is checked at the end of the transaction).
bool lost_the_position(const qzPG2::cDatabaseError& e)
{
    // Other errors, such as a patient key that does not exist, would fail again on each run and so
    // are not counted here.
    return e.sqlstate() == qzPG2::sql_error_codes::SERIALIZATION_FAILURE ||
           e.sqlstate() == qzPG2::sql_error_codes::DEADLOCK_DETECTED ||
           e.sqlstate() == qzPG2::sql_error_codes::UNIQUE_VIOLATION;
}

}  // namespace

void qzCurrentPractice::add_to_waiting_list(std::int64_t pk_patient, const cWaitingListEntry& entry) const
{
    // The position is computed inside the statement, so each run works it out anew: positions 1, 2
    // and 5 give 6, and an empty list gives 0 + 1 = 1.
    const qzPG2::cQuery insert(
        "INSERT INTO clin.waiting_list (fk_patient, urgency, comment, area, list_position) "
        "VALUES (%(person)s, %(urgency)s, %(comment)s, %(zone)s, "
        "(SELECT coalesce(max(list_position), 0) + 1 FROM clin.waiting_list))",
        cArgs{{"person", pk_patient},
              {"urgency", entry.urgency},
              {"comment", qzValue::cValue(entry.comment)},
              {"zone", qzValue::cValue(entry.zone)}});
    std::minstd_rand jitter(std::random_device{}());
    for (int attempt = 1;; ++attempt) {
        try {
            qzPG2::run_rw_queries({insert});
            return;
        } catch (const qzPG2::cDatabaseError& e) {
            // The eighth failure reaches the caller, so there are at most seven waits. The wait
            // after attempt 1 is 1 to 5 ms, after attempt 7 it is 1 to 35 ms, together at most 140
            // ms plus scheduling delays.
            if (!lost_the_position(e) || attempt >= k_waiting_list_add_attempts) throw;
            _log.info("waiting list position taken by another workstation meanwhile (attempt {}): {}", attempt,
                      e.what());
        }
        // A few milliseconds apart, so that the same two do not meet again.
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + jitter() % (5 * attempt)));
    }
}

void qzCurrentPractice::remove_from_waiting_list(std::int64_t pk_waiting_list) const
{
    qzPG2::run_rw_queries({{"delete from clin.waiting_list where pk = %(pk)s", cArgs{{"pk", pk_waiting_list}}}});
}

void qzCurrentPractice::update_in_waiting_list(std::int64_t pk_waiting_list, const cWaitingListUpdate& update) const
{
    // All three values are overwritten, so a caller changing one must pass the others as they are:
    // a default update sets urgency 0 and clears comment and zone. The list position stays.
    qzPG2::run_rw_queries({{"update clin.waiting_list set urgency = %(urgency)s, "
                            "comment = qz.nullify_empty_string(%(comment)s), area = qz.nullify_empty_string(%(zone)s) "
                            "where pk = %(pk)s",
                            cArgs{{"pk", pk_waiting_list},
                                  {"urgency", update.urgency},
                                  {"comment", qzValue::cValue(update.comment)},
                                  {"zone", qzValue::cValue(update.zone)}}}});
}

void qzCurrentPractice::raise_in_waiting_list(std::int64_t current_position) const
{
    // Position 3 asks for a move from 3 to 2. The entry is named by its position, not its key, so
    // the caller needs one from a fresh read.
    if (current_position <= 1) return;
    qzPG2::run_rw_queries({{"select clin.move_waiting_list_entry(%(from)s, %(to)s)",
                            cArgs{{"from", current_position}, {"to", current_position - 1}}}});
}

void qzCurrentPractice::lower_in_waiting_list(std::int64_t current_position) const
{
    qzPG2::run_rw_queries({{"select clin.move_waiting_list_entry(%(from)s, %(to)s)",
                            cArgs{{"from", current_position}, {"to", current_position + 1}}}});
}

void delete_workplace(const std::string& workplace, const cDeleteWorkplaceOptions& options)
{
    qzPG2::cQueries q{{"delete from cfg.cfg_item where workplace = %(wp)s and fk_template = "
                       "(select pk from cfg.cfg_template where name = %(plugins)s)",
                       cArgs{{"wp", workplace}, {"plugins", k_plugin_load_order_option}}}};
    // This second statement covers the plugin list too; both run in the same transaction.
    if (options.delete_config) {
        std::string all = "delete from cfg.cfg_item where workplace = %(wp)s";
        q.push_back(cQuery(std::move(all), cArgs{{"wp", workplace}}));
    }
    // Logged before the deletion runs, so the line alone does not show that it succeeded.
    _log.info("deleting workplace [{}]{}", workplace, options.delete_config ? " with all its settings" : "");
    qzUnitOfWork::run_committed(q, {.conn = options.conn});
}

std::optional<cWaitingListRow> latest_waiting_list_entry(std::int64_t pk_identity)
{
    // The highest key decides, not the list position: of entries 12 and 15, 15 is returned even if
    // it stands earlier in the list.
    auto found = cWaitingListRow::from_result(qzPG2::run_ro_queries(
        {{cWaitingListRow::statements().select + " WHERE pk_identity = %(pk)s ORDER BY pk_waiting_list DESC LIMIT 1",
          qzPG2::cArgs{{"pk", pk_identity}}}},
        {.get_col_idx = true}));
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

}  // namespace qzSurgery
