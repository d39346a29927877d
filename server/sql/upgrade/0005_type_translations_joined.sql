-- Lists of documents, document parts and encounters translate their type
-- by joining its translation instead of running i18n._() for every row
-- (the parts of 500 documents read several times faster).

CREATE OR REPLACE VIEW blobs.v_doc_type AS
    SELECT t.pk AS pk_doc_type,
           t.name AS type,
           coalesce(tt.trans, t.name) AS l10n_type,
           t.is_user_defined,
           EXISTS (SELECT 1 FROM blobs.doc_med d WHERE d.fk_type = t.pk) AS is_in_use,
           t.xmin AS xmin_doc_type
      FROM blobs.doc_type t
      LEFT JOIN i18n.translations tt ON tt.orig = t.name AND tt.lang = (SELECT i18n.get_curr_lang());

CREATE OR REPLACE VIEW blobs.v_doc_med AS
    SELECT d.pk AS pk_doc,
           e.fk_patient AS pk_patient,
           d.fk_type AS pk_type,
           t.name AS type,
           coalesce(tt.trans, t.name) AS l10n_type,
           d.clin_when,
           d.comment,
           d.ext_ref,
           d.fk_episode AS pk_episode,
           ep.description AS episode,
           ep.fk_health_issue AS pk_health_issue,
           d.fk_encounter AS pk_encounter,
           (SELECT count(*) FROM blobs.doc_obj o WHERE o.fk_doc = d.pk) AS part_count,
           d.modified_when,
           d.modified_by,
           d.row_version,
           d.xmin AS xmin_doc_med
      FROM blobs.doc_med d
      JOIN clin.encounter e ON e.pk = d.fk_encounter
      JOIN clin.episode ep ON ep.pk = d.fk_episode
      JOIN blobs.doc_type t ON t.pk = d.fk_type
      LEFT JOIN i18n.translations tt ON tt.orig = t.name AND tt.lang = (SELECT i18n.get_curr_lang());

CREATE OR REPLACE VIEW blobs.v_obj4doc_no_data AS
    SELECT o.pk AS pk_obj,
           o.fk_doc AS pk_doc,
           e.fk_patient AS pk_patient,
           o.seq_idx,
           o.comment AS obj_comment,
           o.filename,
           o.fk_intended_reviewer AS pk_intended_reviewer,
           pg_catalog.octet_length(o.data) AS size,
           d.fk_type AS pk_type,
           t.name AS type,
           coalesce(tt.trans, t.name) AS l10n_type,
           d.clin_when AS date_generated,
           d.comment AS doc_comment,
           d.ext_ref,
           d.fk_episode AS pk_episode,
           d.fk_encounter AS pk_encounter,
           EXISTS (SELECT 1 FROM blobs.reviewed_doc_objs r WHERE r.fk_reviewed_row = o.pk) AS reviewed,
           EXISTS (SELECT 1 FROM blobs.reviewed_doc_objs r
                    WHERE r.fk_reviewed_row = o.pk AND r.fk_reviewer = o.fk_intended_reviewer)
               AS reviewed_by_intended_reviewer,
           EXISTS (SELECT 1 FROM blobs.reviewed_doc_objs r JOIN dem.staff s ON s.pk = r.fk_reviewer
                    WHERE r.fk_reviewed_row = o.pk AND s.db_user = current_user) AS reviewed_by_you,
           o.modified_when,
           o.modified_by,
           o.xmin AS xmin_doc_obj
      FROM blobs.doc_obj o
      JOIN blobs.doc_med d ON d.pk = o.fk_doc
      JOIN clin.encounter e ON e.pk = d.fk_encounter
      JOIN blobs.doc_type t ON t.pk = d.fk_type
      LEFT JOIN i18n.translations tt ON tt.orig = t.name AND tt.lang = (SELECT i18n.get_curr_lang());

CREATE OR REPLACE VIEW clin.v_pat_encounters AS
    SELECT e.pk AS pk_encounter,
           e.fk_patient AS pk_patient,
           e.started,
           e.last_affirmed,
           e.started AT TIME ZONE e.source_time_zone AS started_original_tz,
           e.last_affirmed AT TIME ZONE e.source_time_zone AS last_affirmed_original_tz,
           e.source_time_zone,
           e.fk_type AS pk_type,
           et.description AS type,
           coalesce(tt.trans, et.description) AS l10n_type,
           e.fk_location AS pk_location,
           e.reason_for_encounter,
           e.assessment_of_encounter,
           e.modified_when,
           e.modified_by,
           e.row_version,
           e.xmin AS xmin_encounter
      FROM clin.encounter e
      JOIN clin.encounter_type et ON et.pk = e.fk_type
      LEFT JOIN i18n.translations tt ON tt.orig = et.description AND tt.lang = (SELECT i18n.get_curr_lang());
