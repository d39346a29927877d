-- Organisations and their units: hospitals, laboratories, insurers, other
-- practices, and their wards, branches or departments.
-- Loaded by server/bootstrap.sh as "qz-dbo" inside the one transaction of
-- the whole schema, with search_path = pg_catalog: name every object with
-- its schema. See server/README.md for how to add a relation.

-- ===========================================================================
-- Categories. Organisations and units share one list: a category such as
-- "Laboratory" fits either, and the client offers the list for both. The
-- descriptions are registered as translatable; views show them translated.

CREATE TABLE dem.org_category (
    pk serial PRIMARY KEY,
    description text NOT NULL UNIQUE CHECK (btrim(description) <> '')
);
COMMENT ON TABLE dem.org_category IS 'categories of organisations and of their units';
GRANT SELECT ON dem.org_category TO "qz-staff";
SELECT qz.register_notifying_table('dem', 'org_category', 'org_category');

INSERT INTO dem.org_category (description) VALUES
    -- of organisations
    (i18n.i18n('Hospital')),
    (i18n.i18n('Doctors practice')),
    (i18n.i18n('Laboratory')),
    (i18n.i18n('Pharmacy')),
    (i18n.i18n('Health insurance')),
    (i18n.i18n('Government')),
    (i18n.i18n('School')),
    (i18n.i18n('Company')),
    (i18n.i18n('Charity')),
    (i18n.i18n('Other')),
    -- of units
    (i18n.i18n('Ward')),
    (i18n.i18n('Department')),
    (i18n.i18n('Branch')),
    (i18n.i18n('Medical specialty')),
    (i18n.i18n('Outpatient clinic')),
    (i18n.i18n('Office'));

-- ===========================================================================
-- Organisations.

CREATE TABLE dem.org (
    pk serial PRIMARY KEY,
    description text NOT NULL CHECK (btrim(description) <> ''),
    fk_category integer REFERENCES dem.org_category (pk) ON UPDATE CASCADE ON DELETE RESTRICT
);
COMMENT ON TABLE dem.org IS 'organisations the practice deals with';
COMMENT ON COLUMN dem.org.description IS 'the name of the organisation';
CREATE INDEX idx_org_category ON dem.org (fk_category);
GRANT SELECT, INSERT (description, fk_category), UPDATE (description, fk_category), DELETE
    ON dem.org TO "qz-staff";
GRANT USAGE ON SEQUENCE dem.org_pk_seq TO "qz-staff";
SELECT qz.register_notifying_table('dem', 'org', 'org');

-- ===========================================================================
-- Units of organisations, each optionally at an address.

CREATE TABLE dem.org_unit (
    pk serial PRIMARY KEY,
    description text NOT NULL CHECK (btrim(description) <> ''),
    fk_org integer NOT NULL REFERENCES dem.org (pk) ON UPDATE CASCADE ON DELETE CASCADE,
    fk_category integer REFERENCES dem.org_category (pk) ON UPDATE CASCADE ON DELETE RESTRICT,
    fk_address integer REFERENCES dem.address (id) ON UPDATE CASCADE ON DELETE SET NULL
);
COMMENT ON TABLE dem.org_unit IS 'units of organisations: wards, branches, departments, ...';
COMMENT ON COLUMN dem.org_unit.description IS 'the name of the unit';
CREATE INDEX idx_org_unit_org ON dem.org_unit (fk_org);
CREATE INDEX idx_org_unit_address ON dem.org_unit (fk_address);
GRANT SELECT, INSERT (description, fk_org, fk_category, fk_address),
    UPDATE (description, fk_org, fk_category, fk_address), DELETE ON dem.org_unit TO "qz-staff";
GRANT USAGE ON SEQUENCE dem.org_unit_pk_seq TO "qz-staff";
SELECT qz.register_notifying_table('dem', 'org_unit', 'org_unit');

-- ===========================================================================
-- Views the client reads.

CREATE VIEW dem.v_orgs AS
    SELECT o.pk AS pk_org,
           o.description AS organization,
           c.description AS category,
           i18n._(c.description) AS l10n_category,
           o.fk_category AS pk_category_org,
           o.xmin AS xmin_org
      FROM dem.org o
      LEFT JOIN dem.org_category c ON c.pk = o.fk_category;
COMMENT ON VIEW dem.v_orgs IS 'organisations with their category, untranslated and translated';
GRANT SELECT ON dem.v_orgs TO "qz-staff";

CREATE VIEW dem.v_org_units AS
    SELECT u.pk AS pk_org_unit,
           u.description AS unit,
           uc.description AS unit_category,
           i18n._(uc.description) AS l10n_unit_category,
           u.fk_category AS pk_category_unit,
           o.pk AS pk_org,
           o.description AS organization,
           oc.description AS organization_category,
           i18n._(oc.description) AS l10n_organization_category,
           o.fk_category AS pk_category_org,
           u.fk_address AS pk_address,
           u.xmin AS xmin_org_unit
      FROM dem.org_unit u
      JOIN dem.org o ON o.pk = u.fk_org
      LEFT JOIN dem.org_category uc ON uc.pk = u.fk_category
      LEFT JOIN dem.org_category oc ON oc.pk = o.fk_category;
COMMENT ON VIEW dem.v_org_units IS 'units with their organisation and both categories, untranslated and translated';
GRANT SELECT ON dem.v_org_units TO "qz-staff";
