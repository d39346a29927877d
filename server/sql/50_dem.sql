-- Schema dem: persons, names, addresses, staff and the practice.
-- Loaded by server/bootstrap.sh as "qz-dbo" inside the one transaction of
-- the whole schema, with search_path = pg_catalog: name every object with
-- its schema. See server/README.md for how to add a relation.

CREATE SCHEMA dem;
COMMENT ON SCHEMA dem IS 'Quorel: persons, names, addresses, staff and the practice';
GRANT USAGE ON SCHEMA dem TO "qz-staff";

-- ===========================================================================
-- Genders and marital states: the short tags a person row carries, with
-- labels that the database translates.

CREATE TABLE dem.gender_label (
    pk serial PRIMARY KEY,
    tag text NOT NULL UNIQUE CHECK (tag ~ '^[a-z]+$'),
    label text NOT NULL UNIQUE,
    sort_weight integer NOT NULL DEFAULT 0,
    comment text
);
COMMENT ON TABLE dem.gender_label IS 'the gender tags a person may carry, with their labels';
GRANT SELECT ON dem.gender_label TO "qz-staff";
INSERT INTO dem.gender_label (tag, label, sort_weight, comment) VALUES
    ('f', 'female', 900, 'female phenotype'),
    ('m', 'male', 800, 'male phenotype'),
    ('tf', 'transsexual phenotype female', 300, 'changed to female phenotype'),
    ('tm', 'transsexual phenotype male', 200, 'changed to male phenotype'),
    ('h', 'hermaphrodite', 100, 'both phenotypes');

CREATE VIEW dem.v_gender_labels AS
    SELECT g.tag,
           i18n._(g.tag) AS l10n_tag,
           g.label,
           i18n._(g.label) AS l10n_label,
           g.sort_weight,
           g.comment,
           g.pk AS pk_gender_label
      FROM dem.gender_label g;
COMMENT ON VIEW dem.v_gender_labels IS 'gender tags with their labels, untranslated and translated';
GRANT SELECT ON dem.v_gender_labels TO "qz-staff";

CREATE TABLE dem.marital_status (
    pk serial PRIMARY KEY,
    name text NOT NULL UNIQUE CHECK (btrim(name) <> '')
);
COMMENT ON TABLE dem.marital_status IS 'marital states a person may be in';
GRANT SELECT ON dem.marital_status TO "qz-staff";
INSERT INTO dem.marital_status (name) VALUES
    ('unknown'), ('single'), ('married'), ('divorced'), ('widowed'), ('separated');

-- ===========================================================================
-- Persons. One row per person; the names live in dem.names, of which one is
-- active and shown. dem.v_basic_person is the person as the client reads it.

CREATE TABLE dem.identity (
    pk serial PRIMARY KEY,
    gender text REFERENCES dem.gender_label (tag) ON UPDATE CASCADE,
    dob timestamp with time zone,
    tob time without time zone,
    cob text,
    title text,
    fk_marital_status integer REFERENCES dem.marital_status (pk),
    karyotype text,
    pupic text,
    deceased timestamp with time zone,
    emergency_contact text,
    fk_emergency_contact integer REFERENCES dem.identity (pk) ON DELETE SET NULL,
    -- fk_primary_provider: added with dem.staff below
    comment text,
    -- set when the record is disabled (excluded from searches)
    deleted boolean NOT NULL DEFAULT false
);
COMMENT ON TABLE dem.identity IS 'one row per person';
GRANT SELECT, INSERT, UPDATE, DELETE ON dem.identity TO "qz-staff";
GRANT USAGE ON SEQUENCE dem.identity_pk_seq TO "qz-staff";
SELECT qz.register_notifying_table('dem', 'identity', 'identity', 'pk');

CREATE TABLE dem.names (
    id serial PRIMARY KEY,
    id_identity integer NOT NULL REFERENCES dem.identity (pk) ON DELETE CASCADE,
    active boolean NOT NULL DEFAULT true,
    lastnames text NOT NULL,
    firstnames text NOT NULL,
    preferred text,
    comment text
);
COMMENT ON TABLE dem.names IS 'the names of a person; the active one is the name shown';
-- One active name per person.
CREATE UNIQUE INDEX idx_names_one_active ON dem.names (id_identity) WHERE active;
CREATE INDEX idx_names_identity ON dem.names (id_identity);
GRANT SELECT, INSERT, UPDATE, DELETE ON dem.names TO "qz-staff";
GRANT USAGE ON SEQUENCE dem.names_id_seq TO "qz-staff";
SELECT qz.register_notifying_table('dem', 'names', 'name', 'id_identity');

-- Adds a name to a person and returns its key. A name the person already
-- has (same first and last names) is not added twice; it is made active
-- when asked for. An active name replaces the active one.
CREATE FUNCTION dem.add_name(_pk_identity integer, _firstnames text, _lastnames text, _active boolean)
    RETURNS integer
    LANGUAGE plpgsql
    SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    _pk_name integer;
BEGIN
    SELECT id INTO _pk_name FROM dem.names
     WHERE id_identity = _pk_identity AND firstnames = _firstnames AND lastnames = _lastnames
     ORDER BY active DESC, id
     LIMIT 1;
    IF coalesce(_active, false) THEN
        UPDATE dem.names SET active = false
         WHERE id_identity = _pk_identity AND active AND id IS DISTINCT FROM _pk_name;
    END IF;
    IF _pk_name IS NULL THEN
        INSERT INTO dem.names (id_identity, firstnames, lastnames, active)
        VALUES (_pk_identity, _firstnames, _lastnames, coalesce(_active, false))
        RETURNING id INTO _pk_name;
    ELSIF coalesce(_active, false) THEN
        UPDATE dem.names SET active = true WHERE id = _pk_name AND NOT active;
    END IF;
    RETURN _pk_name;
END;
$$;
COMMENT ON FUNCTION dem.add_name(integer, text, text, boolean) IS
    'adds a name to a person (re-using an identical one), optionally as the active name; returns its key';

-- Sets the nickname of the person's active name; returns the name's key,
-- NULL when the person has no active name. An empty nickname is none.
CREATE FUNCTION dem.set_nickname(_pk_identity integer, _nickname text)
    RETURNS integer
    LANGUAGE sql
    SET search_path = pg_catalog, pg_temp
AS $$
    UPDATE dem.names SET preferred = qz.nullify_empty_string(_nickname)
     WHERE id_identity = _pk_identity AND active
    RETURNING id
$$;
COMMENT ON FUNCTION dem.set_nickname(integer, text) IS 'sets the nickname of a person''s active name';

-- A timestamp cut to a unit on the UTC clock: the same value whatever the
-- session's time zone, so it can be indexed.
CREATE FUNCTION dem.date_trunc_utc(_unit text, _timestamp timestamp with time zone)
    RETURNS timestamp without time zone
    LANGUAGE sql
    IMMUTABLE PARALLEL SAFE
AS $$ SELECT pg_catalog.date_trunc(_unit, _timestamp AT TIME ZONE 'UTC') $$;
COMMENT ON FUNCTION dem.date_trunc_utc(text, timestamp with time zone) IS
    'date_trunc on the UTC clock, independent of the session time zone';

-- Whether the birthday (the anniversary of the date of birth, on the
-- session's calendar) lies between today minus _before and today plus
-- _after. A birthday on 29 February falls on 28 February in other years.
CREATE FUNCTION dem.dob_is_in_range(_dob timestamp with time zone, _before interval, _after interval)
    RETURNS boolean
    LANGUAGE sql
    STABLE
    SET search_path = pg_catalog, pg_temp
AS $$
    SELECT coalesce(bool_or((_dob::date + (y - extract(year FROM _dob)::integer) * interval '1 year')::date
                            BETWEEN (current_date - _before)::date AND (current_date + _after)::date), false)
      FROM generate_series(extract(year FROM current_date)::integer - 1,
                           extract(year FROM current_date)::integer + 1) AS y
     WHERE _dob IS NOT NULL
$$;
COMMENT ON FUNCTION dem.dob_is_in_range(timestamp with time zone, interval, interval) IS
    'whether the birthday lies within the given intervals around today';

-- ===========================================================================
-- Staff: the persons who work with the client, each bound to the database
-- account he logs in with. Changed only by the owner (the administration
-- dialogs connect as "qz-dbo"); users read.

CREATE TABLE dem.staff_role (
    pk serial PRIMARY KEY,
    name text NOT NULL UNIQUE CHECK (btrim(name) <> ''),
    comment text
);
COMMENT ON TABLE dem.staff_role IS 'roles of staff members';
GRANT SELECT ON dem.staff_role TO "qz-staff";
INSERT INTO dem.staff_role (name) VALUES ('doctor'), ('nurse'), ('medical assistant'), ('administration');

CREATE TABLE dem.staff (
    pk serial PRIMARY KEY,
    fk_identity integer NOT NULL REFERENCES dem.identity (pk),
    fk_role integer REFERENCES dem.staff_role (pk),
    db_user text NOT NULL UNIQUE CHECK (db_user <> ''),
    short_alias text NOT NULL UNIQUE CHECK (btrim(short_alias) <> ''),
    comment text,
    is_active boolean NOT NULL DEFAULT true
);
COMMENT ON TABLE dem.staff IS 'members of staff; db_user is the database account a member logs in with';
GRANT SELECT ON dem.staff TO "qz-staff";

ALTER TABLE dem.identity
    ADD COLUMN fk_primary_provider integer REFERENCES dem.staff (pk) ON DELETE SET NULL;

-- The active name of a person, or NULL values for a person without one.
-- Lists and searches read many persons at once: the labels are translated
-- by joining their translations (as i18n._() would give them), so that no
-- function runs for every row.
CREATE VIEW dem.v_basic_person AS
    SELECT i.pk AS pk_identity,
           i.title,
           n.firstnames,
           n.lastnames,
           n.preferred,
           i.gender,
           coalesce(tg.trans, g.label) AS l10n_gender,
           i.dob,
           i.tob,
           i.cob,
           i.fk_marital_status AS pk_marital_status,
           ms.name AS marital_status,
           coalesce(tm.trans, ms.name) AS l10n_marital_status,
           i.karyotype,
           i.pupic,
           i.deceased,
           i.emergency_contact,
           i.fk_emergency_contact AS pk_emergency_contact,
           i.fk_primary_provider AS pk_primary_provider,
           i.comment,
           n.id AS pk_active_name,
           i.xmin AS xmin_identity
      FROM dem.identity i
      LEFT JOIN dem.names n ON n.id_identity = i.pk AND n.active
      LEFT JOIN dem.gender_label g ON g.tag = i.gender
      LEFT JOIN i18n.translations tg ON tg.orig = g.label AND tg.lang = (SELECT i18n.get_curr_lang())
      LEFT JOIN dem.marital_status ms ON ms.pk = i.fk_marital_status
      LEFT JOIN i18n.translations tm ON tm.orig = ms.name AND tm.lang = (SELECT i18n.get_curr_lang());
COMMENT ON VIEW dem.v_basic_person IS 'persons with their active name';
GRANT SELECT ON dem.v_basic_person TO "qz-staff";

CREATE VIEW dem.v_person_names AS
    SELECT n.id AS pk_name,
           n.id_identity AS pk_identity,
           n.active AS active_name,
           n.firstnames,
           n.lastnames,
           n.preferred,
           n.comment,
           i.title,
           i.gender,
           i.dob,
           i.deceased,
           n.xmin AS xmin_name
      FROM dem.names n
      JOIN dem.identity i ON i.pk = n.id_identity;
COMMENT ON VIEW dem.v_person_names IS 'every name of every person, active or not';
GRANT SELECT ON dem.v_person_names TO "qz-staff";

-- can_login: the account exists, may log in, has not expired and belongs to
-- the practice's group, so the database accepts it.
CREATE VIEW dem.v_staff AS
    SELECT s.pk AS pk_staff,
           s.fk_identity AS pk_identity,
           s.fk_role AS pk_role,
           r.name AS role,
           i18n._(r.name) AS l10n_role,
           s.db_user,
           s.short_alias,
           s.comment,
           s.is_active,
           EXISTS (SELECT 1 FROM pg_catalog.pg_roles a
                    WHERE a.rolname = s.db_user
                      AND a.rolcanlogin
                      AND (a.rolvaliduntil IS NULL OR a.rolvaliduntil > now())
                      AND pg_catalog.pg_has_role(a.oid, 'qz-staff', 'MEMBER')) AS can_login,
           i.title,
           n.firstnames,
           n.lastnames,
           n.preferred,
           i.gender,
           i.dob,
           s.xmin AS xmin_staff
      FROM dem.staff s
      JOIN dem.identity i ON i.pk = s.fk_identity
      LEFT JOIN dem.names n ON n.id_identity = s.fk_identity AND n.active
      LEFT JOIN dem.staff_role r ON r.pk = s.fk_role;
COMMENT ON VIEW dem.v_staff IS 'staff members with their names, roles and whether their account can log in';
GRANT SELECT ON dem.v_staff TO "qz-staff";

-- First names and the gender they usually stand for.
CREATE TABLE dem.name_gender_map (
    pk serial PRIMARY KEY,
    name text NOT NULL CHECK (btrim(name) <> ''),
    gender text NOT NULL REFERENCES dem.gender_label (tag) ON UPDATE CASCADE,
    comment text,
    UNIQUE (name, gender)
);
COMMENT ON TABLE dem.name_gender_map IS 'first names and the gender they suggest';
GRANT SELECT ON dem.name_gender_map TO "qz-staff";

-- ===========================================================================
-- External identifiers: numbers other systems (insurers, laboratories,
-- previous records) know a person by. A type is its name with its issuer.

CREATE TABLE dem.enum_ext_id_types (
    pk serial PRIMARY KEY,
    name text NOT NULL CHECK (btrim(name) <> ''),
    issuer text,
    context text,
    UNIQUE NULLS NOT DISTINCT (name, issuer)
);
COMMENT ON TABLE dem.enum_ext_id_types IS 'kinds of external identifiers: a name and its issuer';
GRANT SELECT, INSERT (name, issuer) ON dem.enum_ext_id_types TO "qz-staff";
GRANT USAGE ON SEQUENCE dem.enum_ext_id_types_pk_seq TO "qz-staff";

-- The key of the type of that name and issuer; made when missing.
CREATE FUNCTION dem.add_external_id_type(_name text, _issuer text)
    RETURNS integer
    LANGUAGE plpgsql
    SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    _pk integer;
BEGIN
    SELECT pk INTO _pk FROM dem.enum_ext_id_types WHERE name = _name AND issuer IS NOT DISTINCT FROM _issuer;
    IF FOUND THEN
        RETURN _pk;
    END IF;
    INSERT INTO dem.enum_ext_id_types (name, issuer) VALUES (_name, _issuer)
        ON CONFLICT DO NOTHING
        RETURNING pk INTO _pk;
    IF _pk IS NULL THEN
        -- made meanwhile by another session
        SELECT pk INTO _pk FROM dem.enum_ext_id_types WHERE name = _name AND issuer IS NOT DISTINCT FROM _issuer;
    END IF;
    RETURN _pk;
END;
$$;
COMMENT ON FUNCTION dem.add_external_id_type(text, text) IS 'key of the external identifier type, created when missing';

CREATE TABLE dem.lnk_identity2ext_id (
    id serial PRIMARY KEY,
    id_identity integer NOT NULL REFERENCES dem.identity (pk) ON DELETE CASCADE,
    external_id text NOT NULL CHECK (btrim(external_id) <> ''),
    fk_origin integer NOT NULL REFERENCES dem.enum_ext_id_types (pk),
    comment text
);
COMMENT ON TABLE dem.lnk_identity2ext_id IS 'external identifiers of persons';
CREATE INDEX idx_ext_id_identity ON dem.lnk_identity2ext_id (id_identity);
GRANT SELECT, INSERT, UPDATE, DELETE ON dem.lnk_identity2ext_id TO "qz-staff";
GRANT USAGE ON SEQUENCE dem.lnk_identity2ext_id_id_seq TO "qz-staff";
SELECT qz.register_notifying_table('dem', 'lnk_identity2ext_id', 'external_id', 'id_identity');

CREATE VIEW dem.v_external_ids4identity AS
    SELECT l.id_identity AS pk_identity,
           l.id AS pk_id,
           t.pk AS pk_type,
           t.name,
           l.external_id AS value,
           t.issuer,
           t.context,
           l.comment,
           l.xmin AS xmin_lnk_identity2ext_id
      FROM dem.lnk_identity2ext_id l
      JOIN dem.enum_ext_id_types t ON t.pk = l.fk_origin;
COMMENT ON VIEW dem.v_external_ids4identity IS 'external identifiers of persons with their types';
GRANT SELECT ON dem.v_external_ids4identity TO "qz-staff";

-- ===========================================================================
-- Occupations.

CREATE TABLE dem.occupation (
    id serial PRIMARY KEY,
    name text NOT NULL UNIQUE CHECK (btrim(name) <> '')
);
COMMENT ON TABLE dem.occupation IS 'occupations persons can have';
GRANT SELECT, INSERT (name) ON dem.occupation TO "qz-staff";
GRANT USAGE ON SEQUENCE dem.occupation_id_seq TO "qz-staff";

-- The key of the occupation of that name (or translated name); made when
-- missing.
CREATE FUNCTION dem.create_occupation(_name text)
    RETURNS integer
    LANGUAGE plpgsql
    SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    _pk integer;
BEGIN
    SELECT id INTO _pk FROM dem.occupation WHERE name = _name;
    IF NOT FOUND THEN
        SELECT id INTO _pk FROM dem.occupation WHERE i18n._(name) = _name ORDER BY id LIMIT 1;
    END IF;
    IF _pk IS NOT NULL THEN
        RETURN _pk;
    END IF;
    INSERT INTO dem.occupation (name) VALUES (_name) ON CONFLICT DO NOTHING RETURNING id INTO _pk;
    IF _pk IS NULL THEN
        SELECT id INTO _pk FROM dem.occupation WHERE name = _name;
    END IF;
    RETURN _pk;
END;
$$;
COMMENT ON FUNCTION dem.create_occupation(text) IS 'key of the occupation, created when missing';

CREATE TABLE dem.lnk_job2person (
    pk serial PRIMARY KEY,
    fk_identity integer NOT NULL REFERENCES dem.identity (pk) ON DELETE CASCADE,
    fk_occupation integer NOT NULL REFERENCES dem.occupation (id),
    activities text,
    modified_when timestamp with time zone NOT NULL DEFAULT now()
);
COMMENT ON TABLE dem.lnk_job2person IS 'occupations of persons';
CREATE INDEX idx_job2person_identity ON dem.lnk_job2person (fk_identity);
GRANT SELECT, INSERT (fk_identity, fk_occupation, activities), UPDATE (fk_identity, fk_occupation, activities),
    DELETE ON dem.lnk_job2person TO "qz-staff";
GRANT USAGE ON SEQUENCE dem.lnk_job2person_pk_seq TO "qz-staff";
SELECT qz.register_notifying_table('dem', 'lnk_job2person', 'person_job', 'fk_identity');

CREATE FUNCTION dem.trf_job2person_modified()
    RETURNS trigger
    LANGUAGE plpgsql
    SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    NEW.modified_when := now();
    RETURN NEW;
END;
$$;
CREATE TRIGGER tr_job2person_modified BEFORE UPDATE ON dem.lnk_job2person
    FOR EACH ROW EXECUTE FUNCTION dem.trf_job2person_modified();

CREATE VIEW dem.v_person_jobs AS
    SELECT j.fk_identity AS pk_identity,
           j.pk AS pk_lnk_job2person,
           o.id AS pk_occupation,
           o.name AS occupation,
           i18n._(o.name) AS l10n_occupation,
           j.activities,
           j.modified_when,
           j.xmin AS xmin_lnk_job2person
      FROM dem.lnk_job2person j
      JOIN dem.occupation o ON o.id = j.fk_occupation;
COMMENT ON VIEW dem.v_person_jobs IS 'occupations of persons';
GRANT SELECT ON dem.v_person_jobs TO "qz-staff";

-- ===========================================================================
-- Countries, provinces, towns, streets and addresses. An address is a label
-- of a place that any number of persons may share; a person moves by being
-- linked to another address.

CREATE TABLE dem.country (
    code text PRIMARY KEY CHECK (code ~ '^[A-Z]{2}$'),
    name text NOT NULL UNIQUE CHECK (btrim(name) <> ''),
    deprecated date
);
COMMENT ON TABLE dem.country IS 'countries by their ISO 3166-1 code; deprecated: when the code went out of use';
GRANT SELECT ON dem.country TO "qz-staff";
INSERT INTO dem.country (code, name) VALUES
    ('AD', 'Andorra'), ('AE', 'United Arab Emirates'), ('AL', 'Albania'), ('AR', 'Argentina'),
    ('AT', 'Austria'), ('AU', 'Australia'), ('BA', 'Bosnia and Herzegovina'), ('BE', 'Belgium'),
    ('BG', 'Bulgaria'), ('BR', 'Brazil'), ('BY', 'Belarus'), ('CA', 'Canada'), ('CH', 'Switzerland'),
    ('CL', 'Chile'), ('CN', 'China'), ('CY', 'Cyprus'), ('CZ', 'Czechia'), ('DE', 'Germany'),
    ('DK', 'Denmark'), ('DZ', 'Algeria'), ('EE', 'Estonia'), ('EG', 'Egypt'), ('ES', 'Spain'),
    ('FI', 'Finland'), ('FR', 'France'), ('GB', 'United Kingdom'), ('GR', 'Greece'), ('HR', 'Croatia'),
    ('HU', 'Hungary'), ('IE', 'Ireland'), ('IL', 'Israel'), ('IN', 'India'), ('IQ', 'Iraq'), ('IR', 'Iran'),
    ('IS', 'Iceland'), ('IT', 'Italy'), ('JP', 'Japan'), ('KR', 'Korea, Republic of'), ('LI', 'Liechtenstein'),
    ('LT', 'Lithuania'), ('LU', 'Luxembourg'), ('LV', 'Latvia'), ('MA', 'Morocco'), ('MC', 'Monaco'),
    ('MD', 'Moldova'), ('ME', 'Montenegro'), ('MK', 'North Macedonia'), ('MT', 'Malta'), ('MX', 'Mexico'),
    ('NL', 'Netherlands'), ('NO', 'Norway'), ('NZ', 'New Zealand'), ('PK', 'Pakistan'), ('PL', 'Poland'),
    ('PT', 'Portugal'), ('RO', 'Romania'), ('RS', 'Serbia'), ('RU', 'Russian Federation'), ('SE', 'Sweden'),
    ('SI', 'Slovenia'), ('SK', 'Slovakia'), ('SM', 'San Marino'), ('SY', 'Syria'), ('TN', 'Tunisia'),
    ('TR', 'Türkiye'), ('UA', 'Ukraine'), ('US', 'United States of America'), ('VA', 'Holy See'),
    ('VN', 'Viet Nam'), ('XK', 'Kosovo'), ('ZA', 'South Africa');

CREATE TABLE dem.state (
    pk serial PRIMARY KEY,
    code text NOT NULL CHECK (btrim(code) <> ''),
    country text NOT NULL REFERENCES dem.country (code) ON UPDATE CASCADE,
    name text NOT NULL CHECK (btrim(name) <> ''),
    UNIQUE (country, code),
    UNIQUE (country, name)
);
COMMENT ON TABLE dem.state IS 'first-level subdivisions of countries (states, provinces, regions, counties)';
GRANT SELECT, INSERT (code, country, name), DELETE ON dem.state TO "qz-staff";
GRANT USAGE ON SEQUENCE dem.state_pk_seq TO "qz-staff";

CREATE TABLE dem.urb (
    pk serial PRIMARY KEY,
    fk_state integer NOT NULL REFERENCES dem.state (pk),
    postcode text NOT NULL,
    name text NOT NULL CHECK (btrim(name) <> ''),
    lat_lon point,
    UNIQUE (fk_state, postcode, name)
);
COMMENT ON TABLE dem.urb IS 'towns, villages and other dwellings, by postcode';
GRANT SELECT, INSERT (fk_state, postcode, name), DELETE ON dem.urb TO "qz-staff";
GRANT USAGE ON SEQUENCE dem.urb_pk_seq TO "qz-staff";

CREATE TABLE dem.street (
    pk serial PRIMARY KEY,
    fk_urb integer NOT NULL REFERENCES dem.urb (pk),
    name text NOT NULL CHECK (btrim(name) <> ''),
    postcode text NOT NULL,
    suburb text,
    lat_lon point,
    UNIQUE (fk_urb, name, postcode)
);
COMMENT ON TABLE dem.street IS 'streets of towns';
GRANT SELECT, INSERT (fk_urb, name, postcode, suburb), UPDATE (suburb, lat_lon) ON dem.street TO "qz-staff";
GRANT USAGE ON SEQUENCE dem.street_pk_seq TO "qz-staff";

CREATE TABLE dem.address (
    id serial PRIMARY KEY,
    fk_street integer NOT NULL REFERENCES dem.street (pk),
    number text NOT NULL CHECK (btrim(number) <> ''),
    subunit text,
    addendum text,
    aux_street text,
    lat_lon point
);
COMMENT ON TABLE dem.address IS 'addresses: a house number in a street, optionally a part of the house';
CREATE INDEX idx_address_street ON dem.address (fk_street);
GRANT SELECT, INSERT (fk_street, number, subunit, addendum, aux_street, lat_lon),
    UPDATE (subunit, addendum, aux_street, lat_lon), DELETE ON dem.address TO "qz-staff";
GRANT USAGE ON SEQUENCE dem.address_id_seq TO "qz-staff";
SELECT qz.register_notifying_table('dem', 'address', 'address');

CREATE VIEW dem.v_state AS
    SELECT s.pk AS pk_state,
           s.code AS code_state,
           s.name AS state,
           i18n._(s.name) AS l10n_state,
           c.code AS code_country,
           c.name AS country,
           i18n._(c.name) AS l10n_country,
           c.deprecated AS country_deprecated,
           s.xmin AS xmin_state
      FROM dem.state s
      JOIN dem.country c ON c.code = s.country;
COMMENT ON VIEW dem.v_state IS 'provinces with their countries, names translated';
GRANT SELECT ON dem.v_state TO "qz-staff";

CREATE VIEW dem.v_address AS
    SELECT a.id AS pk_address,
           st.pk AS pk_street,
           u.pk AS pk_urb,
           s.pk_state,
           a.number,
           st.name AS street,
           st.postcode AS postcode,
           st.postcode AS postcode_street,
           u.postcode AS postcode_urb,
           u.name AS urb,
           st.suburb,
           s.code_state,
           s.state,
           s.l10n_state,
           s.code_country,
           s.country,
           s.l10n_country,
           a.subunit,
           a.aux_street AS notes_street,
           a.addendum AS notes_subunit,
           a.lat_lon AS lat_lon_address,
           st.lat_lon AS lat_lon_street,
           u.lat_lon AS lat_lon_urb,
           a.xmin AS xmin_address
      FROM dem.address a
      JOIN dem.street st ON st.pk = a.fk_street
      JOIN dem.urb u ON u.pk = st.fk_urb
      JOIN dem.v_state s ON s.pk_state = u.fk_state;
COMMENT ON VIEW dem.v_address IS 'addresses with street, town, province and country';
GRANT SELECT ON dem.v_address TO "qz-staff";

-- Postcode look-up data for address input: every known combination of
-- postcode, street, town, province and country.
CREATE VIEW dem.v_zip2data AS
    SELECT DISTINCT
           st.postcode AS zip,
           st.name AS street,
           st.suburb,
           u.name AS urb,
           s.code_state,
           s.state,
           s.l10n_state,
           s.code_country,
           s.country,
           s.l10n_country
      FROM dem.street st
      JOIN dem.urb u ON u.pk = st.fk_urb
      JOIN dem.v_state s ON s.pk_state = u.fk_state;
COMMENT ON VIEW dem.v_zip2data IS 'known postcodes with their streets, towns, provinces and countries';
GRANT SELECT ON dem.v_zip2data TO "qz-staff";

-- The key of the address; missing towns, streets and addresses are made.
-- A province code unknown for the country becomes a province named by its
-- code (persons read from outside often come without one: "??").
CREATE FUNCTION dem.create_address(_number text, _street text, _postcode text, _urb text,
                                   _code_state text, _code_country text, _subunit text)
    RETURNS integer
    LANGUAGE plpgsql
    SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    _pk_state integer;
    _pk_urb integer;
    _pk_street integer;
    _pk_address integer;
BEGIN
    IF _number IS NULL OR _street IS NULL OR _postcode IS NULL OR _urb IS NULL
       OR _code_state IS NULL OR _code_country IS NULL THEN
        RAISE EXCEPTION 'an address needs number, street, postcode, town, province and country'
            USING ERRCODE = 'not_null_violation';
    END IF;
    _subunit := qz.nullify_empty_string(_subunit);

    SELECT pk INTO _pk_state FROM dem.state WHERE country = _code_country AND code = _code_state;
    IF NOT FOUND THEN
        INSERT INTO dem.state (code, country, name) VALUES (_code_state, _code_country, _code_state)
            RETURNING pk INTO _pk_state;
    END IF;

    SELECT pk INTO _pk_urb FROM dem.urb WHERE fk_state = _pk_state AND postcode = _postcode AND name = _urb;
    IF NOT FOUND THEN
        INSERT INTO dem.urb (fk_state, postcode, name) VALUES (_pk_state, _postcode, _urb)
            RETURNING pk INTO _pk_urb;
    END IF;

    SELECT pk INTO _pk_street FROM dem.street WHERE fk_urb = _pk_urb AND name = _street AND postcode = _postcode;
    IF NOT FOUND THEN
        INSERT INTO dem.street (fk_urb, name, postcode) VALUES (_pk_urb, _street, _postcode)
            RETURNING pk INTO _pk_street;
    END IF;

    SELECT id INTO _pk_address FROM dem.address
     WHERE fk_street = _pk_street AND number = _number AND subunit IS NOT DISTINCT FROM _subunit
       AND aux_street IS NULL AND addendum IS NULL
     ORDER BY id LIMIT 1;
    IF NOT FOUND THEN
        INSERT INTO dem.address (fk_street, number, subunit) VALUES (_pk_street, _number, _subunit)
            RETURNING id INTO _pk_address;
    END IF;
    RETURN _pk_address;
END;
$$;
COMMENT ON FUNCTION dem.create_address(text, text, text, text, text, text, text) IS
    'key of the address, creating the missing town, street and address rows';

CREATE TABLE dem.address_type (
    id serial PRIMARY KEY,
    name text NOT NULL UNIQUE CHECK (btrim(name) <> '')
);
COMMENT ON TABLE dem.address_type IS 'kinds of addresses (home, work, ...)';
GRANT SELECT ON dem.address_type TO "qz-staff";
INSERT INTO dem.address_type (name) VALUES ('home'), ('work'), ('parents'), ('holidays'), ('temporary');

CREATE TABLE dem.lnk_person_org_address (
    id serial PRIMARY KEY,
    id_identity integer NOT NULL REFERENCES dem.identity (pk) ON DELETE CASCADE,
    id_address integer NOT NULL REFERENCES dem.address (id),
    id_type integer REFERENCES dem.address_type (id)
);
COMMENT ON TABLE dem.lnk_person_org_address IS 'the addresses of persons, by kind';
CREATE INDEX idx_person_address_identity ON dem.lnk_person_org_address (id_identity);
CREATE INDEX idx_person_address_address ON dem.lnk_person_org_address (id_address);
GRANT SELECT, INSERT (id_identity, id_address, id_type), UPDATE (id_identity, id_address, id_type),
    DELETE ON dem.lnk_person_org_address TO "qz-staff";
GRANT USAGE ON SEQUENCE dem.lnk_person_org_address_id_seq TO "qz-staff";
SELECT qz.register_notifying_table('dem', 'lnk_person_org_address', 'person_address', 'id_identity');

CREATE VIEW dem.v_pat_addresses AS
    SELECT a.*,
           l.id_identity AS pk_identity,
           t.name AS address_type,
           i18n._(t.name) AS l10n_address_type,
           l.id_type AS pk_address_type,
           l.id AS pk_lnk_person_org_address,
           l.xmin AS xmin_lnk_person_org_address
      FROM dem.lnk_person_org_address l
      JOIN dem.v_address a ON a.pk_address = l.id_address
      LEFT JOIN dem.address_type t ON t.id = l.id_type;
COMMENT ON VIEW dem.v_pat_addresses IS 'the addresses of persons';
GRANT SELECT ON dem.v_pat_addresses TO "qz-staff";

-- ===========================================================================
-- Communication channels: telephone numbers, e-mail addresses and the like.

CREATE TABLE dem.enum_comm_types (
    pk serial PRIMARY KEY,
    description text NOT NULL UNIQUE CHECK (btrim(description) <> '')
);
COMMENT ON TABLE dem.enum_comm_types IS 'kinds of communication channels';
GRANT SELECT, INSERT (description) ON dem.enum_comm_types TO "qz-staff";
GRANT USAGE ON SEQUENCE dem.enum_comm_types_pk_seq TO "qz-staff";
INSERT INTO dem.enum_comm_types (description) VALUES
    ('homephone'), ('workphone'), ('mobile'), ('fax'), ('email'), ('web'), ('jabber'), ('skype');

-- The key of the channel type of that description (or translated
-- description); made when missing.
CREATE FUNCTION dem.create_comm_type(_description text)
    RETURNS integer
    LANGUAGE plpgsql
    SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    _pk integer;
BEGIN
    SELECT pk INTO _pk FROM dem.enum_comm_types WHERE description = _description;
    IF NOT FOUND THEN
        SELECT pk INTO _pk FROM dem.enum_comm_types WHERE i18n._(description) = _description ORDER BY pk LIMIT 1;
    END IF;
    IF _pk IS NOT NULL THEN
        RETURN _pk;
    END IF;
    INSERT INTO dem.enum_comm_types (description) VALUES (_description)
        ON CONFLICT DO NOTHING RETURNING pk INTO _pk;
    IF _pk IS NULL THEN
        SELECT pk INTO _pk FROM dem.enum_comm_types WHERE description = _description;
    END IF;
    RETURN _pk;
END;
$$;
COMMENT ON FUNCTION dem.create_comm_type(text) IS 'key of the communication channel type, created when missing';

CREATE TABLE dem.lnk_identity2comm (
    pk serial PRIMARY KEY,
    fk_identity integer NOT NULL REFERENCES dem.identity (pk) ON DELETE CASCADE,
    fk_address integer REFERENCES dem.address (id),
    url text NOT NULL CHECK (btrim(url) <> ''),
    fk_type integer NOT NULL REFERENCES dem.enum_comm_types (pk),
    is_confidential boolean NOT NULL DEFAULT false
);
COMMENT ON TABLE dem.lnk_identity2comm IS 'communication channels of persons';
CREATE INDEX idx_identity2comm_identity ON dem.lnk_identity2comm (fk_identity);
GRANT SELECT, INSERT (fk_identity, fk_address, url, fk_type, is_confidential),
    UPDATE (fk_identity, fk_address, url, fk_type, is_confidential), DELETE ON dem.lnk_identity2comm TO "qz-staff";
GRANT USAGE ON SEQUENCE dem.lnk_identity2comm_pk_seq TO "qz-staff";
SELECT qz.register_notifying_table('dem', 'lnk_identity2comm', 'comm_channel', 'fk_identity');

CREATE VIEW dem.v_person_comms AS
    SELECT c.fk_identity AS pk_identity,
           c.pk AS pk_lnk_identity2comm,
           t.description AS comm_type,
           i18n._(t.description) AS l10n_comm_type,
           c.url,
           c.is_confidential,
           c.fk_address AS pk_address,
           t.pk AS pk_type,
           c.xmin AS xmin_lnk_identity2comm
      FROM dem.lnk_identity2comm c
      JOIN dem.enum_comm_types t ON t.pk = c.fk_type;
COMMENT ON VIEW dem.v_person_comms IS 'communication channels of persons';
GRANT SELECT ON dem.v_person_comms TO "qz-staff";

-- ===========================================================================
-- Tags: tag images (ref.tag_image) attached to persons.

CREATE TABLE dem.identity_tag (
    pk serial PRIMARY KEY,
    fk_identity integer NOT NULL REFERENCES dem.identity (pk) ON DELETE CASCADE,
    fk_tag integer NOT NULL REFERENCES ref.tag_image (pk),
    comment text
);
COMMENT ON TABLE dem.identity_tag IS 'tag images attached to persons';
CREATE INDEX idx_identity_tag_identity ON dem.identity_tag (fk_identity);
CREATE INDEX idx_identity_tag_tag ON dem.identity_tag (fk_tag);
GRANT SELECT, INSERT (fk_identity, fk_tag, comment), UPDATE (fk_identity, fk_tag, comment),
    DELETE ON dem.identity_tag TO "qz-staff";
GRANT USAGE ON SEQUENCE dem.identity_tag_pk_seq TO "qz-staff";
SELECT qz.register_notifying_table('dem', 'identity_tag', 'identity_tag', 'fk_identity');

CREATE VIEW dem.v_identity_tags AS
    SELECT it.pk AS pk_identity_tag,
           it.fk_identity AS pk_identity,
           t.pk AS pk_tag_image,
           t.description,
           i18n._(t.description) AS l10n_description,
           it.comment,
           t.filename,
           pg_catalog.octet_length(t.image) AS image_size,
           it.xmin AS xmin_identity_tag
      FROM dem.identity_tag it
      JOIN ref.tag_image t ON t.pk = it.fk_tag;
COMMENT ON VIEW dem.v_identity_tags IS 'tags of persons with their images'' descriptions';
GRANT SELECT ON dem.v_identity_tags TO "qz-staff";
