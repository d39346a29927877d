/*
 * Stores one edited item of the record's structure per call, all four functions on the same path.
 * Each opens its own unit of work, copies the existing item from the input or creates one through
 * the unit, sets the fields on that copy, saves it and commits. Whatever has to exist first, such
 * as a new issue or the episode of a stay, is made or read through the same unit, so that its key
 * can be used before the commit. A refused save or commit returns its message at once, and nothing
 * after it runs.
 */
#include "qzEMRStructItemsStores.hpp"

#include "qzLog2.hpp"
#include "qzUnitOfWork.hpp"

#include <utility>

namespace qzEMRStructItemsStores {

namespace {

const qzLog2::cLogger _log("qz.emr");

using qzEMRStructItems::cEpisode;
using qzEMRStructItems::cHealthIssue;
using qzEMRStructItems::cHospitalStay;
using qzEMRStructItems::cPerformedProcedure;

}  // namespace

qzResult::cResult<cHealthIssue> store_health_issue(const cHealthIssueInput& in)
{
    using cAnswer = qzResult::cResult<cHealthIssue>;
    qzUnitOfWork::cUnitOfWork unit;
    // The input is const, so the changes go to a copy. Creation takes only the description,
    // encounter and patient; the setters below fill in the rest for new and existing issues alike.
    cHealthIssue issue = in.existing ? *in.existing
                                     : qzEMRStructItems::create_health_issue(unit, in.description, in.encounter,
                                                                             in.pk_patient);
    issue.set_description(in.description);
    issue.set_laterality(in.laterality);
    issue.set_summary(in.summary);
    issue.set_diagnostic_certainty_classification(in.certainty);
    // Optional fields are passed on as they are: one left empty in the input replaces the stored
    // value with none rather than keeping it.
    issue.set_grouping(in.grouping);
    issue.set_age_noted(in.age_noted);
    issue.set_is_active(in.is_active);
    issue.set_clinically_relevant(in.clinically_relevant);
    issue.set_is_operation(in.is_operation);
    issue.set_is_confidential(in.is_confidential);
    issue.set_is_cause_of_death(in.is_cause_of_death);
    // Returning here skips the commit, so an issue created above is not committed either.
    if (auto r = unit.save(issue); !r) return cAnswer::failure(r.message());
    if (auto r = unit.commit(); !r) return cAnswer::failure(r.message());
    return cAnswer::success(std::move(issue));
}

qzResult::cResult<cEpisode> store_episode(const cEpisodeInput& in)
{
    using cAnswer = qzResult::cResult<cEpisode>;
    qzUnitOfWork::cUnitOfWork unit;
    std::optional<std::int64_t> issue = in.issue;
    // A new issue takes precedence over a stored one: with `issue` 12 and `new_issue` "Asthma",
    // the episode goes under the key of the issue made here, not under 12.
    if (in.new_issue)
        issue = qzEMRStructItems::create_health_issue(unit, *in.new_issue, in.encounter, in.pk_patient).pk();
    std::optional<cEpisode> episode = in.existing;
    if (!episode) {
        // Creation can be refused, and the refusal is returned before anything is saved. If a new
        // issue was made above, it is left uncommitted with the rest.
        auto made = qzEMRStructItems::create_episode(
            unit, in.description, in.encounter, {.pk_health_issue = issue, .is_open = in.is_open, .allow_dupes = true});
        if (!made) return cAnswer::failure(made.message());
        episode = made.value();
    }
    episode->set_description(in.description);
    episode->set_summary(in.summary);
    episode->set_episode_open(in.is_open);
    episode->set_diagnostic_certainty_classification(in.certainty);
    // This also moves an existing episode: it ends up under the issue resolved above, or under
    // none if neither kind was given.
    episode->set_pk_health_issue(issue);
    if (auto r = unit.save(*episode); !r) return cAnswer::failure(r.message());
    // The other episode is closed before the shared commit, so a refused save of it also keeps the
    // edited episode from being committed.
    if (in.close_other) {
        cEpisode other = *in.close_other;
        other.set_episode_open(false);
        if (auto r = unit.save(other); !r) return cAnswer::failure(r.message());
    }
    if (auto r = unit.commit(); !r) return cAnswer::failure(r.message());
    // The load does not go through the unit, so it has to follow the commit to find the row as
    // stored. The other stores return their own copy instead.
    return cAnswer::success(cEpisode::load_existing(episode->pk()));
}

qzResult::cResult<cHospitalStay> store_hospital_stay(const cHospitalStayInput& in)
{
    using cAnswer = qzResult::cResult<cHospitalStay>;
    qzUnitOfWork::cUnitOfWork unit;
    // The helpers that find or create rows return the item itself and not a result, so a failure
    // of the unit can arrive here as an exception. It is logged and turned into the same kind of
    // failure as a refused save.
    try {
        // The name is looked up only when no episode was picked; a picked key makes `episode_name`
        // irrelevant.
        const std::int64_t episode =
            in.episode ? *in.episode
                       : qzEMRStructItems::find_or_create_episode(unit, in.episode_name, in.encounter).pk();
        cHospitalStay stay =
            in.existing ? *in.existing : qzEMRStructItems::create_hospital_stay(unit, in.encounter, episode);
        stay.set_pk_episode(episode);
        stay.set_hospital(in.hospital);
        // Without an admission the stay keeps the one it has, whereas the discharge below is
        // always set, so an empty one clears it.
        if (in.admission) stay.set_admission(*in.admission);
        stay.set_discharge(in.discharge);
        if (auto saved = unit.save(stay); !saved.ok()) return cAnswer::failure(saved.message());
        if (auto committed = unit.commit(); !committed.ok()) return cAnswer::failure(committed.message());
        return cAnswer::success(std::move(stay));
    } catch (const qzUnitOfWork::cFailedError& e) {
        _log.warning("hospital stay not stored: {}", e.what());
        return cAnswer::failure(e.what());
    }
}

qzResult::cResult<cPerformedProcedure> store_procedure(const cProcedureInput& in)
{
    using cAnswer = qzResult::cResult<cPerformedProcedure>;
    qzUnitOfWork::cUnitOfWork unit;
    std::int64_t episode = in.episode.value_or(0);
    // The stay decides the episode even if one was picked: with `episode` 5 and a stay that
    // belongs to episode 7, the procedure goes under 7.
    if (in.stay) episode = cHospitalStay::load_existing(unit, *in.stay).pk_episode();
    cPerformedProcedure procedure =
        in.existing ? *in.existing
                    : qzEMRStructItems::create_performed_procedure(
                          unit, in.encounter, episode,
                          {.location = in.location, .hospital_stay = in.stay, .procedure = in.procedure});
    procedure.set_clin_when(in.when);
    procedure.set_clin_end(in.end);
    procedure.set_is_ongoing(in.ongoing);
    // A new procedure was given its place, episode and name on creation, so only an existing one
    // needs them set here.
    if (in.existing) {
        // The place: a stay clears the text, a text clears the stay.
        if (in.stay) {
            procedure.set_clin_where(std::nullopt);
            procedure.set_pk_hospital_stay(in.stay);
        } else {
            procedure.set_pk_hospital_stay(std::nullopt);
            procedure.set_clin_where(in.location);
        }
        procedure.set_pk_episode(episode);
        procedure.set_performed_procedure(in.procedure);
    }
    if (auto saved = unit.save(procedure); !saved) return cAnswer::failure(saved.message());
    if (auto committed = unit.commit(); !committed) return cAnswer::failure(committed.message());
    return cAnswer::success(std::move(procedure));
}

}  // namespace qzEMRStructItemsStores
