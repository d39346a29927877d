-- Schema audit: the audit trail of changed and deleted rows.
-- Loaded by server/bootstrap.sh as "qz-dbo" inside the one transaction of
-- the whole schema, with search_path = pg_catalog: name every object with
-- its schema. See server/README.md for how to add a relation.
--
-- Last: its triggers reach into the tables of every other area.

CREATE SCHEMA audit;
COMMENT ON SCHEMA audit IS 'Quorel: the audit trail of changed and deleted rows';
GRANT USAGE ON SCHEMA audit TO "qz-staff";
