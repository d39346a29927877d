-- Schema ref, continued: form types and the paperwork templates from which
-- letters, forms, medication lists and plots are made.
-- Loaded by server/bootstrap.sh as "qz-dbo" inside the one transaction of
-- the whole schema, with search_path = pg_catalog: name every object with
-- its schema. See server/README.md for how to add a relation.
--
-- Templates are code: a LaTeX template is compiled, a Gnuplot template is
-- run as it stands on every workstation that prints it. So only the
-- database owner writes them; practice accounts read them.

-- ===========================================================================
-- Kinds of form (name is the untranslated key).

CREATE TABLE ref.form_types (
    pk serial PRIMARY KEY,
    name text NOT NULL UNIQUE CHECK (btrim(name) <> '')
);
COMMENT ON TABLE ref.form_types IS 'kinds of form template; name is the untranslated key of the translation';
GRANT SELECT ON ref.form_types TO "qz-staff";
INSERT INTO ref.form_types (name) VALUES
    ('letter'),
    ('referral'),
    ('prescription'),
    ('certificate'),
    ('medication list'),
    ('invoice'),
    ('gnuplot script'),
    ('visual progress note'),
    ('other');
SELECT qz.register_notifying_table('ref', 'form_types', 'form_types');

-- ===========================================================================
-- Templates: the file itself is the bytea column data, never read with
-- the row. engine: O OpenOffice, L LaTeX, I image editor, G Gnuplot
-- script, T plain text, X XSLT. instance_type is the document type under
-- which filled copies are archived.

CREATE TABLE ref.paperwork_templates (
    pk serial PRIMARY KEY,
    fk_template_type integer NOT NULL REFERENCES ref.form_types (pk),
    instance_type text,
    name_short text NOT NULL CHECK (btrim(name_short) <> ''),
    name_long text NOT NULL CHECK (btrim(name_long) <> ''),
    external_version text NOT NULL CHECK (btrim(external_version) <> ''),
    engine text NOT NULL DEFAULT 'L' CHECK (engine IN ('O', 'L', 'I', 'G', 'T', 'X')),
    in_use boolean NOT NULL DEFAULT true,
    filename text,
    data bytea,
    modified_when timestamp with time zone NOT NULL DEFAULT now(),
    modified_by text NOT NULL DEFAULT session_user,
    UNIQUE (name_long, external_version)
);
COMMENT ON TABLE ref.paperwork_templates IS 'form and letter templates; written only by the database owner';

CREATE FUNCTION ref.trf_paperwork_template_stamp()
    RETURNS trigger
    LANGUAGE plpgsql
    SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    NEW.modified_when := now();
    NEW.modified_by := session_user;
    RETURN NEW;
END;
$$;
CREATE TRIGGER tr_paperwork_template_stamp BEFORE INSERT OR UPDATE ON ref.paperwork_templates
    FOR EACH ROW EXECUTE FUNCTION ref.trf_paperwork_template_stamp();
-- Every column but the data; the owner reads and writes all of it.
GRANT SELECT (pk, fk_template_type, instance_type, name_short, name_long, external_version, engine, in_use,
              filename, data, modified_when, modified_by)
    ON ref.paperwork_templates TO "qz-staff";
SELECT qz.register_notifying_table('ref', 'paperwork_templates', 'paperwork_templates');

-- Whether documents of the template's instance type exist, so that a
-- template that has been filled out is not deleted unnoticed. plpgsql
-- resolves blobs (loaded later) when it runs.
CREATE FUNCTION ref.template_has_instances(_instance_type text)
    RETURNS boolean
    LANGUAGE plpgsql
    STABLE
    SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    IF _instance_type IS NULL THEN
        RETURN false;
    END IF;
    RETURN EXISTS (SELECT 1 FROM blobs.doc_med d JOIN blobs.doc_type t ON t.pk = d.fk_type
                    WHERE t.name = _instance_type);
END;
$$;
COMMENT ON FUNCTION ref.template_has_instances(text) IS 'whether documents of a template''s instance type exist';
GRANT EXECUTE ON FUNCTION ref.template_has_instances(text) TO "qz-staff";

CREATE VIEW ref.v_paperwork_templates AS
    SELECT p.pk AS pk_paperwork_template,
           p.name_short,
           p.name_long,
           p.external_version,
           p.fk_template_type AS pk_template_type,
           f.name AS template_type,
           i18n._(f.name) AS l10n_template_type,
           p.instance_type,
           i18n._(p.instance_type) AS l10n_instance_type,
           p.engine,
           p.in_use,
           p.filename,
           ref.template_has_instances(p.instance_type) AS has_instances,
           pg_catalog.octet_length(p.data) AS size,
           p.modified_when AS last_modified,
           p.modified_by,
           p.xmin AS xmin_paperwork_template
      FROM ref.paperwork_templates p
      JOIN ref.form_types f ON f.pk = p.fk_template_type;
COMMENT ON VIEW ref.v_paperwork_templates IS 'form templates with their type, without their data';
GRANT SELECT ON ref.v_paperwork_templates TO "qz-staff";
