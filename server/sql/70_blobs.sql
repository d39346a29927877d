-- Schema blobs: documents and their parts.
-- Loaded by server/bootstrap.sh as "qz-dbo" inside the one transaction of
-- the whole schema, with search_path = pg_catalog: name every object with
-- its schema. See server/README.md for how to add a relation.

CREATE SCHEMA blobs;
COMMENT ON SCHEMA blobs IS 'Quorel: documents and their parts';
GRANT USAGE ON SCHEMA blobs TO "qz-staff";

-- ===========================================================================
-- Document types: a list users extend and translate (name is the
-- untranslated key). The patient photograph has the fixed key 26, under
-- which the patient picture looks for it. The types shipped here are not
-- user defined; every type a practice adds is.

CREATE TABLE blobs.doc_type (
    pk serial PRIMARY KEY,
    name text NOT NULL UNIQUE CHECK (btrim(name) <> ''),
    is_user_defined boolean NOT NULL DEFAULT true
);
COMMENT ON TABLE blobs.doc_type IS 'kinds of document; name is the untranslated key of the translation';
GRANT SELECT, INSERT (name), UPDATE (name), DELETE ON blobs.doc_type TO "qz-staff";
GRANT USAGE ON SEQUENCE blobs.doc_type_pk_seq TO "qz-staff";
INSERT INTO blobs.doc_type (pk, name, is_user_defined) VALUES
    (1, 'discharge summary', false),
    (2, 'referral letter', false),
    (3, 'specialist report', false),
    (4, 'lab report', false),
    (5, 'imaging report', false),
    (6, 'scanned letter', false),
    (7, 'prescription', false),
    (8, 'certificate', false),
    (9, 'visual progress note', false),
    (10, 'consent form', false),
    (11, 'ECG', false),
    (12, 'photograph', false),
    (26, 'patient photograph', false);
SELECT pg_catalog.setval('blobs.doc_type_pk_seq', 100, false);
SELECT qz.register_notifying_table('blobs', 'doc_type', 'doc_type');

-- ===========================================================================
-- Documents: one paper or file set of a patient, filed under an encounter
-- and an episode of that patient (75_clin_one_patient.sql holds them to it).

CREATE TABLE blobs.doc_med (
    pk serial PRIMARY KEY,
    fk_type integer NOT NULL REFERENCES blobs.doc_type (pk),
    fk_encounter integer NOT NULL REFERENCES clin.encounter (pk),
    fk_episode integer NOT NULL REFERENCES clin.episode (pk),
    clin_when timestamp with time zone NOT NULL DEFAULT now(),
    comment text,
    ext_ref text,
    modified_when timestamp with time zone NOT NULL DEFAULT now(),
    modified_by text NOT NULL DEFAULT session_user,
    row_version integer NOT NULL DEFAULT 0
);
COMMENT ON TABLE blobs.doc_med IS 'documents of a patient: type, clinical date, comment, external reference';
CREATE INDEX idx_doc_med_encounter ON blobs.doc_med (fk_encounter);
CREATE INDEX idx_doc_med_episode ON blobs.doc_med (fk_episode);
CREATE INDEX idx_doc_med_type ON blobs.doc_med (fk_type);
CREATE TRIGGER tr_doc_med_stamp BEFORE INSERT OR UPDATE ON blobs.doc_med
    FOR EACH ROW EXECUTE FUNCTION clin.trf_stamp_modification();
GRANT SELECT,
    INSERT (fk_type, fk_encounter, fk_episode, clin_when, comment, ext_ref),
    UPDATE (fk_type, fk_encounter, fk_episode, clin_when, comment, ext_ref),
    DELETE ON blobs.doc_med TO "qz-staff";
GRANT USAGE ON SEQUENCE blobs.doc_med_pk_seq TO "qz-staff";
SELECT qz.register_notifying_table('blobs', 'doc_med', 'doc', 'fk_encounter', 'clin.encounter_patient(integer)');

-- The patient of a document: parts and descriptions notify with it.
CREATE FUNCTION blobs.doc_patient(_pk_doc integer)
    RETURNS integer
    LANGUAGE sql
    STABLE
    SET search_path = pg_catalog, pg_temp
AS $$
    SELECT e.fk_patient FROM blobs.doc_med d JOIN clin.encounter e ON e.pk = d.fk_encounter WHERE d.pk = _pk_doc
$$;
COMMENT ON FUNCTION blobs.doc_patient(integer) IS 'the patient key of a document';
GRANT EXECUTE ON FUNCTION blobs.doc_patient(integer) TO "qz-staff";

-- ===========================================================================
-- Parts: one stored file each, ordered by seq_idx from 1. Lists read the
-- views without the data column; the bytes move in chunks.

CREATE TABLE blobs.doc_obj (
    pk serial PRIMARY KEY,
    fk_doc integer NOT NULL REFERENCES blobs.doc_med (pk) ON DELETE CASCADE,
    seq_idx integer NOT NULL CHECK (seq_idx > 0),
    comment text,
    fk_intended_reviewer integer REFERENCES dem.staff (pk),
    filename text,
    data bytea NOT NULL DEFAULT ''::bytea,
    modified_when timestamp with time zone NOT NULL DEFAULT now(),
    modified_by text NOT NULL DEFAULT session_user,
    row_version integer NOT NULL DEFAULT 0
);
COMMENT ON TABLE blobs.doc_obj IS 'parts of a document: one stored file each, in order of seq_idx';
CREATE INDEX idx_doc_obj_doc ON blobs.doc_obj (fk_doc, seq_idx);
CREATE TRIGGER tr_doc_obj_stamp BEFORE INSERT OR UPDATE ON blobs.doc_obj
    FOR EACH ROW EXECUTE FUNCTION clin.trf_stamp_modification();
GRANT SELECT,
    INSERT (fk_doc, seq_idx, comment, fk_intended_reviewer, filename, data),
    UPDATE (fk_doc, seq_idx, comment, fk_intended_reviewer, filename, data),
    DELETE ON blobs.doc_obj TO "qz-staff";
GRANT USAGE ON SEQUENCE blobs.doc_obj_pk_seq TO "qz-staff";
SELECT qz.register_notifying_table('blobs', 'doc_obj', 'doc_page', 'fk_doc', 'blobs.doc_patient(integer)');

-- ===========================================================================
-- Free-text descriptions of a document, any number.

CREATE TABLE blobs.doc_desc (
    pk serial PRIMARY KEY,
    fk_doc integer NOT NULL REFERENCES blobs.doc_med (pk) ON DELETE CASCADE,
    text text NOT NULL
);
COMMENT ON TABLE blobs.doc_desc IS 'free-text descriptions of a document';
CREATE INDEX idx_doc_desc_doc ON blobs.doc_desc (fk_doc);
GRANT SELECT, INSERT (fk_doc, text), UPDATE (text), DELETE ON blobs.doc_desc TO "qz-staff";
GRANT USAGE ON SEQUENCE blobs.doc_desc_pk_seq TO "qz-staff";
SELECT qz.register_notifying_table('blobs', 'doc_desc', 'doc_desc', 'fk_doc', 'blobs.doc_patient(integer)');

-- ===========================================================================
-- Reviews: at most one per part and staff member. The reviewer is always
-- the staff row of the database account that writes it.

CREATE TABLE blobs.reviewed_doc_objs (
    pk serial PRIMARY KEY,
    fk_reviewed_row integer NOT NULL REFERENCES blobs.doc_obj (pk) ON DELETE CASCADE,
    fk_reviewer integer NOT NULL REFERENCES dem.staff (pk),
    is_technically_abnormal boolean NOT NULL,
    clinically_relevant boolean NOT NULL,
    comment text,
    reviewed_when timestamp with time zone NOT NULL DEFAULT now(),
    UNIQUE (fk_reviewed_row, fk_reviewer)
);
COMMENT ON TABLE blobs.reviewed_doc_objs IS 'reviews of document parts, one per part and staff member';

-- Nobody signs a review in another's name: the reviewer is set from the
-- writing account (the owner may write any row, for corrections).
CREATE FUNCTION blobs.trf_review_by_current_user()
    RETURNS trigger
    LANGUAGE plpgsql
    SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    _me integer := (SELECT pk FROM dem.staff WHERE db_user = session_user);
BEGIN
    IF pg_has_role(session_user, (SELECT datdba FROM pg_database WHERE datname = current_database()), 'MEMBER') THEN
        RETURN NEW;
    END IF;
    IF _me IS NULL THEN
        RAISE EXCEPTION 'review: account % is no member of staff', session_user
            USING ERRCODE = 'insufficient_privilege';
    END IF;
    IF TG_OP = 'UPDATE' AND OLD.fk_reviewer <> _me THEN
        RAISE EXCEPTION 'review: cannot change the review of another member of staff'
            USING ERRCODE = 'insufficient_privilege';
    END IF;
    NEW.fk_reviewer := _me;
    NEW.reviewed_when := now();
    RETURN NEW;
END;
$$;
CREATE TRIGGER tr_review_by_current_user BEFORE INSERT OR UPDATE ON blobs.reviewed_doc_objs
    FOR EACH ROW EXECUTE FUNCTION blobs.trf_review_by_current_user();
GRANT SELECT,
    INSERT (fk_reviewed_row, fk_reviewer, is_technically_abnormal, clinically_relevant, comment),
    UPDATE (is_technically_abnormal, clinically_relevant, comment)
    ON blobs.reviewed_doc_objs TO "qz-staff";
GRANT USAGE ON SEQUENCE blobs.reviewed_doc_objs_pk_seq TO "qz-staff";
SELECT qz.register_notifying_table('blobs', 'reviewed_doc_objs', 'reviewed_doc_objs');

-- ===========================================================================
-- Views.
--
-- The document lists read hundreds of rows at once: their type is
-- translated by joining its translation (as i18n._() would give it), so that
-- no function runs for every row.

CREATE VIEW blobs.v_doc_type AS
    SELECT t.pk AS pk_doc_type,
           t.name AS type,
           coalesce(tt.trans, t.name) AS l10n_type,
           t.is_user_defined,
           EXISTS (SELECT 1 FROM blobs.doc_med d WHERE d.fk_type = t.pk) AS is_in_use,
           t.xmin AS xmin_doc_type
      FROM blobs.doc_type t
      LEFT JOIN i18n.translations tt ON tt.orig = t.name AND tt.lang = (SELECT i18n.get_curr_lang());
COMMENT ON VIEW blobs.v_doc_type IS 'document types with their translation and whether documents use them';
GRANT SELECT ON blobs.v_doc_type TO "qz-staff";

CREATE VIEW blobs.v_doc_med AS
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
COMMENT ON VIEW blobs.v_doc_med IS 'documents with patient, type and episode';
GRANT SELECT ON blobs.v_doc_med TO "qz-staff";

CREATE VIEW blobs.v_obj4doc_no_data AS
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
COMMENT ON VIEW blobs.v_obj4doc_no_data IS 'document parts without their data, with their size and review state';
GRANT SELECT ON blobs.v_obj4doc_no_data TO "qz-staff";

-- The part with the highest seq_idx of each patient's newest photograph
-- document (by its date, then the one filed last): an older document's
-- part numbers say nothing about a newer picture.
CREATE VIEW blobs.v_latest_mugshot AS
    SELECT DISTINCT ON (e.fk_patient)
           e.fk_patient AS pk_patient,
           o.pk AS pk_obj,
           o.fk_doc AS pk_doc,
           o.seq_idx,
           o.comment AS obj_comment,
           pg_catalog.octet_length(o.data) AS size,
           d.clin_when AS date_generated
      FROM blobs.doc_obj o
      JOIN blobs.doc_med d ON d.pk = o.fk_doc
      JOIN clin.encounter e ON e.pk = d.fk_encounter
     WHERE d.fk_type = 26
     ORDER BY e.fk_patient, d.clin_when DESC, d.pk DESC, o.seq_idx DESC, o.pk DESC;
COMMENT ON VIEW blobs.v_latest_mugshot IS 'the current photograph part of each patient';
GRANT SELECT ON blobs.v_latest_mugshot TO "qz-staff";

CREATE VIEW blobs.v_reviewed_doc_objects AS
    SELECT r.pk AS pk_review,
           r.fk_reviewed_row AS pk_doc_obj,
           r.fk_reviewer AS pk_reviewer,
           s.short_alias AS reviewer,
           r.reviewed_when,
           r.is_technically_abnormal,
           r.clinically_relevant,
           (r.fk_reviewer IS NOT DISTINCT FROM o.fk_intended_reviewer) AS is_review_by_responsible_reviewer,
           (s.db_user = current_user) AS is_your_review,
           r.comment,
           r.xmin AS xmin_reviewed_doc_objs
      FROM blobs.reviewed_doc_objs r
      JOIN blobs.doc_obj o ON o.pk = r.fk_reviewed_row
      JOIN dem.staff s ON s.pk = r.fk_reviewer;
COMMENT ON VIEW blobs.v_reviewed_doc_objects IS 'reviews of document parts with reviewer and whose they are';
GRANT SELECT ON blobs.v_reviewed_doc_objects TO "qz-staff";

-- ===========================================================================
-- Deleting a document: its parts, descriptions and reviews go with it, and
-- the encounter given (the active one, or the document's own) keeps an
-- administrative note of what was deleted, so the record shows that a
-- document existed. Runs with the caller's rights.
CREATE FUNCTION blobs.delete_document(_pk_doc integer, _pk_encounter integer)
    RETURNS boolean
    LANGUAGE plpgsql
    SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    _doc record;
BEGIN
    SELECT d.pk, d.fk_episode, d.clin_when, d.comment, d.ext_ref, t.name AS type,
           (SELECT count(*) FROM blobs.doc_obj o WHERE o.fk_doc = d.pk) AS parts
      INTO _doc
      FROM blobs.doc_med d JOIN blobs.doc_type t ON t.pk = d.fk_type
     WHERE d.pk = _pk_doc
       FOR UPDATE OF d;
    IF NOT FOUND THEN
        RETURN false;
    END IF;
    INSERT INTO clin.clin_narrative (fk_encounter, fk_episode, soap_cat, narrative)
    VALUES (_pk_encounter, _doc.fk_episode, NULL,
            format('Deleted document: %s from %s (%s parts)%s%s', _doc.type,
                   to_char(_doc.clin_when, 'YYYY-MM-DD'), _doc.parts,
                   coalesce(', ref ' || _doc.ext_ref, ''),
                   coalesce(': ' || _doc.comment, '')));
    DELETE FROM blobs.doc_med WHERE pk = _pk_doc;
    RETURN true;
END;
$$;
COMMENT ON FUNCTION blobs.delete_document(integer, integer) IS
    'deletes a document with its parts and leaves a note of it in the given encounter';
GRANT EXECUTE ON FUNCTION blobs.delete_document(integer, integer) TO "qz-staff";
