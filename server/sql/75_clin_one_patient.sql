-- Schema clin, continued: every row filed under an encounter and an episode
-- belongs to one patient, the patient of both.
-- Loaded by server/bootstrap.sh as "qz-dbo" inside the one transaction of
-- the whole schema, with search_path = pg_catalog: name every object with
-- its schema. See server/README.md for how to add a relation.
--
-- After the documents: the rule reaches every table that holds both keys.
-- A row whose encounter is one patient's and whose episode another's would
-- show in two records at once (the views take the patient from one key or
-- the other), so the schema refuses it whatever client writes. A row gets
-- there in three ways, each checked here: it is stored or moved so; its
-- episode is moved under another patient's encounter; or an encounter is
-- given to another patient (only the owner may, as a merge of two persons
-- does, which moves all encounters of the person in one statement and so
-- keeps every row whole). The checks are constraint triggers: they look at
-- the end of the statement, and a correction that takes several statements
-- may defer them to the commit.

-- The patient of an episode: that of the encounter it was opened in.
CREATE FUNCTION clin.episode_patient(_pk_episode integer)
    RETURNS integer
    LANGUAGE sql
    STABLE
    SET search_path = pg_catalog, pg_temp
AS $$
    SELECT e.fk_patient FROM clin.episode ep JOIN clin.encounter e ON e.pk = ep.fk_encounter WHERE ep.pk = _pk_episode
$$;
COMMENT ON FUNCTION clin.episode_patient(integer) IS 'the patient key of an episode';
GRANT EXECUTE ON FUNCTION clin.episode_patient(integer) TO "qz-staff";

CREATE FUNCTION clin.trf_row_of_one_patient()
    RETURNS trigger
    LANGUAGE plpgsql
    SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    _of_encounter integer := clin.encounter_patient(NEW.fk_encounter);
    _of_episode integer := clin.episode_patient(NEW.fk_episode);
BEGIN
    IF _of_encounter IS DISTINCT FROM _of_episode THEN
        RAISE EXCEPTION '%.%: encounter % is of patient %, episode % of patient %',
            TG_TABLE_SCHEMA, TG_TABLE_NAME, NEW.fk_encounter, _of_encounter, NEW.fk_episode, _of_episode
            USING ERRCODE = 'integrity_constraint_violation',
                  HINT = 'A row is filed under an encounter and an episode of the same patient.';
    END IF;
    RETURN NULL;
END;
$$;
COMMENT ON FUNCTION clin.trf_row_of_one_patient() IS
    'refuses a row whose encounter and episode belong to different patients';

-- Every table with both keys; clin_root_item holds no rows, but an update
-- of it reaches its children, whose own triggers then check.
CREATE CONSTRAINT TRIGGER tr_clin_root_item_one_patient AFTER INSERT OR UPDATE OF fk_encounter, fk_episode
    ON clin.clin_root_item DEFERRABLE INITIALLY IMMEDIATE
    FOR EACH ROW EXECUTE FUNCTION clin.trf_row_of_one_patient();
CREATE CONSTRAINT TRIGGER tr_clin_narrative_one_patient AFTER INSERT OR UPDATE OF fk_encounter, fk_episode
    ON clin.clin_narrative DEFERRABLE INITIALLY IMMEDIATE
    FOR EACH ROW EXECUTE FUNCTION clin.trf_row_of_one_patient();
CREATE CONSTRAINT TRIGGER tr_hospital_stay_one_patient AFTER INSERT OR UPDATE OF fk_encounter, fk_episode
    ON clin.hospital_stay DEFERRABLE INITIALLY IMMEDIATE
    FOR EACH ROW EXECUTE FUNCTION clin.trf_row_of_one_patient();
CREATE CONSTRAINT TRIGGER tr_procedure_one_patient AFTER INSERT OR UPDATE OF fk_encounter, fk_episode
    ON clin.procedure DEFERRABLE INITIALLY IMMEDIATE
    FOR EACH ROW EXECUTE FUNCTION clin.trf_row_of_one_patient();
CREATE CONSTRAINT TRIGGER tr_allergy_one_patient AFTER INSERT OR UPDATE OF fk_encounter, fk_episode
    ON clin.allergy DEFERRABLE INITIALLY IMMEDIATE
    FOR EACH ROW EXECUTE FUNCTION clin.trf_row_of_one_patient();
CREATE CONSTRAINT TRIGGER tr_substance_intake_one_patient AFTER INSERT OR UPDATE OF fk_encounter, fk_episode
    ON clin.substance_intake DEFERRABLE INITIALLY IMMEDIATE
    FOR EACH ROW EXECUTE FUNCTION clin.trf_row_of_one_patient();
CREATE CONSTRAINT TRIGGER tr_vaccination_one_patient AFTER INSERT OR UPDATE OF fk_encounter, fk_episode
    ON clin.vaccination DEFERRABLE INITIALLY IMMEDIATE
    FOR EACH ROW EXECUTE FUNCTION clin.trf_row_of_one_patient();
CREATE CONSTRAINT TRIGGER tr_test_result_one_patient AFTER INSERT OR UPDATE OF fk_encounter, fk_episode
    ON clin.test_result DEFERRABLE INITIALLY IMMEDIATE
    FOR EACH ROW EXECUTE FUNCTION clin.trf_row_of_one_patient();
CREATE CONSTRAINT TRIGGER tr_doc_med_one_patient AFTER INSERT OR UPDATE OF fk_encounter, fk_episode
    ON blobs.doc_med DEFERRABLE INITIALLY IMMEDIATE
    FOR EACH ROW EXECUTE FUNCTION clin.trf_row_of_one_patient();

-- A row that a moved episode or encounter would split: one filed under the
-- episode (or, without one, under the encounter) whose other key is not of
-- the patient given; NULL when there is none. The item tables are reached
-- through their parent; a new table with both keys joins the list here as
-- well as above.
CREATE FUNCTION clin.row_split_from(_patient integer, _pk_episode integer, _pk_encounter integer)
    RETURNS text
    LANGUAGE plpgsql
    STABLE
    SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    _found text;
BEGIN
    IF _pk_episode IS NOT NULL THEN
        SELECT format('%s %s', i.tableoid::regclass, i.pk_item) INTO _found FROM clin.clin_root_item i
         WHERE i.fk_episode = _pk_episode AND clin.encounter_patient(i.fk_encounter) IS DISTINCT FROM _patient
         LIMIT 1;
        IF _found IS NULL THEN
            SELECT format('blobs.doc_med %s', d.pk) INTO _found FROM blobs.doc_med d
             WHERE d.fk_episode = _pk_episode AND clin.encounter_patient(d.fk_encounter) IS DISTINCT FROM _patient
             LIMIT 1;
        END IF;
    ELSE
        SELECT format('%s %s', i.tableoid::regclass, i.pk_item) INTO _found FROM clin.clin_root_item i
         WHERE i.fk_encounter = _pk_encounter AND clin.episode_patient(i.fk_episode) IS DISTINCT FROM _patient
         LIMIT 1;
        IF _found IS NULL THEN
            SELECT format('blobs.doc_med %s', d.pk) INTO _found FROM blobs.doc_med d
             WHERE d.fk_encounter = _pk_encounter AND clin.episode_patient(d.fk_episode) IS DISTINCT FROM _patient
             LIMIT 1;
        END IF;
    END IF;
    RETURN _found;
END;
$$;
COMMENT ON FUNCTION clin.row_split_from(integer, integer, integer) IS
    'a row of the episode (else of the encounter) whose other key is not of the patient; NULL when there is none';

CREATE FUNCTION clin.trf_episode_keeps_its_rows_whole()
    RETURNS trigger
    LANGUAGE plpgsql
    SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    _patient integer := clin.encounter_patient(NEW.fk_encounter);
    _split text := clin.row_split_from(_patient, NEW.pk, NULL);
BEGIN
    IF _split IS NOT NULL THEN
        RAISE EXCEPTION 'episode % cannot go under encounter % of patient %: % is of another patient''s encounter',
            NEW.pk, NEW.fk_encounter, _patient, _split
            USING ERRCODE = 'integrity_constraint_violation';
    END IF;
    RETURN NULL;
END;
$$;
COMMENT ON FUNCTION clin.trf_episode_keeps_its_rows_whole() IS
    'refuses moving an episode under another patient''s encounter while it holds rows of the first';
CREATE CONSTRAINT TRIGGER tr_episode_keeps_its_rows_whole AFTER UPDATE OF fk_encounter ON clin.episode
    DEFERRABLE INITIALLY IMMEDIATE
    FOR EACH ROW WHEN (OLD.fk_encounter IS DISTINCT FROM NEW.fk_encounter)
    EXECUTE FUNCTION clin.trf_episode_keeps_its_rows_whole();

CREATE FUNCTION clin.trf_encounter_keeps_its_rows_whole()
    RETURNS trigger
    LANGUAGE plpgsql
    SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    _episode integer;
    _split text := clin.row_split_from(NEW.fk_patient, NULL, NEW.pk);
BEGIN
    -- The episodes opened in the encounter go with it, and so their rows.
    FOR _episode IN SELECT pk FROM clin.episode WHERE fk_encounter = NEW.pk LOOP
        EXIT WHEN _split IS NOT NULL;
        _split := clin.row_split_from(NEW.fk_patient, _episode, NULL);
    END LOOP;
    IF _split IS NOT NULL THEN
        RAISE EXCEPTION 'encounter % cannot go to patient %: % would belong to two patients',
            NEW.pk, NEW.fk_patient, _split
            USING ERRCODE = 'integrity_constraint_violation';
    END IF;
    RETURN NULL;
END;
$$;
COMMENT ON FUNCTION clin.trf_encounter_keeps_its_rows_whole() IS
    'refuses giving an encounter to another patient when a row of it or of its episodes would be split';
CREATE CONSTRAINT TRIGGER tr_encounter_keeps_its_rows_whole AFTER UPDATE OF fk_patient ON clin.encounter
    DEFERRABLE INITIALLY IMMEDIATE
    FOR EACH ROW WHEN (OLD.fk_patient IS DISTINCT FROM NEW.fk_patient)
    EXECUTE FUNCTION clin.trf_encounter_keeps_its_rows_whole();
