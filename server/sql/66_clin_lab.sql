-- Schema clin, continued: laboratories, test types and test results with
-- their review (signing).
-- Loaded by server/bootstrap.sh as "qz-dbo" inside the one transaction of
-- the whole schema, with search_path = pg_catalog: name every object with
-- its schema. See server/README.md for how to add a relation.

-- ===========================================================================
-- Laboratories ("test organisations"): the name the practice uses for
-- them, optionally linked to an organisation.

CREATE TABLE clin.test_org (
    pk serial PRIMARY KEY,
    fk_org integer REFERENCES dem.org (pk) ON UPDATE CASCADE ON DELETE RESTRICT,
    internal_name text NOT NULL UNIQUE CHECK (btrim(internal_name) <> ''),
    contact text,
    comment text
);
COMMENT ON TABLE clin.test_org IS 'laboratories (test organisations) as the practice names them';
CREATE INDEX idx_test_org_org ON clin.test_org (fk_org);
GRANT SELECT, INSERT (fk_org, internal_name, contact, comment), UPDATE (fk_org, internal_name, contact, comment),
    DELETE ON clin.test_org TO "qz-staff";
GRANT USAGE ON SEQUENCE clin.test_org_pk_seq TO "qz-staff";
SELECT qz.register_notifying_table('clin', 'test_org', 'test_org');

CREATE VIEW clin.v_test_orgs AS
    SELECT tor.pk, tor.fk_org, tor.internal_name, tor.contact, tor.comment, tor.xmin AS xmin_test_org
      FROM clin.test_org tor;
COMMENT ON VIEW clin.v_test_orgs IS 'laboratories with their row version';
GRANT SELECT ON clin.v_test_orgs TO "qz-staff";

-- ===========================================================================
-- Test types. Types of different laboratories measuring the same thing are
-- unified under one meta type.

CREATE TABLE clin.meta_test_type (
    pk serial PRIMARY KEY,
    abbrev text NOT NULL UNIQUE CHECK (btrim(abbrev) <> ''),
    name text,
    loinc text,
    comment text
);
COMMENT ON TABLE clin.meta_test_type IS 'unifies test types of several laboratories that measure the same';
GRANT SELECT, INSERT (abbrev, name, loinc, comment), UPDATE (abbrev, name, loinc, comment), DELETE
    ON clin.meta_test_type TO "qz-staff";
GRANT USAGE ON SEQUENCE clin.meta_test_type_pk_seq TO "qz-staff";
SELECT qz.register_notifying_table('clin', 'meta_test_type', 'meta_test_type');

CREATE TABLE clin.test_type (
    pk serial PRIMARY KEY,
    fk_test_org integer NOT NULL REFERENCES clin.test_org (pk) ON UPDATE CASCADE ON DELETE RESTRICT,
    fk_meta_test_type integer REFERENCES clin.meta_test_type (pk) ON UPDATE CASCADE ON DELETE SET NULL,
    abbrev text NOT NULL CHECK (btrim(abbrev) <> ''),
    name text,
    loinc text,
    code text,
    coding_system text,
    comment text,
    conversion_unit text,
    -- Two workstations creating the same type at once get one row.
    UNIQUE NULLS NOT DISTINCT (fk_test_org, abbrev, name)
);
COMMENT ON TABLE clin.test_type IS 'what a laboratory measures; conversion_unit: the unit values are kept in';
CREATE INDEX idx_test_type_meta ON clin.test_type (fk_meta_test_type);
GRANT SELECT,
    INSERT (fk_test_org, fk_meta_test_type, abbrev, name, loinc, code, coding_system, comment, conversion_unit),
    UPDATE (fk_test_org, fk_meta_test_type, abbrev, name, loinc, code, coding_system, comment, conversion_unit),
    DELETE ON clin.test_type TO "qz-staff";
GRANT USAGE ON SEQUENCE clin.test_type_pk_seq TO "qz-staff";
SELECT qz.register_notifying_table('clin', 'test_type', 'test_type');

CREATE VIEW clin.v_unified_test_types AS
    SELECT tt.pk AS pk_test_type,
           coalesce(mtt.abbrev, tt.abbrev) AS unified_abbrev,
           coalesce(mtt.name, tt.name) AS unified_name,
           coalesce(mtt.loinc, tt.loinc) AS unified_loinc,
           tt.abbrev AS abbrev_tt,
           tt.name AS name_tt,
           tt.loinc AS loinc_tt,
           tt.code AS code_tt,
           tt.coding_system AS coding_system_tt,
           tt.comment AS comment_tt,
           tt.conversion_unit,
           tt.fk_test_org AS pk_test_org,
           mtt.pk AS pk_meta_test_type,
           mtt.abbrev AS abbrev_meta,
           mtt.name AS name_meta,
           mtt.loinc AS loinc_meta,
           mtt.comment AS comment_meta
      FROM clin.test_type tt
      LEFT JOIN clin.meta_test_type mtt ON mtt.pk = tt.fk_meta_test_type;
COMMENT ON VIEW clin.v_unified_test_types IS 'test types under the abbreviation and name of their meta type, where one is set';
GRANT SELECT ON clin.v_unified_test_types TO "qz-staff";

CREATE VIEW clin.v_test_types AS
    SELECT tt.pk AS pk_test_type,
           tt.abbrev,
           tt.name,
           tt.loinc,
           tt.code,
           tt.coding_system,
           tt.comment AS comment_type,
           tt.conversion_unit,
           tt.fk_test_org AS pk_test_org,
           tor.internal_name AS internal_name_org,
           tor.contact,
           tor.comment AS comment_org,
           tt.fk_meta_test_type AS pk_meta_test_type,
           mtt.abbrev AS abbrev_meta,
           mtt.name AS name_meta,
           tt.xmin AS xmin_test_type
      FROM clin.test_type tt
      JOIN clin.test_org tor ON tor.pk = tt.fk_test_org
      LEFT JOIN clin.meta_test_type mtt ON mtt.pk = tt.fk_meta_test_type;
COMMENT ON VIEW clin.v_test_types IS 'test types with their laboratory';
GRANT SELECT ON clin.v_test_types TO "qz-staff";

-- ===========================================================================
-- Test results: one value (numeric, text or both) of one type at one time
-- (clin_when); narrative holds the doctor's comment.

CREATE TABLE clin.test_result (
    pk serial PRIMARY KEY,
    fk_type integer NOT NULL REFERENCES clin.test_type (pk) ON UPDATE CASCADE ON DELETE RESTRICT,
    val_num numeric,
    val_alpha text,
    val_unit text,
    val_normal_min numeric,
    val_normal_max numeric,
    val_normal_range text,
    val_target_min numeric,
    val_target_max numeric,
    val_target_range text,
    abnormality_indicator text,
    norm_ref_group text,
    note_test_org text,
    material text,
    material_detail text,
    fk_intended_reviewer integer NOT NULL REFERENCES dem.staff (pk) ON UPDATE CASCADE ON DELETE RESTRICT,
    -- The lab request the result answers; requests are not kept yet.
    fk_request integer,
    CHECK (val_num IS NOT NULL OR coalesce(btrim(val_alpha), '') <> ''),
    FOREIGN KEY (fk_encounter) REFERENCES clin.encounter (pk),
    FOREIGN KEY (fk_episode) REFERENCES clin.episode (pk)
) INHERITS (clin.clin_root_item);
ALTER TABLE clin.test_result ALTER COLUMN soap_cat SET DEFAULT 'o';
COMMENT ON TABLE clin.test_result IS 'test results: one value of one test type at clin_when; narrative: the doctor''s comment';
CREATE INDEX idx_test_result_encounter ON clin.test_result (fk_encounter);
-- With the earliest time, as the notes' (a long record's other long table).
CREATE INDEX idx_test_result_episode ON clin.test_result (fk_episode, least(clin_when, modified_when));
CREATE INDEX idx_test_result_type ON clin.test_result (fk_type);
CREATE TRIGGER tr_test_result_stamp BEFORE INSERT OR UPDATE ON clin.test_result
    FOR EACH ROW EXECUTE FUNCTION clin.trf_stamp_modification();
GRANT SELECT,
    INSERT (clin_when, fk_encounter, fk_episode, narrative, soap_cat, fk_type, val_num, val_alpha, val_unit,
            val_normal_min, val_normal_max, val_normal_range, val_target_min, val_target_max, val_target_range,
            abnormality_indicator, norm_ref_group, note_test_org, material, material_detail, fk_intended_reviewer,
            fk_request),
    UPDATE (clin_when, fk_encounter, fk_episode, narrative, soap_cat, fk_type, val_num, val_alpha, val_unit,
            val_normal_min, val_normal_max, val_normal_range, val_target_min, val_target_max, val_target_range,
            abnormality_indicator, norm_ref_group, note_test_org, material, material_detail, fk_intended_reviewer,
            fk_request),
    DELETE ON clin.test_result TO "qz-staff";
GRANT USAGE ON SEQUENCE clin.test_result_pk_seq TO "qz-staff";
SELECT qz.register_notifying_table('clin', 'test_result', 'test_result', 'fk_encounter',
                                   'clin.encounter_patient(integer)');

-- The patient of a result: its review notifies under the result's signal.
CREATE FUNCTION clin.test_result_patient(_pk_test_result integer)
    RETURNS integer
    LANGUAGE sql
    STABLE
    SET search_path = pg_catalog, pg_temp
AS $$
    SELECT e.fk_patient FROM clin.test_result tr JOIN clin.encounter e ON e.pk = tr.fk_encounter
     WHERE tr.pk = _pk_test_result
$$;
COMMENT ON FUNCTION clin.test_result_patient(integer) IS 'the patient key of a test result';
GRANT EXECUTE ON FUNCTION clin.test_result_patient(integer) TO "qz-staff";

-- ===========================================================================
-- The review (signature) of a result: at most one per result; signing again
-- changes it. The reviewer defaults to the signing user's staff row.

CREATE TABLE clin.reviewed_test_results (
    pk serial PRIMARY KEY,
    fk_reviewed_row integer NOT NULL UNIQUE REFERENCES clin.test_result (pk) ON DELETE CASCADE,
    fk_reviewer integer NOT NULL DEFAULT clin.current_staff_pk() REFERENCES dem.staff (pk) ON UPDATE CASCADE,
    is_technically_abnormal boolean NOT NULL,
    clinically_relevant boolean NOT NULL,
    comment text,
    modified_when timestamp with time zone NOT NULL DEFAULT now(),
    modified_by text NOT NULL DEFAULT session_user,
    row_version integer NOT NULL DEFAULT 0
);
COMMENT ON TABLE clin.reviewed_test_results IS 'the review (signature) of a test result, one per result';
CREATE INDEX idx_reviewed_test_results_reviewer ON clin.reviewed_test_results (fk_reviewer);
CREATE TRIGGER tr_reviewed_test_results_stamp BEFORE INSERT OR UPDATE ON clin.reviewed_test_results
    FOR EACH ROW EXECUTE FUNCTION clin.trf_stamp_modification();
GRANT SELECT,
    INSERT (fk_reviewed_row, fk_reviewer, is_technically_abnormal, clinically_relevant, comment),
    UPDATE (fk_reviewer, is_technically_abnormal, clinically_relevant, comment),
    DELETE ON clin.reviewed_test_results TO "qz-staff";
GRANT USAGE ON SEQUENCE clin.reviewed_test_results_pk_seq TO "qz-staff";
SELECT qz.register_notifying_table('clin', 'reviewed_test_results', 'test_result', 'fk_reviewed_row',
                                   'clin.test_result_patient(integer)');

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
