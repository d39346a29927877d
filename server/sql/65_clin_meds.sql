-- Schema clin, continued: patients' medication (substance intake),
-- vaccines with their indications, and vaccinations.
-- Loaded by server/bootstrap.sh as "qz-dbo" inside the one transaction of
-- the whole schema, with search_path = pg_catalog: name every object with
-- its schema. See server/README.md for how to add a relation.

-- ===========================================================================
-- Substance intake: the patient takes (or took) one consumable substance,
-- or one component of a branded drug, never both. clin_when is the start,
-- narrative the notes.

CREATE TABLE clin.substance_intake (
    pk serial PRIMARY KEY,
    fk_substance integer REFERENCES ref.consumable_substance (pk),
    fk_drug_component integer REFERENCES ref.lnk_substance2brand (pk),
    -- Only for a substance: a drug's preparation belongs to the drug.
    preparation text CHECK (btrim(preparation) <> ''),
    discontinued timestamp with time zone,
    discontinue_reason text,
    schedule text,
    duration interval,
    is_long_term boolean,
    aim text,
    intake_is_approved_of boolean NOT NULL DEFAULT false,
    FOREIGN KEY (fk_encounter) REFERENCES clin.encounter (pk),
    FOREIGN KEY (fk_episode) REFERENCES clin.episode (pk),
    CHECK (num_nonnulls(fk_substance, fk_drug_component) = 1),
    CHECK (fk_drug_component IS NULL OR preparation IS NULL)
) INHERITS (clin.clin_root_item);
ALTER TABLE clin.substance_intake ALTER COLUMN soap_cat SET DEFAULT 'p';
COMMENT ON TABLE clin.substance_intake IS
    'medication: a substance or drug component taken, start (clin_when), schedule, duration, notes (narrative)';
CREATE INDEX idx_substance_intake_encounter ON clin.substance_intake (fk_encounter);
CREATE INDEX idx_substance_intake_episode ON clin.substance_intake (fk_episode);
CREATE INDEX idx_substance_intake_substance ON clin.substance_intake (fk_substance);
CREATE INDEX idx_substance_intake_component ON clin.substance_intake (fk_drug_component);
CREATE TRIGGER tr_substance_intake_stamp BEFORE INSERT OR UPDATE ON clin.substance_intake
    FOR EACH ROW EXECUTE FUNCTION clin.trf_stamp_modification();

-- One intake per drug component and patient. The patient is that of the
-- encounter, so a unique index cannot say it; a lock per patient keeps two
-- workstations from adding the same component at once.
CREATE FUNCTION clin.trf_prevent_duplicate_component()
    RETURNS trigger
    LANGUAGE plpgsql
    SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    _patient integer;
BEGIN
    IF NEW.fk_drug_component IS NULL THEN
        RETURN NEW;
    END IF;
    _patient := clin.encounter_patient(NEW.fk_encounter);
    PERFORM pg_advisory_xact_lock(hashtext('clin.substance_intake'), _patient);
    IF EXISTS (SELECT 1
                 FROM clin.substance_intake si
                 JOIN clin.encounter e ON e.pk = si.fk_encounter
                WHERE si.fk_drug_component = NEW.fk_drug_component
                  AND e.fk_patient = _patient
                  AND si.pk IS DISTINCT FROM NEW.pk) THEN
        RAISE EXCEPTION 'prevent_duplicate_component: patient [%] already takes drug component [%]',
            _patient, NEW.fk_drug_component
            USING ERRCODE = 'unique_violation';
    END IF;
    RETURN NEW;
END;
$$;
COMMENT ON FUNCTION clin.trf_prevent_duplicate_component() IS
    'refuses a second intake of the same drug component for one patient';
CREATE TRIGGER tr_prevent_duplicate_component BEFORE INSERT OR UPDATE OF fk_drug_component, fk_encounter
    ON clin.substance_intake FOR EACH ROW EXECUTE FUNCTION clin.trf_prevent_duplicate_component();

-- An intake holds its drug while it is being stored: a rename of the drug
-- (refused once the intake is there, 42_ref_meds.sql) waits for it, and
-- reads it, instead of passing it by unseen. The lock is shared, so
-- intakes of one drug for several patients do not wait for each other.
CREATE FUNCTION clin.trf_intake_holds_its_drug()
    RETURNS trigger
    LANGUAGE plpgsql
    SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    PERFORM 1 FROM ref.branded_drug b JOIN ref.lnk_substance2brand l ON l.fk_brand = b.pk
     WHERE l.pk = NEW.fk_drug_component
       FOR SHARE OF b;
    RETURN NEW;
END;
$$;
COMMENT ON FUNCTION clin.trf_intake_holds_its_drug() IS
    'locks the drug of an intake''s component against a concurrent rename';
CREATE TRIGGER tr_intake_holds_its_drug BEFORE INSERT OR UPDATE OF fk_drug_component ON clin.substance_intake
    FOR EACH ROW WHEN (NEW.fk_drug_component IS NOT NULL) EXECUTE FUNCTION clin.trf_intake_holds_its_drug();

GRANT SELECT,
    INSERT (clin_when, fk_encounter, fk_episode, narrative, soap_cat, fk_substance, fk_drug_component, preparation,
            discontinued, discontinue_reason, schedule, duration, is_long_term, aim, intake_is_approved_of),
    UPDATE (clin_when, fk_encounter, fk_episode, narrative, soap_cat, fk_substance, fk_drug_component, preparation,
            discontinued, discontinue_reason, schedule, duration, is_long_term, aim, intake_is_approved_of),
    DELETE ON clin.substance_intake TO "qz-staff";
GRANT USAGE ON SEQUENCE clin.substance_intake_pk_seq TO "qz-staff";
SELECT qz.register_notifying_table('clin', 'substance_intake', 'substance_intake', 'fk_encounter',
                                   'clin.encounter_patient(integer)');

CREATE VIEW clin.v_pat_substance_intake AS
    SELECT si.pk AS pk_substance_intake,
           e.fk_patient AS pk_patient,
           si.fk_encounter AS pk_encounter,
           si.fk_episode AS pk_episode,
           ep.description AS episode,
           ep.fk_health_issue AS pk_health_issue,
           si.clin_when AS started,
           si.discontinued,
           si.discontinue_reason,
           si.schedule,
           si.duration,
           si.is_long_term,
           si.aim,
           si.narrative AS notes,
           si.intake_is_approved_of,
           -- Unknown (NULL) when neither a discontinuation, nor long-term
           -- use, nor a duration tells.
           CASE
               WHEN si.discontinued IS NOT NULL AND si.discontinued <= now() THEN false
               WHEN si.is_long_term THEN true
               WHEN si.duration IS NOT NULL THEN si.clin_when + si.duration > now()
               ELSE NULL
           END AS is_currently_active,
           -- A guess for the unknown case: a short-term intake started
           -- more than a year ago has most likely ended.
           CASE
               WHEN si.discontinued IS NOT NULL AND si.discontinued <= now() THEN true
               WHEN si.is_long_term THEN false
               WHEN si.duration IS NOT NULL THEN si.clin_when + si.duration <= now()
               ELSE si.clin_when < now() - interval '1 year'
           END AS seems_inactive,
           s.description AS substance,
           pg_catalog.trim_scale(s.amount) AS amount,
           s.unit,
           s.atc_code AS atc_substance,
           s.pk AS pk_substance,
           coalesce(b.preparation, si.preparation) AS preparation,
           si.fk_drug_component AS pk_drug_component,
           b.description AS brand,
           b.pk AS pk_brand,
           b.is_fake AS fake_brand,
           b.atc_code AS atc_brand,
           b.external_code AS external_code_brand,
           b.external_code_type AS external_code_type_brand,
           si.soap_cat,
           si.modified_when,
           si.modified_by,
           si.row_version,
           si.pk_item,
           si.xmin AS xmin_substance_intake
      FROM clin.substance_intake si
      JOIN clin.encounter e ON e.pk = si.fk_encounter
      JOIN clin.episode ep ON ep.pk = si.fk_episode
      LEFT JOIN ref.lnk_substance2brand l ON l.pk = si.fk_drug_component
      LEFT JOIN ref.branded_drug b ON b.pk = l.fk_brand
      JOIN ref.consumable_substance s ON s.pk = coalesce(si.fk_substance, l.fk_substance);
COMMENT ON VIEW clin.v_pat_substance_intake IS 'patients'' medication with substance, drug and computed activity';
GRANT SELECT ON clin.v_pat_substance_intake TO "qz-staff";

-- ===========================================================================
-- Vaccines: a branded drug with the conditions it protects against.

CREATE TABLE clin.vacc_indication (
    id serial PRIMARY KEY,
    description text NOT NULL UNIQUE CHECK (btrim(description) <> '')
);
COMMENT ON TABLE clin.vacc_indication IS 'target conditions of vaccines; description is the untranslated key';
GRANT SELECT, INSERT (description), UPDATE (description) ON clin.vacc_indication TO "qz-staff";
GRANT USAGE ON SEQUENCE clin.vacc_indication_id_seq TO "qz-staff";

CREATE TABLE clin.vacc_route (
    id serial PRIMARY KEY,
    abbreviation text NOT NULL UNIQUE CHECK (btrim(abbreviation) <> ''),
    description text NOT NULL UNIQUE CHECK (btrim(description) <> '')
);
COMMENT ON TABLE clin.vacc_route IS 'routes of vaccine administration';
GRANT SELECT ON clin.vacc_route TO "qz-staff";
INSERT INTO clin.vacc_route (abbreviation, description) VALUES
    ('i.m.', 'intramuscular'), ('s.c.', 'subcutaneous'), ('o', 'oral'), ('i.n.', 'intranasal'),
    ('i.d.', 'intradermal');

CREATE TABLE clin.vaccine (
    pk serial PRIMARY KEY,
    fk_brand integer NOT NULL REFERENCES ref.branded_drug (pk),
    id_route integer REFERENCES clin.vacc_route (id),
    is_live boolean NOT NULL DEFAULT false,
    min_age interval CHECK (min_age >= interval '0'),
    max_age interval CHECK (max_age >= interval '0'),
    comment text,
    CHECK (min_age IS NULL OR max_age IS NULL OR min_age <= max_age)
);
COMMENT ON TABLE clin.vaccine IS 'vaccines: a branded drug with route, live flag and age limits';
GRANT SELECT, INSERT (fk_brand, id_route, is_live, min_age, max_age, comment),
    UPDATE (fk_brand, id_route, is_live, min_age, max_age, comment), DELETE ON clin.vaccine TO "qz-staff";
GRANT USAGE ON SEQUENCE clin.vaccine_pk_seq TO "qz-staff";
SELECT qz.register_notifying_table('clin', 'vaccine', 'vaccine');

CREATE TABLE clin.lnk_vaccine2inds (
    pk serial PRIMARY KEY,
    fk_vaccine integer NOT NULL REFERENCES clin.vaccine (pk) ON DELETE CASCADE,
    fk_indication integer NOT NULL REFERENCES clin.vacc_indication (id),
    UNIQUE (fk_vaccine, fk_indication)
);
COMMENT ON TABLE clin.lnk_vaccine2inds IS 'the indications of each vaccine';
GRANT SELECT, INSERT (fk_vaccine, fk_indication), DELETE ON clin.lnk_vaccine2inds TO "qz-staff";
GRANT USAGE ON SEQUENCE clin.lnk_vaccine2inds_pk_seq TO "qz-staff";
SELECT qz.register_notifying_table('clin', 'lnk_vaccine2inds', 'vaccine');

CREATE VIEW clin.v_vaccines AS
    SELECT v.pk AS pk_vaccine,
           b.description AS vaccine,
           b.pk AS pk_brand,
           b.preparation,
           b.atc_code,
           b.is_fake AS is_fake_vaccine,
           coalesce(i.indications, ARRAY[]::text[]) AS indications,
           coalesce(i.l10n_indications, ARRAY[]::text[]) AS l10n_indications,
           coalesce(i.pk_indications, ARRAY[]::integer[]) AS pk_indications,
           v.id_route AS pk_route,
           r.abbreviation AS route_abbreviation,
           r.description AS route_description,
           v.is_live,
           v.min_age,
           v.max_age,
           v.comment,
           v.xmin AS xmin_vaccine
      FROM clin.vaccine v
      JOIN ref.branded_drug b ON b.pk = v.fk_brand
      LEFT JOIN clin.vacc_route r ON r.id = v.id_route
      LEFT JOIN LATERAL (
          SELECT array_agg(vi.description ORDER BY vi.description) AS indications,
                 array_agg(i18n._(vi.description) ORDER BY vi.description) AS l10n_indications,
                 array_agg(vi.id ORDER BY vi.description) AS pk_indications
            FROM clin.lnk_vaccine2inds l
            JOIN clin.vacc_indication vi ON vi.id = l.fk_indication
           WHERE l.fk_vaccine = v.pk) i ON true;
COMMENT ON VIEW clin.v_vaccines IS 'vaccines with their drug, route and indications';
GRANT SELECT ON clin.v_vaccines TO "qz-staff";

-- ---------------------------------------------------------------------------
-- Generic vaccines: one fake drug per indication and per common
-- combination, so that a vaccination can be recorded by target condition.
-- Existing ones are kept; each function returns how many it created.

-- The generic vaccine for exactly this set of indications (NULL when none).
CREATE FUNCTION clin.generic_vaccine_for(_indications text[])
    RETURNS integer
    LANGUAGE sql
    STABLE
    SET search_path = pg_catalog, pg_temp
AS $$
    SELECT pk_vaccine FROM clin.v_vaccines
     WHERE is_fake_vaccine AND indications @> _indications AND indications <@ _indications
     ORDER BY pk_vaccine LIMIT 1
$$;
GRANT EXECUTE ON FUNCTION clin.generic_vaccine_for(text[]) TO "qz-staff";

CREATE FUNCTION clin.create_generic_vaccine(_indications text[])
    RETURNS integer
    LANGUAGE plpgsql
    SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    _brand integer;
    _vaccine integer;
    _name text;
BEGIN
    IF clin.generic_vaccine_for(_indications) IS NOT NULL THEN
        RETURN 0;
    END IF;
    -- Every indication must exist, or nothing is made.
    IF (SELECT count(*) FROM clin.vacc_indication WHERE description = ANY (_indications))
       <> cardinality(ARRAY(SELECT DISTINCT unnest(_indications))) THEN
        RETURN 0;
    END IF;
    _name := 'generic ' || array_to_string(_indications, '-') || ' vaccine';
    INSERT INTO ref.branded_drug (description, preparation, atc_code, is_fake)
        VALUES (_name, 'vaccine', 'J07', true) RETURNING pk INTO _brand;
    INSERT INTO clin.vaccine (fk_brand) VALUES (_brand) RETURNING pk INTO _vaccine;
    INSERT INTO clin.lnk_vaccine2inds (fk_vaccine, fk_indication)
        SELECT _vaccine, id FROM clin.vacc_indication WHERE description = ANY (_indications);
    RETURN 1;
END;
$$;
COMMENT ON FUNCTION clin.create_generic_vaccine(text[]) IS
    'creates the generic vaccine of exactly these indications unless it exists; 1 when created';
REVOKE ALL ON FUNCTION clin.create_generic_vaccine(text[]) FROM PUBLIC;

CREATE FUNCTION qz.create_generic_monovalent_vaccines()
    RETURNS integer
    LANGUAGE plpgsql
    SECURITY DEFINER
    SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    _made integer := 0;
    _ind text;
BEGIN
    FOR _ind IN SELECT description FROM clin.vacc_indication ORDER BY description LOOP
        _made := _made + clin.create_generic_vaccine(ARRAY[_ind]);
    END LOOP;
    RETURN _made;
END;
$$;
COMMENT ON FUNCTION qz.create_generic_monovalent_vaccines() IS
    'creates the missing generic vaccine of each indication; the number created';
REVOKE ALL ON FUNCTION qz.create_generic_monovalent_vaccines() FROM PUBLIC;
GRANT EXECUTE ON FUNCTION qz.create_generic_monovalent_vaccines() TO "qz-staff";

CREATE FUNCTION qz.create_generic_combi_vaccines()
    RETURNS integer
    LANGUAGE plpgsql
    SECURITY DEFINER
    SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    _made integer := 0;
    _combi text[];
BEGIN
    -- The combinations in common use; one whose indications are not all
    -- known is skipped.
    FOREACH _combi SLICE 1 IN ARRAY ARRAY[
        ARRAY['tetanus', 'diphtheria', '', '', '', ''],
        ARRAY['tetanus', 'diphtheria', 'pertussis', '', '', ''],
        ARRAY['tetanus', 'diphtheria', 'pertussis', 'poliomyelitis', '', ''],
        ARRAY['tetanus', 'diphtheria', 'poliomyelitis', '', '', ''],
        ARRAY['tetanus', 'diphtheria', 'pertussis', 'poliomyelitis', 'haemophilus influenzae b', ''],
        ARRAY['tetanus', 'diphtheria', 'pertussis', 'poliomyelitis', 'haemophilus influenzae b', 'hepatitis B'],
        ARRAY['measles', 'mumps', 'rubella', '', '', ''],
        ARRAY['measles', 'mumps', 'rubella', 'varicella (chickenpox, shingles)', '', ''],
        ARRAY['hepatitis A', 'hepatitis B', '', '', '', '']
    ] LOOP
        _made := _made + clin.create_generic_vaccine(array_remove(_combi, ''));
    END LOOP;
    RETURN _made;
END;
$$;
COMMENT ON FUNCTION qz.create_generic_combi_vaccines() IS
    'creates the missing generic vaccines of the common combinations; the number created';
REVOKE ALL ON FUNCTION qz.create_generic_combi_vaccines() FROM PUBLIC;
GRANT EXECUTE ON FUNCTION qz.create_generic_combi_vaccines() TO "qz-staff";

-- The indications shipped with the schema, and their generic vaccines.
INSERT INTO clin.vacc_indication (description) VALUES
    ('tetanus'), ('diphtheria'), ('pertussis'), ('poliomyelitis'), ('haemophilus influenzae b'), ('hepatitis A'),
    ('hepatitis B'), ('measles'), ('mumps'), ('rubella'), ('varicella (chickenpox, shingles)'),
    ('influenza (seasonal)'), ('pneumococcus'),
    ('meningococcus C'), ('tick-borne meningoencephalitis'), ('herpes zoster'), ('human papillomavirus'),
    ('meningococcus A'), ('meningococcus W'), ('meningococcus Y'), ('cholera'), ('coxiella burnetii (Q fever)'),
    ('salmonella typhi (typhoid)'), ('influenza (H1N1)'), ('japanese B encephalitis'), ('rotavirus'),
    ('tuberculosis'), ('rabies'), ('yellow fever'), ('bacillus anthracis (Anthrax)'), ('yersinia pestis'),
    ('variola virus (smallpox)');
SELECT qz.create_generic_monovalent_vaccines();
SELECT qz.create_generic_combi_vaccines();

-- ===========================================================================
-- Vaccinations: clin_when is when it was given, narrative the comment;
-- soap_cat 's' when remembered by the patient, 'p' when given here or
-- copied from trustworthy records.

CREATE TABLE clin.vaccination (
    pk serial PRIMARY KEY,
    fk_vaccine integer NOT NULL REFERENCES clin.vaccine (pk),
    fk_provider integer REFERENCES dem.staff (pk),
    site text,
    batch_no text,
    reaction text,
    FOREIGN KEY (fk_encounter) REFERENCES clin.encounter (pk),
    FOREIGN KEY (fk_episode) REFERENCES clin.episode (pk)
) INHERITS (clin.clin_root_item);
ALTER TABLE clin.vaccination ALTER COLUMN soap_cat SET DEFAULT 'p';
COMMENT ON TABLE clin.vaccination IS 'vaccinations: vaccine, date (clin_when), lot, site, reaction, comment (narrative)';
CREATE INDEX idx_vaccination_encounter ON clin.vaccination (fk_encounter);
CREATE INDEX idx_vaccination_episode ON clin.vaccination (fk_episode);
CREATE INDEX idx_vaccination_vaccine ON clin.vaccination (fk_vaccine);
CREATE TRIGGER tr_vaccination_stamp BEFORE INSERT OR UPDATE ON clin.vaccination
    FOR EACH ROW EXECUTE FUNCTION clin.trf_stamp_modification();
GRANT SELECT,
    INSERT (clin_when, fk_encounter, fk_episode, narrative, soap_cat, fk_vaccine, fk_provider, site, batch_no, reaction),
    UPDATE (clin_when, fk_encounter, fk_episode, narrative, soap_cat, fk_vaccine, fk_provider, site, batch_no, reaction),
    DELETE ON clin.vaccination TO "qz-staff";
GRANT USAGE ON SEQUENCE clin.vaccination_pk_seq TO "qz-staff";
SELECT qz.register_notifying_table('clin', 'vaccination', 'vaccination', 'fk_encounter',
                                   'clin.encounter_patient(integer)');

CREATE VIEW clin.v_pat_vaccinations AS
    SELECT va.pk AS pk_vaccination,
           e.fk_patient AS pk_patient,
           va.clin_when AS date_given,
           v.vaccine,
           v.pk_vaccine,
           v.pk_brand,
           v.is_fake_vaccine,
           v.atc_code,
           v.indications,
           v.l10n_indications,
           v.pk_indications,
           v.route_abbreviation,
           va.site,
           va.batch_no,
           va.reaction,
           va.narrative AS comment,
           va.soap_cat,
           va.fk_provider AS pk_provider,
           va.fk_encounter AS pk_encounter,
           va.fk_episode AS pk_episode,
           ep.fk_health_issue AS pk_health_issue,
           va.modified_when,
           va.modified_by,
           va.row_version,
           va.pk_item,
           va.xmin AS xmin_vaccination
      FROM clin.vaccination va
      JOIN clin.encounter e ON e.pk = va.fk_encounter
      JOIN clin.episode ep ON ep.pk = va.fk_episode
      JOIN clin.v_vaccines v ON v.pk_vaccine = va.fk_vaccine;
COMMENT ON VIEW clin.v_pat_vaccinations IS 'patients'' vaccinations with vaccine and indications';
GRANT SELECT ON clin.v_pat_vaccinations TO "qz-staff";

-- The latest vaccination of each patient per indication, with how many
-- vaccinations against it the patient had; a combination vaccine counts
-- under each of its indications.
CREATE VIEW clin.v_pat_last_vacc4indication AS
    SELECT x.pk_vaccination,
           x.pk_patient,
           x.pk_indication,
           x.indication,
           i18n._(x.indication) AS l10n_indication,
           x.indication_count,
           x.date_given,
           x.pk_episode,
           x.pk_health_issue,
           x.pk_encounter
      FROM (SELECT va.pk AS pk_vaccination,
                   e.fk_patient AS pk_patient,
                   vi.id AS pk_indication,
                   vi.description AS indication,
                   va.clin_when AS date_given,
                   va.fk_episode AS pk_episode,
                   ep.fk_health_issue AS pk_health_issue,
                   va.fk_encounter AS pk_encounter,
                   count(*) OVER (PARTITION BY e.fk_patient, vi.id) AS indication_count,
                   row_number() OVER (PARTITION BY e.fk_patient, vi.id ORDER BY va.clin_when DESC, va.pk DESC) AS rank
              FROM clin.vaccination va
              JOIN clin.encounter e ON e.pk = va.fk_encounter
              JOIN clin.episode ep ON ep.pk = va.fk_episode
              JOIN clin.lnk_vaccine2inds l ON l.fk_vaccine = va.fk_vaccine
              JOIN clin.vacc_indication vi ON vi.id = l.fk_indication) x
     WHERE x.rank = 1;
COMMENT ON VIEW clin.v_pat_last_vacc4indication IS 'each patient''s latest vaccination per indication, with the count';
GRANT SELECT ON clin.v_pat_last_vacc4indication TO "qz-staff";
