-- Schema ref: reference data (catalogues, drugs, tag images, form templates).
-- Loaded by server/bootstrap.sh as "qz-dbo" inside the one transaction of
-- the whole schema, with search_path = pg_catalog: name every object with
-- its schema. See server/README.md for how to add a relation.
--
-- Before dem and clin, whose rows point into the catalogues.

CREATE SCHEMA ref;
COMMENT ON SCHEMA ref IS 'Quorel: reference data (catalogues, drugs, tag images, form templates)';
GRANT USAGE ON SCHEMA ref TO "qz-staff";
