-- Schema blobs: documents and their parts.
-- Loaded by server/bootstrap.sh as "qz-dbo" inside the one transaction of
-- the whole schema, with search_path = pg_catalog: name every object with
-- its schema. See server/README.md for how to add a relation.

CREATE SCHEMA blobs;
COMMENT ON SCHEMA blobs IS 'Quorel: documents and their parts';
GRANT USAGE ON SCHEMA blobs TO "qz-staff";
