-- Schema clin: the clinical record.
-- Loaded by server/bootstrap.sh as "qz-dbo" inside the one transaction of
-- the whole schema, with search_path = pg_catalog: name every object with
-- its schema. See server/README.md for how to add a relation.

CREATE SCHEMA clin;
COMMENT ON SCHEMA clin IS 'Quorel: the clinical record';
GRANT USAGE ON SCHEMA clin TO "qz-staff";
