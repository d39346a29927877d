-- A result's review carries its row version, so that a sign-off changes the
-- review only as it was read. The column sits inside the view's list, which
-- CREATE OR REPLACE cannot do: the view is made anew (nothing depends on it).

DROP VIEW clin.v_test_results;

CREATE VIEW clin.v_test_results AS
    SELECT tr.pk AS pk_test_result,
           e.fk_patient AS pk_patient,
           tr.fk_encounter AS pk_encounter,
           tr.fk_episode AS pk_episode,
           ep.fk_health_issue AS pk_health_issue,
           tr.clin_when,
           tr.narrative AS comment,
           tr.soap_cat,
           tr.val_num,
           tr.val_alpha,
           tr.val_unit,
           coalesce(tr.val_num::text, tr.val_alpha) AS unified_val,
           tr.val_normal_min,
           tr.val_normal_max,
           tr.val_normal_range,
           tr.val_target_min,
           tr.val_target_max,
           tr.val_target_range,
           -- The target range where one is recorded, else the normal range.
           CASE WHEN rng.has_target THEN tr.val_target_min ELSE tr.val_normal_min END AS unified_target_min,
           CASE WHEN rng.has_target THEN tr.val_target_max ELSE tr.val_normal_max END AS unified_target_max,
           CASE WHEN rng.has_target THEN tr.val_target_range ELSE tr.val_normal_range END AS unified_target_range,
           tr.abnormality_indicator,
           tr.norm_ref_group,
           tr.note_test_org,
           tr.material,
           tr.material_detail,
           tr.fk_intended_reviewer AS pk_intended_reviewer,
           intended.short_alias AS intended_reviewer,
           tr.fk_type AS pk_test_type,
           tr.fk_request AS pk_request,
           tt.abbrev AS abbrev_tt,
           tt.name AS name_tt,
           tt.loinc AS loinc_tt,
           tt.code AS code_tt,
           tt.comment AS comment_tt,
           tt.fk_test_org AS pk_test_org,
           tor.internal_name AS internal_name_org,
           tor.contact AS contact_test_org,
           tt.fk_meta_test_type AS pk_meta_test_type,
           mtt.abbrev AS abbrev_meta,
           mtt.name AS name_meta,
           mtt.comment AS comment_meta,
           coalesce(mtt.abbrev, tt.abbrev) AS unified_abbrev,
           coalesce(mtt.name, tt.name) AS unified_name,
           coalesce(mtt.loinc, tt.loinc) AS unified_loinc,
           ep.description AS episode,
           hi.description AS health_issue,
           (rtr.pk IS NOT NULL) AS reviewed,
           rtr.is_technically_abnormal,
           rtr.clinically_relevant AS is_clinically_relevant,
           rtr.comment AS review_comment,
           reviewer.short_alias AS last_reviewer,
           rtr.modified_when AS last_reviewed,
           rtr.row_version AS review_row_version,
           coalesce(rtr.fk_reviewer = me.pk, false) AS review_by_you,
           coalesce(tr.fk_intended_reviewer = me.pk, false) AS you_are_responsible,
           tr.modified_when,
           tr.modified_by,
           tr.row_version,
           tr.pk_item,
           tr.xmin AS xmin_test_result
      FROM clin.test_result tr
      JOIN clin.encounter e ON e.pk = tr.fk_encounter
      JOIN clin.episode ep ON ep.pk = tr.fk_episode
      LEFT JOIN clin.health_issue hi ON hi.pk = ep.fk_health_issue
      JOIN clin.test_type tt ON tt.pk = tr.fk_type
      JOIN clin.test_org tor ON tor.pk = tt.fk_test_org
      LEFT JOIN clin.meta_test_type mtt ON mtt.pk = tt.fk_meta_test_type
      LEFT JOIN clin.reviewed_test_results rtr ON rtr.fk_reviewed_row = tr.pk
      LEFT JOIN dem.staff reviewer ON reviewer.pk = rtr.fk_reviewer
      LEFT JOIN dem.staff intended ON intended.pk = tr.fk_intended_reviewer
      -- Once per query, not per row (OFFSET 0 keeps the planner from
      -- folding it into the rows): a patient may have thousands of results.
      CROSS JOIN (SELECT clin.current_staff_pk() AS pk OFFSET 0) me
      CROSS JOIN LATERAL (SELECT (tr.val_target_min IS NOT NULL OR tr.val_target_max IS NOT NULL
                                  OR coalesce(btrim(tr.val_target_range), '') <> '') AS has_target) rng;
COMMENT ON VIEW clin.v_test_results IS 'test results with patient, unified type, unified value and range, and review';
GRANT SELECT ON clin.v_test_results TO "qz-staff";
