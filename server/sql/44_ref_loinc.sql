-- Schema ref, continued: the LOINC catalogue (codes of laboratory tests and
-- clinical observations) and the table its import loads first.
-- Loaded by server/bootstrap.sh as "qz-dbo" inside the one transaction of
-- the whole schema, with search_path = pg_catalog: name every object with
-- its schema. See server/README.md for how to add a relation.

-- ===========================================================================
-- One row per code and imported version; term is the display text (the
-- long common name, else the name parts each followed by ":").

CREATE TABLE ref.loinc (
    pk serial PRIMARY KEY,
    -- Replacing a version's data source row replaces its terms.
    fk_data_source integer NOT NULL REFERENCES ref.data_source (pk) ON UPDATE CASCADE ON DELETE CASCADE,
    code text NOT NULL CHECK (btrim(code) <> ''),
    term text NOT NULL CHECK (btrim(term) <> ''),
    component text,
    property text,
    time_aspect text,
    system text,
    scale_type text,
    method_type text,
    related_names_1_old text,
    grouping_class text,
    loinc_internal_source text,
    dt_last_change text,
    change_type text,
    comment text,
    answer_list text,
    code_status text,
    maps_to text,
    scope text,
    normal_range text,
    ipcc_units text,
    reference text,
    exact_component_synonym text,
    molar_mass text,
    grouping_class_type smallint,
    formula text,
    species text,
    example_answers text,
    acs_synonyms text,
    base_name text,
    final text,
    naa_ccr_id text,
    code_table text,
    is_set_root boolean,
    panel_elements text,
    survey_question_text text,
    survey_question_source text,
    units_required text,
    submitted_units text,
    related_names_2 text,
    short_name text,
    order_obs text,
    cdisc_common_tests text,
    hl7_field_subfield_id text,
    external_copyright_notice text,
    example_units text,
    inpc_percentage text,
    long_common_name text,
    UNIQUE (fk_data_source, code)
);
COMMENT ON TABLE ref.loinc IS 'the LOINC catalogue: one row per code of each imported version';
CREATE INDEX idx_loinc_code ON ref.loinc (code);
GRANT SELECT ON ref.loinc TO "qz-staff";

-- The import's loading table: one text column per field of the data file,
-- in file order. Only the owner loads it.
CREATE TABLE ref.loinc_staging (
    loinc_num text,
    component text,
    property text,
    time_aspect text,
    system text,
    scale_type text,
    method_type text,
    related_names_1_old text,
    class text,
    source text,
    dt_last_change text,
    change_type text,
    comments text,
    answer_list text,
    status text,
    map_to text,
    scope text,
    normal_range text,
    ipcc_units text,
    reference text,
    exact_component_synonym text,
    molar_mass text,
    class_type text,
    formula text,
    species text,
    example_answers text,
    acs_synonyms text,
    base_name text,
    final text,
    naa_ccr_id text,
    code_table text,
    is_set_root text,
    panel_elements text,
    survey_question_text text,
    survey_question_source text,
    units_required text,
    submitted_units text,
    related_names_2 text,
    short_name text,
    order_obs text,
    cdisc_common_tests text,
    hl7_field_subfield_id text,
    external_copyright_notice text,
    example_units text,
    inpc_percentage text,
    long_common_name text
);
COMMENT ON TABLE ref.loinc_staging IS 'loading table of the LOINC import; empty outside an import';
