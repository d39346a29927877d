-- Schema clin, continued: allergies and intolerances, and each patient's
-- allergy state (whether allergies are known at all).
-- Loaded by server/bootstrap.sh as "qz-dbo" inside the one transaction of
-- the whole schema, with search_path = pg_catalog: name every object with
-- its schema. See server/README.md for how to add a relation.

-- ===========================================================================
-- Kinds of allergy item.

CREATE TABLE clin._enum_allergy_type (
    pk serial PRIMARY KEY,
    value text NOT NULL UNIQUE CHECK (btrim(value) <> '')
);
COMMENT ON TABLE clin._enum_allergy_type IS 'kinds of allergy item; value is the untranslated key of the translation';
GRANT SELECT ON clin._enum_allergy_type TO "qz-staff";
INSERT INTO clin._enum_allergy_type (value) VALUES ('allergy'), ('sensitivity');

-- ===========================================================================
-- Allergy items: a clinical item (clin_when: when noted, narrative: the
-- reaction) against one allergene.

CREATE TABLE clin.allergy (
    pk serial PRIMARY KEY,
    allergene text NOT NULL CHECK (btrim(allergene) <> ''),
    substance text,
    substance_code text,
    generics text,
    atc_code text,
    fk_type integer NOT NULL REFERENCES clin._enum_allergy_type (pk),
    generic_specific boolean NOT NULL DEFAULT false,
    definite boolean NOT NULL DEFAULT false,
    FOREIGN KEY (fk_encounter) REFERENCES clin.encounter (pk),
    FOREIGN KEY (fk_episode) REFERENCES clin.episode (pk)
) INHERITS (clin.clin_root_item);
ALTER TABLE clin.allergy ALTER COLUMN soap_cat SET DEFAULT 'o';
COMMENT ON TABLE clin.allergy IS 'allergies and intolerances: allergene, substance, reaction (narrative)';
CREATE INDEX idx_allergy_encounter ON clin.allergy (fk_encounter);
CREATE INDEX idx_allergy_episode ON clin.allergy (fk_episode);
CREATE TRIGGER tr_allergy_stamp BEFORE INSERT OR UPDATE ON clin.allergy
    FOR EACH ROW EXECUTE FUNCTION clin.trf_stamp_modification();
GRANT SELECT,
    INSERT (clin_when, fk_encounter, fk_episode, narrative, soap_cat, allergene, substance, substance_code, generics,
            atc_code, fk_type, generic_specific, definite),
    UPDATE (clin_when, fk_encounter, fk_episode, narrative, soap_cat, allergene, substance, substance_code, generics,
            atc_code, fk_type, generic_specific, definite),
    DELETE ON clin.allergy TO "qz-staff";
GRANT USAGE ON SEQUENCE clin.allergy_pk_seq TO "qz-staff";
SELECT qz.register_notifying_table('clin', 'allergy', 'allergy', 'fk_encounter', 'clin.encounter_patient(integer)');

CREATE VIEW clin.v_pat_allergies AS
    SELECT a.pk AS pk_allergy,
           e.fk_patient AS pk_patient,
           a.fk_encounter AS pk_encounter,
           a.fk_episode AS pk_episode,
           ep.fk_health_issue AS pk_health_issue,
           a.clin_when AS date,
           a.allergene,
           a.substance,
           a.substance_code,
           a.generics,
           a.atc_code,
           a.fk_type AS pk_type,
           t.value AS type,
           i18n._(t.value) AS l10n_type,
           a.generic_specific,
           a.definite,
           a.narrative AS reaction,
           coalesce(nullif(btrim(a.allergene), ''), a.substance) AS descriptor,
           a.soap_cat,
           a.modified_when,
           a.modified_by,
           a.row_version,
           a.pk_item,
           a.xmin AS xmin_allergy
      FROM clin.allergy a
      JOIN clin.encounter e ON e.pk = a.fk_encounter
      JOIN clin.episode ep ON ep.pk = a.fk_episode
      JOIN clin._enum_allergy_type t ON t.pk = a.fk_type;
COMMENT ON VIEW clin.v_pat_allergies IS 'allergies and intolerances with patient, type and display name';
GRANT SELECT ON clin.v_pat_allergies TO "qz-staff";

-- ===========================================================================
-- The allergy state: one row per patient (the unique key on fk_patient),
-- filed under an encounter of that patient. fk_patient is kept by the
-- server from the encounter, so it cannot disagree with it; workstations
-- create the row with ON CONFLICT DO NOTHING.

CREATE TABLE clin.allergy_state (
    pk serial PRIMARY KEY,
    fk_encounter integer NOT NULL REFERENCES clin.encounter (pk),
    -- No reference of its own: it follows the encounter's patient (below),
    -- so a merge of persons moves it with the encounter.
    fk_patient integer NOT NULL UNIQUE,
    -- NULL: unknown, 0: no known allergies, 1: has allergies
    has_allergy integer CHECK (has_allergy IN (0, 1)),
    comment text,
    last_confirmed timestamp with time zone,
    modified_when timestamp with time zone NOT NULL DEFAULT now(),
    modified_by text NOT NULL DEFAULT session_user,
    row_version integer NOT NULL DEFAULT 0
);
COMMENT ON TABLE clin.allergy_state IS 'whether a patient is known to have allergies; one row per patient';
CREATE INDEX idx_allergy_state_encounter ON clin.allergy_state (fk_encounter);
CREATE TRIGGER tr_allergy_state_stamp BEFORE INSERT OR UPDATE ON clin.allergy_state
    FOR EACH ROW EXECUTE FUNCTION clin.trf_stamp_modification();

CREATE FUNCTION clin.trf_allergy_state_patient()
    RETURNS trigger
    LANGUAGE plpgsql
    SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    NEW.fk_patient := clin.encounter_patient(NEW.fk_encounter);
    RETURN NEW;
END;
$$;
COMMENT ON FUNCTION clin.trf_allergy_state_patient() IS 'sets the patient of an allergy state from its encounter';
CREATE TRIGGER tr_allergy_state_patient BEFORE INSERT OR UPDATE OF fk_encounter ON clin.allergy_state
    FOR EACH ROW EXECUTE FUNCTION clin.trf_allergy_state_patient();

-- An encounter moved to another patient (a merge of two persons) takes
-- the state filed under it along.
CREATE FUNCTION clin.trf_encounter_moves_allergy_state()
    RETURNS trigger
    LANGUAGE plpgsql
    SECURITY DEFINER
    SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    UPDATE clin.allergy_state SET fk_patient = NEW.fk_patient WHERE fk_encounter = NEW.pk;
    RETURN NULL;
END;
$$;
REVOKE ALL ON FUNCTION clin.trf_encounter_moves_allergy_state() FROM PUBLIC;
CREATE TRIGGER tr_encounter_moves_allergy_state AFTER UPDATE OF fk_patient ON clin.encounter
    FOR EACH ROW WHEN (OLD.fk_patient IS DISTINCT FROM NEW.fk_patient)
    EXECUTE FUNCTION clin.trf_encounter_moves_allergy_state();

GRANT SELECT, INSERT (fk_encounter, has_allergy, comment, last_confirmed),
    UPDATE (fk_encounter, has_allergy, comment, last_confirmed), DELETE ON clin.allergy_state TO "qz-staff";
GRANT USAGE ON SEQUENCE clin.allergy_state_pk_seq TO "qz-staff";
SELECT qz.register_notifying_table('clin', 'allergy_state', 'allergy_state', 'fk_patient');

CREATE VIEW clin.v_pat_allergy_state AS
    SELECT s.pk AS pk_allergy_state,
           s.fk_patient AS pk_patient,
           s.fk_encounter AS pk_encounter,
           s.has_allergy,
           s.comment,
           s.last_confirmed,
           s.modified_when,
           s.modified_by,
           s.row_version,
           s.xmin AS xmin_allergy_state
      FROM clin.allergy_state s;
COMMENT ON VIEW clin.v_pat_allergy_state IS 'the allergy state of each patient';
GRANT SELECT ON clin.v_pat_allergy_state TO "qz-staff";
