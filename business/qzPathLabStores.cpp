/*
 * Turns what an editor form holds into stored rows, with one function each for a result, a test
 * type and a laboratory. Each opens its own unit of work, settles the rows the main one refers to,
 * fills in a new, found or copied object, saves it and commits. Nothing counts as stored until
 * that commit succeeds; the answer is then loaded afresh by primary key, so the caller gets the
 * row as committed rather than the object edited here.
 */
#include "qzPathLabStores.hpp"

#include "qzEMRStructItems.hpp"
#include "qzUnitOfWork.hpp"

#include <utility>

namespace qzPathLabStores {

namespace {

using qzPathLab::cTestResult;

// Serves new and changed results alike. Empty optionals are handed over too, not skipped, so a
// field cleared in the form does not silently keep its earlier value.
void fields_into(cTestResult& result, const cResultInput& in)
{
    result.set_abnormality_indicator(in.abnormality_indicator);
    result.set_note_test_org(in.note_test_org);
    result.set_comment(in.comment);
    result.set_val_normal_range(in.normal_range);
    result.set_val_target_range(in.target_range);
    result.set_norm_ref_group(in.norm_ref_group);
    result.set_val_normal_min(in.normal_min);
    result.set_val_normal_max(in.normal_max);
    result.set_val_target_min(in.target_min);
    result.set_val_target_max(in.target_max);
    result.set_clin_when(in.when);
}

}  // namespace

qzResult::cResult<cTestResult> store_result(const cResultInput& in)
{
    using cAnswer = qzResult::cResult<cTestResult>;
    // Read committed: a type another workstation has just made is found.
    qzUnitOfWork::cUnitOfWork unit({.read_committed = true});
    try {
        // A typed name is passed as both abbreviation and name, with no laboratory. Type and
        // episode are settled first because the result needs both keys.
        const std::int64_t type =
            in.type ? *in.type
                    : qzPathLab::create_measurement_type(unit, std::nullopt, in.type_name, in.unit, in.type_name).pk();
        const std::int64_t episode =
            in.episode ? *in.episode
                       : qzEMRStructItems::find_or_create_episode(unit, in.episode_name, in.encounter).pk();
        cTestResult result = [&] {
            if (!in.existing)
                return qzPathLab::create_test_result(
                    unit, in.encounter, episode, type, in.reviewer,
                    in.value_num ? std::optional<qzValue::cValue>(qzValue::cValue(*in.value_num)) : std::nullopt,
                    in.value_alpha, in.unit);
            // The change is made on a copy, so the caller's input is the same after a refused
            // store.
            cTestResult changed = *in.existing;
            changed.set_pk_episode(episode);
            changed.set_pk_test_type(type);
            changed.set_pk_intended_reviewer(in.reviewer);
            changed.set_val_num(in.value_num);
            changed.set_val_alpha(in.value_alpha);
            changed.set_val_unit(in.unit);
            return changed;
        }();
        fields_into(result, in);
        if (auto saved = unit.save(result); !saved.ok()) return cAnswer::failure(saved.message());
        // Comes after the save and before the commit: a refused save returns without a review, and
        // an accepted one is committed together with it.
        if (in.review) result.set_review(unit, *in.review);
        if (auto done = unit.commit(); !done.ok()) return cAnswer::failure(done.message());
        return cAnswer::success(cTestResult::load_existing(result.pk()));
    } catch (const qzUnitOfWork::cFailedError& e) {
        return cAnswer::failure(e.what());
    }
}

qzResult::cResult<qzPathLab::cMeasurementType> store_measurement_type(const cMeasurementTypeInput& in)
{
    using cAnswer = qzResult::cResult<qzPathLab::cMeasurementType>;
    // Read committed: a laboratory or type another workstation has just made is found.
    qzUnitOfWork::cUnitOfWork unit({.read_committed = true});
    std::int64_t lab = 0;
    if (in.lab) {
        // Called only to pass on the comment. It goes by lab_name, not by the picked key, so the
        // two must mean the same laboratory.
        if (in.lab_comment)
            qzPathLab::create_measurement_org(unit, {.name = in.lab_name, .comment = in.lab_comment});
        lab = *in.lab;
    } else {
        lab = qzPathLab::create_measurement_org(unit, {.name = in.lab_name, .comment = in.lab_comment});
    }
    qzPathLab::cMeasurementType type = [&] {
        if (!in.existing) {
            auto found = qzPathLab::create_measurement_type(unit, lab, in.abbrev, in.unit, in.name);
            if (in.loinc) found.set_loinc(*in.loinc);
            if (in.comment) found.set_comment_type(*in.comment);
            return found;
        }
        qzPathLab::cMeasurementType changed = *in.existing;
        changed.set_pk_test_org(lab);
        changed.set_abbrev(in.abbrev);
        changed.set_name(in.name.empty() ? std::nullopt : std::optional<std::string>(in.name));
        changed.set_conversion_unit(in.unit);
        // Three outcomes: a given code is set, loinc_emptied clears it, and with neither (no code,
        // flag false) the stored code stays.
        if (in.loinc)
            changed.set_loinc(*in.loinc);
        else if (in.loinc_emptied)
            changed.set_loinc(std::optional<std::string>());
        changed.set_comment_type(in.comment);
        return changed;
    }();
    (void)unit.save(type);
    if (auto done = unit.commit(); !done.ok()) return cAnswer::failure(done.message());
    return cAnswer::success(qzPathLab::cMeasurementType::load_existing(type.pk()));
}

qzResult::cResult<qzPathLab::cTestOrg> store_test_org(const cTestOrgInput& in)
{
    using cAnswer = qzResult::cResult<qzPathLab::cTestOrg>;
    qzUnitOfWork::cUnitOfWork unit;
    std::optional<qzPathLab::cTestOrg> org = in.existing;
    if (org) {
        org->set_internal_name(in.name);
        org->set_contact(in.contact);
        org->set_comment(in.comment);
    } else {
        // org is still empty after this if nothing was picked or the load gave nothing; either way
        // the next line goes by name.
        if (in.picked) org = qzPathLab::cTestOrg::load(unit, *in.picked);
        if (!org) org = qzPathLab::create_test_org(unit, in.name);
        // Unlike the branch above, an empty contact or comment is skipped here, so a laboratory
        // reached by name keeps what it has.
        if (in.contact) org->set_contact(*in.contact);
        if (in.comment) org->set_comment(*in.comment);
    }
    (void)unit.save(*org);
    if (auto done = unit.commit(); !done.ok()) return cAnswer::failure(done.message());
    return cAnswer::success(qzPathLab::cTestOrg::load_existing(org->pk()));
}

}  // namespace qzPathLabStores
