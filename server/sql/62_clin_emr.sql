-- Schema clin, continued: the structure of the clinical record (encounters,
-- health issues, episodes), the tree of clinical items with the progress
-- notes, and the access audit of records.
-- Loaded by server/bootstrap.sh as "qz-dbo" inside the one transaction of
-- the whole schema, with search_path = pg_catalog: name every object with
-- its schema. See server/README.md for how to add a relation.

-- ===========================================================================
-- Bookkeeping columns shared by the record's tables: when and by whom a row
-- was last changed and how often. Filled by the server only, so they cannot
-- be forged.

CREATE FUNCTION clin.trf_stamp_modification()
    RETURNS trigger
    LANGUAGE plpgsql
    SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    NEW.modified_when := now();
    NEW.modified_by := session_user;
    IF TG_OP = 'INSERT' THEN
        NEW.row_version := 0;
    ELSE
        NEW.row_version := OLD.row_version + 1;
    END IF;
    RETURN NEW;
END;
$$;
COMMENT ON FUNCTION clin.trf_stamp_modification() IS 'sets modified_when, modified_by and row_version of a record row';

-- ===========================================================================
-- Encounter types. The type with key 0 is what an encounter gets whose type
-- description is unknown (a mistyped stored setting), so starting an
-- encounter never fails over its type; it cannot be deleted.

CREATE TABLE clin.encounter_type (
    pk serial PRIMARY KEY,
    description text NOT NULL UNIQUE CHECK (btrim(description) <> '')
);
COMMENT ON TABLE clin.encounter_type IS 'kinds of encounter; description is the untranslated key of the translation';
GRANT SELECT, INSERT (description), DELETE ON clin.encounter_type TO "qz-staff";
GRANT USAGE ON SEQUENCE clin.encounter_type_pk_seq TO "qz-staff";

INSERT INTO clin.encounter_type (pk, description) VALUES (0, 'in surgery');
INSERT INTO clin.encounter_type (description) VALUES ('chart review');

CREATE FUNCTION clin.trf_keep_fallback_encounter_type()
    RETURNS trigger
    LANGUAGE plpgsql
    SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    IF OLD.pk = 0 THEN
        -- Reported as a reference: the fall-back is always in use.
        RAISE EXCEPTION 'the fall-back encounter type [%] cannot be deleted', OLD.description
            USING ERRCODE = 'foreign_key_violation';
    END IF;
    RETURN OLD;
END;
$$;
CREATE TRIGGER tr_keep_fallback_encounter_type BEFORE DELETE ON clin.encounter_type
    FOR EACH ROW EXECUTE FUNCTION clin.trf_keep_fallback_encounter_type();

SELECT qz.register_notifying_table('clin', 'encounter_type', 'encounter_type');

-- ===========================================================================
-- Encounters: one contact between practice and patient. source_time_zone is
-- the zone of the workstation that recorded it, so its times can be shown
-- as they were seen there.

CREATE TABLE clin.encounter (
    pk serial PRIMARY KEY,
    fk_patient integer NOT NULL REFERENCES dem.identity (pk),
    fk_type integer NOT NULL DEFAULT 0 REFERENCES clin.encounter_type (pk),
    -- -1: no location
    fk_location integer NOT NULL DEFAULT -1,
    source_time_zone text NOT NULL DEFAULT current_setting('TimeZone'),
    started timestamp with time zone NOT NULL DEFAULT now(),
    last_affirmed timestamp with time zone NOT NULL DEFAULT now(),
    reason_for_encounter text,
    assessment_of_encounter text,
    modified_when timestamp with time zone NOT NULL DEFAULT now(),
    modified_by text NOT NULL DEFAULT session_user,
    row_version integer NOT NULL DEFAULT 0
);
COMMENT ON TABLE clin.encounter IS 'contacts between the practice and a patient; everything recorded is filed under one';
-- Read backwards it gives a patient's most recent encounter first.
CREATE INDEX idx_encounter_patient_affirmed ON clin.encounter (fk_patient, last_affirmed, pk);
-- Read backwards, a patient's encounters by their start, newest first: the
-- latest started one that holds a problem's items is found without sorting
-- the patient's record.
CREATE INDEX idx_encounter_patient_started ON clin.encounter (fk_patient, started, pk);
CREATE TRIGGER tr_encounter_stamp BEFORE INSERT OR UPDATE ON clin.encounter
    FOR EACH ROW EXECUTE FUNCTION clin.trf_stamp_modification();
GRANT SELECT,
    INSERT (fk_patient, fk_type, fk_location, source_time_zone, started, last_affirmed,
            reason_for_encounter, assessment_of_encounter),
    UPDATE (fk_type, fk_location, started, last_affirmed, reason_for_encounter, assessment_of_encounter),
    DELETE ON clin.encounter TO "qz-staff";
GRANT USAGE ON SEQUENCE clin.encounter_pk_seq TO "qz-staff";
SELECT qz.register_notifying_table('clin', 'encounter', 'encounter', 'fk_patient');

-- The patient of an encounter: rows that reach their patient through their
-- encounter notify with it.
CREATE FUNCTION clin.encounter_patient(_pk_encounter integer)
    RETURNS integer
    LANGUAGE sql
    STABLE
    SET search_path = pg_catalog, pg_temp
AS $$ SELECT fk_patient FROM clin.encounter WHERE pk = _pk_encounter $$;
COMMENT ON FUNCTION clin.encounter_patient(integer) IS 'the patient key of an encounter';
GRANT EXECUTE ON FUNCTION clin.encounter_patient(integer) TO "qz-staff";

-- A record's encounters are read hundreds at a time: the type is translated
-- by joining its translation (as i18n._() would give it), not by a function
-- run for every row.
CREATE VIEW clin.v_pat_encounters AS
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
COMMENT ON VIEW clin.v_pat_encounters IS 'encounters with their translated type and their times as recorded';
GRANT SELECT ON clin.v_pat_encounters TO "qz-staff";

-- Each patient's most recently affirmed encounter. Found through the index
-- for each patient (the cost of one record does not grow with its
-- encounters), translated once per row found.
CREATE VIEW clin.v_most_recent_encounters AS
    SELECT i.pk AS pk_patient,
           e.pk AS pk_encounter,
           e.started,
           e.last_affirmed,
           e.fk_type AS pk_type,
           coalesce(t.trans, et.description) AS l10n_type,
           e.reason_for_encounter,
           e.assessment_of_encounter
      FROM dem.identity i
     CROSS JOIN LATERAL (SELECT l.pk, l.started, l.last_affirmed, l.fk_type, l.reason_for_encounter,
                                l.assessment_of_encounter
                           FROM clin.encounter l
                          WHERE l.fk_patient = i.pk
                          ORDER BY l.last_affirmed DESC, l.pk DESC
                          LIMIT 1) e
      JOIN clin.encounter_type et ON et.pk = e.fk_type
      LEFT JOIN i18n.translations t ON t.orig = et.description AND t.lang = (SELECT i18n.get_curr_lang());
COMMENT ON VIEW clin.v_most_recent_encounters IS 'the latest affirmed encounter of each patient';
GRANT SELECT ON clin.v_most_recent_encounters TO "qz-staff";

-- ===========================================================================
-- Health issues: lasting conditions of a patient, who is the patient of the
-- encounter during which the issue was noted.

CREATE TABLE clin.health_issue (
    pk serial PRIMARY KEY,
    fk_encounter integer NOT NULL REFERENCES clin.encounter (pk),
    description text NOT NULL CHECK (btrim(description) <> ''),
    summary text,
    age_noted interval,
    laterality text CHECK (laterality IN ('na', 'sd', 'ds', 's', 'd')),
    grouping text,
    diagnostic_certainty_classification text CHECK (diagnostic_certainty_classification IN ('A', 'B', 'C', 'D')),
    is_active boolean NOT NULL DEFAULT true,
    clinically_relevant boolean NOT NULL DEFAULT true,
    is_confidential boolean NOT NULL DEFAULT false,
    is_cause_of_death boolean NOT NULL DEFAULT false,
    -- an operated-on condition (an appendectomy)
    is_operation boolean NOT NULL DEFAULT false,
    modified_when timestamp with time zone NOT NULL DEFAULT now(),
    modified_by text NOT NULL DEFAULT session_user,
    row_version integer NOT NULL DEFAULT 0
);
COMMENT ON TABLE clin.health_issue IS 'lasting conditions or themes of a patient';
CREATE INDEX idx_health_issue_encounter ON clin.health_issue (fk_encounter);
CREATE TRIGGER tr_health_issue_stamp BEFORE INSERT OR UPDATE ON clin.health_issue
    FOR EACH ROW EXECUTE FUNCTION clin.trf_stamp_modification();
GRANT SELECT,
    INSERT (fk_encounter, description, summary, age_noted, laterality, grouping,
            diagnostic_certainty_classification, is_active, clinically_relevant, is_confidential, is_cause_of_death,
            is_operation),
    UPDATE (fk_encounter, description, summary, age_noted, laterality, grouping,
            diagnostic_certainty_classification, is_active, clinically_relevant, is_confidential, is_cause_of_death,
            is_operation),
    DELETE ON clin.health_issue TO "qz-staff";
GRANT USAGE ON SEQUENCE clin.health_issue_pk_seq TO "qz-staff";
SELECT qz.register_notifying_table('clin', 'health_issue', 'health_issue', 'fk_encounter',
                                   'clin.encounter_patient(integer)');

CREATE VIEW clin.v_health_issues AS
    SELECT hi.pk AS pk_health_issue,
           e.fk_patient AS pk_patient,
           hi.fk_encounter AS pk_encounter,
           hi.description,
           hi.summary,
           hi.age_noted,
           hi.laterality,
           hi.grouping,
           hi.diagnostic_certainty_classification,
           hi.is_active,
           hi.clinically_relevant,
           hi.is_confidential,
           hi.is_cause_of_death,
           hi.is_operation,
           hi.modified_when,
           hi.modified_by,
           hi.row_version,
           hi.xmin AS xmin_health_issue
      FROM clin.health_issue hi
      JOIN clin.encounter e ON e.pk = hi.fk_encounter;
COMMENT ON VIEW clin.v_health_issues IS 'health issues with their patient';
GRANT SELECT ON clin.v_health_issues TO "qz-staff";

-- ===========================================================================
-- Episodes: periods of care for a problem, optionally under a health issue.
-- An issue with episodes cannot be deleted.

CREATE TABLE clin.episode (
    pk serial PRIMARY KEY,
    fk_health_issue integer REFERENCES clin.health_issue (pk),
    fk_encounter integer NOT NULL REFERENCES clin.encounter (pk),
    description text NOT NULL CHECK (btrim(description) <> ''),
    is_open boolean NOT NULL DEFAULT false,
    summary text,
    diagnostic_certainty_classification text CHECK (diagnostic_certainty_classification IN ('A', 'B', 'C', 'D')),
    modified_when timestamp with time zone NOT NULL DEFAULT now(),
    modified_by text NOT NULL DEFAULT session_user,
    row_version integer NOT NULL DEFAULT 0
);
COMMENT ON TABLE clin.episode IS 'periods of care for a problem; open while being worked on';
CREATE INDEX idx_episode_encounter ON clin.episode (fk_encounter);
CREATE INDEX idx_episode_health_issue ON clin.episode (fk_health_issue);
CREATE TRIGGER tr_episode_stamp BEFORE INSERT OR UPDATE ON clin.episode
    FOR EACH ROW EXECUTE FUNCTION clin.trf_stamp_modification();
GRANT SELECT,
    INSERT (fk_health_issue, fk_encounter, description, is_open, summary, diagnostic_certainty_classification),
    UPDATE (fk_health_issue, fk_encounter, description, is_open, summary, diagnostic_certainty_classification),
    DELETE ON clin.episode TO "qz-staff";
GRANT USAGE ON SEQUENCE clin.episode_pk_seq TO "qz-staff";
SELECT qz.register_notifying_table('clin', 'episode', 'episode', 'fk_encounter', 'clin.encounter_patient(integer)');

CREATE VIEW clin.v_pat_episodes AS
    SELECT ep.pk AS pk_episode,
           e.fk_patient AS pk_patient,
           ep.fk_health_issue AS pk_health_issue,
           hi.description AS health_issue,
           ep.fk_encounter AS pk_encounter,
           ep.description,
           ep.is_open AS episode_open,
           ep.summary,
           ep.diagnostic_certainty_classification,
           hi.diagnostic_certainty_classification AS diagnostic_certainty_classification_issue,
           hi.is_active AS issue_active,
           hi.clinically_relevant AS issue_clinically_relevant,
           ep.modified_when AS episode_modified_when,
           ep.modified_by AS episode_modified_by,
           ep.row_version,
           ep.xmin AS xmin_episode
      FROM clin.episode ep
      JOIN clin.encounter e ON e.pk = ep.fk_encounter
      LEFT JOIN clin.health_issue hi ON hi.pk = ep.fk_health_issue;
COMMENT ON VIEW clin.v_pat_episodes IS 'episodes with their patient and health issue';
GRANT SELECT ON clin.v_pat_episodes TO "qz-staff";

-- ===========================================================================
-- Clinical items. Every kind of item (progress note, procedure, hospital
-- stay, ...) is a table inheriting from clin.clin_root_item, so that a query
-- of the root sees all of them. Inheritance carries columns, defaults and
-- checks, not keys, references or triggers: each child declares those.

CREATE TABLE clin.clin_root_item (
    pk_item serial PRIMARY KEY,
    clin_when timestamp with time zone NOT NULL DEFAULT now(),
    fk_encounter integer NOT NULL REFERENCES clin.encounter (pk),
    fk_episode integer NOT NULL REFERENCES clin.episode (pk),
    narrative text,
    soap_cat text CHECK (soap_cat IN ('s', 'o', 'a', 'p')),
    modified_when timestamp with time zone NOT NULL DEFAULT now(),
    modified_by text NOT NULL DEFAULT session_user,
    row_version integer NOT NULL DEFAULT 0
);
COMMENT ON TABLE clin.clin_root_item IS 'the parent of every kind of clinical item; holds no rows of its own';
-- Moving items between episodes updates the root (and so every child).
GRANT SELECT, UPDATE (fk_episode) ON clin.clin_root_item TO "qz-staff";

-- The order of the categories wherever items are sorted by category;
-- items without category come last.
CREATE TABLE clin.soap_cat_ranks (
    pk serial PRIMARY KEY,
    rank integer NOT NULL UNIQUE,
    soap_cat text CHECK (soap_cat IN ('s', 'o', 'a', 'p')),
    UNIQUE NULLS NOT DISTINCT (soap_cat)
);
COMMENT ON TABLE clin.soap_cat_ranks IS 'sort rank of each SOAP category (NULL: administrative)';
GRANT SELECT ON clin.soap_cat_ranks TO "qz-staff";
INSERT INTO clin.soap_cat_ranks (rank, soap_cat) VALUES (1, 's'), (2, 'o'), (3, 'a'), (4, 'p'), (5, NULL);

-- Progress notes.
CREATE TABLE clin.clin_narrative (
    pk serial PRIMARY KEY,
    FOREIGN KEY (fk_encounter) REFERENCES clin.encounter (pk),
    FOREIGN KEY (fk_episode) REFERENCES clin.episode (pk)
) INHERITS (clin.clin_root_item);
COMMENT ON TABLE clin.clin_narrative IS 'progress notes: one text in one SOAP category (NULL: administrative)';
CREATE INDEX idx_narrative_encounter ON clin.clin_narrative (fk_encounter);
-- By episode and with each note's earliest time (recorded or changed): the
-- record tree orders the episodes by their first item, one entry each.
CREATE INDEX idx_narrative_episode ON clin.clin_narrative (fk_episode, least(clin_when, modified_when));
-- A patient's notes by their time, through her encounters: the newest notes
-- of the journal are found without sorting the patient's whole record.
CREATE INDEX idx_narrative_encounter_when ON clin.clin_narrative (fk_encounter, clin_when) WHERE narrative IS NOT NULL;
CREATE TRIGGER tr_clin_narrative_stamp BEFORE INSERT OR UPDATE ON clin.clin_narrative
    FOR EACH ROW EXECUTE FUNCTION clin.trf_stamp_modification();
GRANT SELECT, INSERT (clin_when, fk_encounter, fk_episode, narrative, soap_cat),
    UPDATE (clin_when, fk_encounter, fk_episode, narrative, soap_cat), DELETE ON clin.clin_narrative TO "qz-staff";
GRANT USAGE ON SEQUENCE clin.clin_narrative_pk_seq, clin.clin_root_item_pk_item_seq TO "qz-staff";

-- A note's text, category and time are its author's: another user may file
-- it under another encounter or episode, but neither rewrite nor delete it.
-- The client lists only one's own notes for editing; this holds whatever
-- client writes. The author is the note's modified_by, so a move keeps it
-- (the audit trail has who moved it); otherwise a move would hand the note
-- to whoever moved it. The database owner (merges, corrections under the
-- owner's password) may change and delete any note. Named to run after
-- tr_clin_narrative_stamp, whose stamp it corrects.
CREATE FUNCTION clin.trf_narrative_author_only()
    RETURNS trigger
    LANGUAGE plpgsql
    SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    IF TG_OP = 'UPDATE'
       AND NEW.narrative IS NOT DISTINCT FROM OLD.narrative
       AND NEW.soap_cat IS NOT DISTINCT FROM OLD.soap_cat
       AND NEW.clin_when IS NOT DISTINCT FROM OLD.clin_when THEN
        NEW.modified_by := OLD.modified_by;
        RETURN NEW;
    END IF;
    IF OLD.modified_by IS NOT DISTINCT FROM session_user
       OR pg_has_role(session_user,
                      (SELECT datdba FROM pg_database WHERE datname = current_database()), 'MEMBER') THEN
        RETURN CASE WHEN TG_OP = 'DELETE' THEN OLD ELSE NEW END;
    END IF;
    RAISE EXCEPTION 'progress note % was written by %: only its author may change or delete it',
                    OLD.pk, OLD.modified_by
        USING ERRCODE = 'insufficient_privilege';
END;
$$;
COMMENT ON FUNCTION clin.trf_narrative_author_only() IS 'refuses changes of text, category and time, and deletes, of another user''s note; a move keeps the author';
CREATE TRIGGER tr_clin_narrative_stamp_author_only BEFORE UPDATE OR DELETE ON clin.clin_narrative
    FOR EACH ROW EXECUTE FUNCTION clin.trf_narrative_author_only();

SELECT qz.register_notifying_table('clin', 'clin_narrative', 'clin_narrative', 'fk_encounter',
                                   'clin.encounter_patient(integer)');

-- A note is stored once: one text (ignoring case) in one category (none
-- equal to none) under one episode and one encounter, and so one patient.
-- The client looks for such a note before it stores one; this index keeps
-- two workstations saving at the same moment from both inserting it. The
-- text enters as a digest, since a note may be longer than an index entry
-- can be. The database is UTF8 (bootstrap.sh makes it so), so the
-- conversion below is the identity and the digest immutable.
CREATE FUNCTION clin.narrative_key(_narrative text)
    RETURNS bytea
    LANGUAGE sql
    IMMUTABLE STRICT PARALLEL SAFE
    SET search_path = pg_catalog, pg_temp
AS $$ SELECT sha256(convert_to(lower(_narrative), 'UTF8')) $$;
COMMENT ON FUNCTION clin.narrative_key(text) IS 'what makes two note texts one: the digest of the lower-cased text';
GRANT EXECUTE ON FUNCTION clin.narrative_key(text) TO "qz-staff";

-- (Re)builds that index. Notes that a database holds twice from before the
-- rule are all kept: the first of each group (lowest key) is in the index,
-- so a new copy of it is refused as well, and the later copies stay outside
-- it as they were recorded. Gives the number of rows left outside. Run by
-- the owner (here, and by a migration of an older database).
CREATE FUNCTION clin.create_narrative_unique_index()
    RETURNS integer
    LANGUAGE plpgsql
    SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    _later integer[];
BEGIN
    -- No note may arrive between finding the copies and building the index.
    LOCK TABLE clin.clin_narrative IN SHARE MODE;
    SELECT array_agg(pk ORDER BY pk) INTO _later
      FROM (SELECT pk,
                   row_number() OVER (PARTITION BY fk_encounter, fk_episode, soap_cat,
                                                   clin.narrative_key(narrative)
                                      ORDER BY pk) AS nth
              FROM clin.clin_narrative) n
     WHERE nth > 1;
    DROP INDEX IF EXISTS clin.idx_narrative_unique_note;
    IF _later IS NULL THEN
        CREATE UNIQUE INDEX idx_narrative_unique_note ON clin.clin_narrative
            (fk_encounter, fk_episode, soap_cat, clin.narrative_key(narrative)) NULLS NOT DISTINCT;
    ELSE
        RAISE WARNING 'clin.clin_narrative: % notes repeat an earlier one and are kept outside the unique index',
            cardinality(_later);
        EXECUTE format('CREATE UNIQUE INDEX idx_narrative_unique_note ON clin.clin_narrative '
                       '(fk_encounter, fk_episode, soap_cat, clin.narrative_key(narrative)) NULLS NOT DISTINCT '
                       'WHERE pk <> ALL (%L::integer[])', _later);
    END IF;
    RETURN coalesce(cardinality(_later), 0);
END;
$$;
COMMENT ON FUNCTION clin.create_narrative_unique_index() IS
    'builds the unique index of progress notes; earlier repeats of a note stay, outside the index';
REVOKE ALL ON FUNCTION clin.create_narrative_unique_index() FROM PUBLIC;
SELECT clin.create_narrative_unique_index();

-- Hospital stays: clin_when is the admission, narrative the hospital.
CREATE TABLE clin.hospital_stay (
    pk serial PRIMARY KEY,
    discharge timestamp with time zone,
    FOREIGN KEY (fk_encounter) REFERENCES clin.encounter (pk),
    FOREIGN KEY (fk_episode) REFERENCES clin.episode (pk)
) INHERITS (clin.clin_root_item);
COMMENT ON TABLE clin.hospital_stay IS 'hospital stays: admission (clin_when), discharge, hospital (narrative)';
CREATE INDEX idx_hospital_stay_encounter ON clin.hospital_stay (fk_encounter);
CREATE INDEX idx_hospital_stay_episode ON clin.hospital_stay (fk_episode);
CREATE TRIGGER tr_hospital_stay_stamp BEFORE INSERT OR UPDATE ON clin.hospital_stay
    FOR EACH ROW EXECUTE FUNCTION clin.trf_stamp_modification();
GRANT SELECT, INSERT (clin_when, fk_encounter, fk_episode, narrative, soap_cat, discharge),
    UPDATE (clin_when, fk_encounter, fk_episode, narrative, soap_cat, discharge), DELETE
    ON clin.hospital_stay TO "qz-staff";
GRANT USAGE ON SEQUENCE clin.hospital_stay_pk_seq TO "qz-staff";
SELECT qz.register_notifying_table('clin', 'hospital_stay', 'hospital_stay', 'fk_encounter',
                                   'clin.encounter_patient(integer)');

-- Performed procedures: clin_when is the date performed, narrative the
-- procedure; the place is a hospital stay or a free text, never both.
CREATE TABLE clin.procedure (
    pk serial PRIMARY KEY,
    clin_end timestamp with time zone,
    is_ongoing boolean NOT NULL DEFAULT false,
    clin_where text,
    fk_hospital_stay integer REFERENCES clin.hospital_stay (pk),
    FOREIGN KEY (fk_encounter) REFERENCES clin.encounter (pk),
    FOREIGN KEY (fk_episode) REFERENCES clin.episode (pk),
    CHECK (fk_hospital_stay IS NULL OR clin_where IS NULL)
) INHERITS (clin.clin_root_item);
ALTER TABLE clin.procedure ALTER COLUMN soap_cat SET DEFAULT 'p';
COMMENT ON TABLE clin.procedure IS 'performed procedures: date (clin_when), end or ongoing, place, procedure (narrative)';
CREATE INDEX idx_procedure_encounter ON clin.procedure (fk_encounter);
CREATE INDEX idx_procedure_episode ON clin.procedure (fk_episode);
CREATE TRIGGER tr_procedure_stamp BEFORE INSERT OR UPDATE ON clin.procedure
    FOR EACH ROW EXECUTE FUNCTION clin.trf_stamp_modification();
GRANT SELECT,
    INSERT (clin_when, fk_encounter, fk_episode, narrative, soap_cat, clin_end, is_ongoing, clin_where, fk_hospital_stay),
    UPDATE (clin_when, fk_encounter, fk_episode, narrative, soap_cat, clin_end, is_ongoing, clin_where, fk_hospital_stay),
    DELETE ON clin.procedure TO "qz-staff";
GRANT USAGE ON SEQUENCE clin.procedure_pk_seq TO "qz-staff";
SELECT qz.register_notifying_table('clin', 'procedure', 'procedure', 'fk_encounter',
                                   'clin.encounter_patient(integer)');

-- ---------------------------------------------------------------------------
-- Views over the items.

-- Progress notes with their patient, issue and author.
CREATE VIEW clin.v_pat_narrative AS
    SELECT n.pk AS pk_narrative,
           e.fk_patient AS pk_patient,
           n.fk_encounter AS pk_encounter,
           n.fk_episode AS pk_episode,
           ep.fk_health_issue AS pk_health_issue,
           n.clin_when AS date,
           n.soap_cat,
           n.narrative,
           coalesce(s.short_alias, n.modified_by) AS provider,
           n.modified_when,
           n.modified_by,
           n.row_version,
           n.pk_item,
           n.xmin AS xmin_clin_narrative
      FROM clin.clin_narrative n
      JOIN clin.encounter e ON e.pk = n.fk_encounter
      JOIN clin.episode ep ON ep.pk = n.fk_episode
      LEFT JOIN dem.staff s ON s.db_user = n.modified_by;
COMMENT ON VIEW clin.v_pat_narrative IS 'progress notes with patient, health issue and author';
GRANT SELECT ON clin.v_pat_narrative TO "qz-staff";

-- Every clinical item of every kind.
CREATE VIEW clin.v_pat_items AS
    SELECT ri.pk_item,
           e.fk_patient AS pk_patient,
           ri.fk_encounter AS pk_encounter,
           ri.fk_episode AS pk_episode,
           ep.fk_health_issue AS pk_health_issue,
           ri.clin_when,
           ri.soap_cat,
           ri.narrative,
           ri.modified_when,
           ri.modified_by,
           ri.row_version,
           ri.tableoid::regclass::text AS src_table
      FROM clin.clin_root_item ri
      JOIN clin.encounter e ON e.pk = ri.fk_encounter
      JOIN clin.episode ep ON ep.pk = ri.fk_episode;
COMMENT ON VIEW clin.v_pat_items IS 'every clinical item with its patient and source table';
GRANT SELECT ON clin.v_pat_items TO "qz-staff";

-- The chronological journal of the record: every clinical item.
CREATE VIEW clin.v_emr_journal AS
    SELECT e.fk_patient AS pk_patient,
           ri.fk_encounter AS pk_encounter,
           ri.fk_episode AS pk_episode,
           ep.fk_health_issue AS pk_health_issue,
           pg_catalog.to_char(ri.clin_when, 'YYYY-MM-DD') AS date,
           ri.clin_when,
           coalesce(ri.soap_cat, '') AS soap_cat,
           ri.soap_cat AS real_soap_cat,
           ri.narrative,
           ri.tableoid::regclass::text AS src_table,
           r.rank AS scr,
           ri.modified_when,
           pg_catalog.to_char(ri.modified_when, 'YYYY-MM-DD HH24:MI') AS date_modified,
           coalesce(s.short_alias, ri.modified_by) AS modified_by,
           ri.row_version,
           ri.pk_item AS src_pk
      FROM clin.clin_root_item ri
      JOIN clin.encounter e ON e.pk = ri.fk_encounter
      JOIN clin.episode ep ON ep.pk = ri.fk_episode
      LEFT JOIN clin.soap_cat_ranks r ON r.soap_cat IS NOT DISTINCT FROM ri.soap_cat
      LEFT JOIN dem.staff s ON s.db_user = ri.modified_by;
COMMENT ON VIEW clin.v_emr_journal IS 'every clinical item as a journal row';
GRANT SELECT ON clin.v_emr_journal TO "qz-staff";

-- The texts searched across all records: items, episode and issue names,
-- reasons for and assessments of encounters.
CREATE VIEW clin.v_narrative4search AS
    SELECT e.fk_patient AS pk_patient,
           ri.fk_encounter AS pk_encounter,
           ri.fk_episode AS pk_episode,
           ep.fk_health_issue AS pk_health_issue,
           ri.soap_cat,
           ri.narrative,
           ri.clin_when,
           ri.tableoid::regclass::text AS src_table,
           ri.pk_item AS src_pk
      FROM clin.clin_root_item ri
      JOIN clin.encounter e ON e.pk = ri.fk_encounter
      JOIN clin.episode ep ON ep.pk = ri.fk_episode
     WHERE ri.narrative IS NOT NULL
    UNION ALL
    SELECT e.fk_patient, ep.fk_encounter, ep.pk, ep.fk_health_issue, NULL, ep.description, ep.modified_when,
           'clin.episode', ep.pk
      FROM clin.episode ep
      JOIN clin.encounter e ON e.pk = ep.fk_encounter
    UNION ALL
    SELECT e.fk_patient, hi.fk_encounter, NULL, hi.pk, NULL, hi.description, hi.modified_when,
           'clin.health_issue', hi.pk
      FROM clin.health_issue hi
      JOIN clin.encounter e ON e.pk = hi.fk_encounter
    UNION ALL
    SELECT e.fk_patient, e.pk, NULL, NULL, NULL, e.reason_for_encounter, e.started, 'clin.encounter', e.pk
      FROM clin.encounter e
     WHERE e.reason_for_encounter IS NOT NULL
    UNION ALL
    SELECT e.fk_patient, e.pk, NULL, NULL, NULL, e.assessment_of_encounter, e.last_affirmed, 'clin.encounter', e.pk
      FROM clin.encounter e
     WHERE e.assessment_of_encounter IS NOT NULL;
COMMENT ON VIEW clin.v_narrative4search IS 'the texts of all records, for searching across them';
GRANT SELECT ON clin.v_narrative4search TO "qz-staff";

-- ===========================================================================
-- Access to a clinical record, in the audit line.

CREATE FUNCTION qz.log_access2emr(_action text)
    RETURNS void
    LANGUAGE plpgsql
    SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    IF _action IS NULL OR btrim(_action) = '' THEN
        RAISE EXCEPTION 'an access to a record needs a description' USING ERRCODE = 'invalid_parameter_value';
    END IF;
    INSERT INTO qz.access_log (user_action) VALUES ('EMR access: ' || _action);
END;
$$;
COMMENT ON FUNCTION qz.log_access2emr(text) IS 'writes the access to a clinical record into the audit line';
REVOKE ALL ON FUNCTION qz.log_access2emr(text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION qz.log_access2emr(text) TO "qz-staff";
