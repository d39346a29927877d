-- Schema ref, continued: the practice's drug catalogue (consumable
-- substances, branded drugs and their components), the register of
-- reference data sources and the ATC catalogue.
-- Loaded by server/bootstrap.sh as "qz-dbo" inside the one transaction of
-- the whole schema, with search_path = pg_catalog: name every object with
-- its schema. See server/README.md for how to add a relation.
--
-- Patients' medication (clin.substance_intake) arrives with 65_clin_meds.sql;
-- the in-use tests below are PL/pgSQL so that they may name it already.

-- ===========================================================================
-- Where imported reference data came from: one row per imported catalogue
-- or drug database version.

CREATE TABLE ref.data_source (
    pk serial PRIMARY KEY,
    name_long text NOT NULL CHECK (btrim(name_long) <> ''),
    name_short text NOT NULL CHECK (btrim(name_short) <> ''),
    version text NOT NULL CHECK (btrim(version) <> ''),
    description text,
    source text,
    lang text,
    UNIQUE (name_long, name_short, version)
);
COMMENT ON TABLE ref.data_source IS 'origins of imported reference data (drug databases, ATC, LOINC), by name and version';
COMMENT ON COLUMN ref.data_source.source IS 'where the data came from: an address or a vendor';
GRANT SELECT, INSERT (name_long, name_short, version, description, source, lang) ON ref.data_source TO "qz-staff";
GRANT USAGE ON SEQUENCE ref.data_source_pk_seq TO "qz-staff";
SELECT qz.register_notifying_table('ref', 'data_source', 'data_source');

-- ===========================================================================
-- The ATC classification with the defined daily doses. Written only by the
-- owner's import; a replaced data-source row takes its rows along.

CREATE TABLE ref.atc (
    pk serial PRIMARY KEY,
    fk_data_source integer NOT NULL REFERENCES ref.data_source (pk) ON DELETE CASCADE,
    code text NOT NULL CHECK (btrim(code) <> ''),
    term text NOT NULL,
    comment text,
    ddd numeric,
    unit text,
    administration_route text
);
COMMENT ON TABLE ref.atc IS 'ATC codes with their terms and defined daily doses, per data source';
CREATE INDEX idx_atc_code ON ref.atc (code);
CREATE INDEX idx_atc_term_lower ON ref.atc (pg_catalog.lower(term));
CREATE INDEX idx_atc_data_source ON ref.atc (fk_data_source);
GRANT SELECT ON ref.atc TO "qz-staff";
SELECT qz.register_notifying_table('ref', 'atc', 'atc');

-- The loading table of the import: the data file's fields as text.
CREATE TABLE ref.atc_staging (
    atc text,
    name text,
    ddd text,
    unit text,
    adro text,
    comment text
);
COMMENT ON TABLE ref.atc_staging IS 'ATC import: rows of the data file before they go into ref.atc; empty between imports';

CREATE VIEW ref.v_atc AS
    SELECT a.pk AS pk_atc,
           a.code AS atc,
           a.term,
           a.ddd,
           a.unit,
           a.administration_route AS administrative_route,
           a.comment,
           s.version,
           s.lang,
           -- A full ATC code (a chemical substance) has seven characters;
           -- shorter ones name groups.
           pg_catalog.length(pg_catalog.btrim(a.code)) < 7 AS is_group_code,
           a.fk_data_source AS pk_data_source
      FROM ref.atc a
      JOIN ref.data_source s ON s.pk = a.fk_data_source;
COMMENT ON VIEW ref.v_atc IS 'the ATC catalogue with the version and language of its source';
GRANT SELECT ON ref.v_atc TO "qz-staff";

-- ===========================================================================
-- Consumable substances: a substance at one strength (ibuprofen 400 mg).
-- One row per name (any case), amount and unit: a second one would make
-- look-ups ambiguous.

CREATE TABLE ref.consumable_substance (
    pk serial PRIMARY KEY,
    description text NOT NULL CHECK (btrim(description) <> ''),
    atc_code text CHECK (btrim(atc_code) <> ''),
    amount numeric NOT NULL,
    unit text CHECK (btrim(unit) <> '')
);
COMMENT ON TABLE ref.consumable_substance IS 'substances at a strength: name, amount, unit, ATC code';
CREATE UNIQUE INDEX idx_consumable_substance_unique ON ref.consumable_substance
    (pg_catalog.lower(description), amount, unit) NULLS NOT DISTINCT;
GRANT SELECT, INSERT (description, atc_code, amount, unit), UPDATE (description, atc_code, amount, unit), DELETE
    ON ref.consumable_substance TO "qz-staff";
GRANT USAGE ON SEQUENCE ref.consumable_substance_pk_seq TO "qz-staff";
SELECT qz.register_notifying_table('ref', 'consumable_substance', 'substance');

-- Branded drugs as marketed (or, is_fake, a catalogue entry that is no
-- product: the generic vaccines).
CREATE TABLE ref.branded_drug (
    pk serial PRIMARY KEY,
    description text NOT NULL CHECK (btrim(description) <> ''),
    preparation text NOT NULL CHECK (btrim(preparation) <> ''),
    atc_code text CHECK (btrim(atc_code) <> ''),
    is_fake boolean NOT NULL DEFAULT false,
    external_code text CHECK (btrim(external_code) <> ''),
    external_code_type text CHECK (btrim(external_code_type) <> ''),
    fk_data_source integer REFERENCES ref.data_source (pk) ON DELETE SET NULL
);
COMMENT ON TABLE ref.branded_drug IS 'drugs as marketed: brand name, preparation, ATC, external code';
COMMENT ON COLUMN ref.branded_drug.external_code_type IS 'DE-PZN, or FreeDiams::<database>::<code name>';
CREATE INDEX idx_branded_drug_lower ON ref.branded_drug (pg_catalog.lower(description));
GRANT SELECT,
    INSERT (description, preparation, atc_code, is_fake, external_code, external_code_type, fk_data_source),
    UPDATE (description, preparation, atc_code, is_fake, external_code, external_code_type, fk_data_source),
    DELETE ON ref.branded_drug TO "qz-staff";
GRANT USAGE ON SEQUENCE ref.branded_drug_pk_seq TO "qz-staff";
SELECT qz.register_notifying_table('ref', 'branded_drug', 'branded_drug');

-- Components: which substances a drug contains.
CREATE TABLE ref.lnk_substance2brand (
    pk serial PRIMARY KEY,
    fk_brand integer NOT NULL REFERENCES ref.branded_drug (pk),
    fk_substance integer NOT NULL REFERENCES ref.consumable_substance (pk),
    UNIQUE (fk_brand, fk_substance)
);
COMMENT ON TABLE ref.lnk_substance2brand IS 'drug components: a substance in a branded drug';
CREATE INDEX idx_lnk_substance2brand_substance ON ref.lnk_substance2brand (fk_substance);
GRANT SELECT, INSERT (fk_brand, fk_substance), UPDATE (fk_brand, fk_substance), DELETE
    ON ref.lnk_substance2brand TO "qz-staff";
GRANT USAGE ON SEQUENCE ref.lnk_substance2brand_pk_seq TO "qz-staff";
SELECT qz.register_notifying_table('ref', 'lnk_substance2brand', 'drug_component');

-- ---------------------------------------------------------------------------
-- In use by a patient's medication. The store and delete statements of the
-- client test these in their WHERE clauses, so a refused change touches no
-- row.

CREATE FUNCTION ref.component_is_in_use(_pk_component integer)
    RETURNS boolean
    LANGUAGE plpgsql
    STABLE
    SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    RETURN EXISTS (SELECT 1 FROM clin.substance_intake WHERE fk_drug_component = _pk_component);
END;
$$;
COMMENT ON FUNCTION ref.component_is_in_use(integer) IS 'a substance intake uses the drug component';
GRANT EXECUTE ON FUNCTION ref.component_is_in_use(integer) TO "qz-staff";

CREATE FUNCTION ref.substance_is_in_use(_pk_substance integer)
    RETURNS boolean
    LANGUAGE plpgsql
    STABLE
    SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    RETURN EXISTS (SELECT 1 FROM clin.substance_intake WHERE fk_substance = _pk_substance)
        OR EXISTS (SELECT 1 FROM clin.substance_intake si
                     JOIN ref.lnk_substance2brand l ON l.pk = si.fk_drug_component
                    WHERE l.fk_substance = _pk_substance);
END;
$$;
COMMENT ON FUNCTION ref.substance_is_in_use(integer) IS
    'a substance intake uses the substance directly or through a drug component';
GRANT EXECUTE ON FUNCTION ref.substance_is_in_use(integer) TO "qz-staff";

CREATE FUNCTION ref.brand_is_in_use(_pk_brand integer)
    RETURNS boolean
    LANGUAGE plpgsql
    STABLE
    SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    RETURN EXISTS (SELECT 1 FROM clin.substance_intake si
                     JOIN ref.lnk_substance2brand l ON l.pk = si.fk_drug_component
                    WHERE l.fk_brand = _pk_brand);
END;
$$;
COMMENT ON FUNCTION ref.brand_is_in_use(integer) IS 'a substance intake uses a component of the drug';
GRANT EXECUTE ON FUNCTION ref.brand_is_in_use(integer) TO "qz-staff";

-- A drug's name and preparation are what a patient's medication history
-- shows: once an intake (current or stopped) names the drug they stay, for
-- whatever client writes. Its codes may still be filled in (the ATC code
-- spreads to same-named drugs that lack one).
CREATE FUNCTION ref.trf_brand_in_use_keeps_its_name()
    RETURNS trigger
    LANGUAGE plpgsql
    SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    IF ref.brand_is_in_use(OLD.pk) THEN
        RAISE EXCEPTION 'branded drug % [%, %] is in use by patients: its name and preparation cannot change',
            OLD.pk, OLD.description, OLD.preparation
            USING ERRCODE = 'restrict_violation';
    END IF;
    RETURN NEW;
END;
$$;
COMMENT ON FUNCTION ref.trf_brand_in_use_keeps_its_name() IS
    'refuses renaming a branded drug, or changing its preparation, while a patient''s intake uses it';
CREATE TRIGGER tr_brand_in_use_keeps_its_name BEFORE UPDATE OF description, preparation ON ref.branded_drug
    FOR EACH ROW
    WHEN (OLD.description IS DISTINCT FROM NEW.description OR OLD.preparation IS DISTINCT FROM NEW.preparation)
    EXECUTE FUNCTION ref.trf_brand_in_use_keeps_its_name();

-- ---------------------------------------------------------------------------
-- Views.

CREATE VIEW ref.v_consumable_substances AS
    SELECT s.pk AS pk_substance,
           s.description,
           s.atc_code,
           pg_catalog.trim_scale(s.amount) AS amount,
           s.unit,
           ref.substance_is_in_use(s.pk) AS is_in_use_by_patients,
           EXISTS (SELECT 1 FROM ref.lnk_substance2brand l WHERE l.fk_substance = s.pk) AS is_drug_component,
           s.xmin AS xmin_consumable_substance
      FROM ref.consumable_substance s;
COMMENT ON VIEW ref.v_consumable_substances IS 'substances with whether patients or drugs use them';
GRANT SELECT ON ref.v_consumable_substances TO "qz-staff";

CREATE VIEW ref.v_drug_components AS
    SELECT l.pk AS pk_component,
           b.pk AS pk_brand,
           b.description AS brand,
           b.preparation,
           b.atc_code AS atc_brand,
           b.external_code AS external_code_brand,
           b.external_code_type AS external_code_type_brand,
           b.is_fake AS is_fake_brand,
           s.pk AS pk_consumable_substance,
           s.description AS substance,
           pg_catalog.trim_scale(s.amount) AS amount,
           s.unit,
           s.atc_code AS atc_substance,
           ref.component_is_in_use(l.pk) AS is_in_use,
           l.xmin AS xmin_lnk_substance2brand
      FROM ref.lnk_substance2brand l
      JOIN ref.branded_drug b ON b.pk = l.fk_brand
      JOIN ref.consumable_substance s ON s.pk = l.fk_substance;
COMMENT ON VIEW ref.v_drug_components IS 'drug components with their drug and substance';
GRANT SELECT ON ref.v_drug_components TO "qz-staff";

CREATE VIEW ref.v_branded_drugs AS
    SELECT b.pk AS pk_brand,
           b.description AS brand,
           b.preparation,
           b.atc_code AS atc,
           b.is_fake AS is_fake_brand,
           b.external_code,
           b.external_code_type,
           b.fk_data_source AS pk_data_source,
           c.components,
           c.pk_components,
           c.pk_substances,
           ref.brand_is_in_use(b.pk) AS is_in_use,
           b.xmin AS xmin_branded_drug
      FROM ref.branded_drug b
      LEFT JOIN LATERAL (
          SELECT array_agg(s.description || ' ' || pg_catalog.trim_scale(s.amount)::text || coalesce(s.unit, '') ORDER BY s.description, l.pk)
                     AS components,
                 array_agg(l.pk ORDER BY s.description, l.pk) AS pk_components,
                 array_agg(s.pk ORDER BY s.description, l.pk) AS pk_substances
            FROM ref.lnk_substance2brand l
            JOIN ref.consumable_substance s ON s.pk = l.fk_substance
           WHERE l.fk_brand = b.pk) c ON true;
COMMENT ON VIEW ref.v_branded_drugs IS 'branded drugs with their components';
GRANT SELECT ON ref.v_branded_drugs TO "qz-staff";
