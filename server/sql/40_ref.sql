-- Schema ref: reference data (catalogues, drugs, tag images, form templates).
-- Loaded by server/bootstrap.sh as "qz-dbo" inside the one transaction of
-- the whole schema, with search_path = pg_catalog: name every object with
-- its schema. See server/README.md for how to add a relation.
--
-- Before dem and clin, whose rows point into the catalogues.

CREATE SCHEMA ref;
COMMENT ON SCHEMA ref IS 'Quorel: reference data (catalogues, drugs, tag images, form templates)';
GRANT USAGE ON SCHEMA ref TO "qz-staff";

-- ===========================================================================
-- Tag images: small pictures with a description that are attached to
-- persons as tags (dem.identity_tag). The image data is read only in
-- chunks, so lists read the view without it. The images are master data:
-- the practice's accounts read them, only the owner changes them.

CREATE TABLE ref.tag_image (
    pk serial PRIMARY KEY,
    description text NOT NULL UNIQUE CHECK (btrim(description) <> ''),
    filename text,
    image bytea NOT NULL DEFAULT ''::bytea
);
COMMENT ON TABLE ref.tag_image IS 'images that can be attached to persons as tags';
GRANT SELECT ON ref.tag_image TO "qz-staff";

CREATE VIEW ref.v_tag_images_no_data AS
    SELECT t.pk AS pk_tag_image,
           t.description,
           i18n._(t.description) AS l10n_description,
           t.filename,
           pg_catalog.octet_length(t.image) AS size,
           t.xmin AS xmin_tag_image
      FROM ref.tag_image t;
COMMENT ON VIEW ref.v_tag_images_no_data IS 'tag images without their image data';
GRANT SELECT ON ref.v_tag_images_no_data TO "qz-staff";
