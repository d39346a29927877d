-- Schema dem: persons, names, addresses, staff and the practice.
-- Loaded by server/bootstrap.sh as "qz-dbo" inside the one transaction of
-- the whole schema, with search_path = pg_catalog: name every object with
-- its schema. See server/README.md for how to add a relation.

CREATE SCHEMA dem;
COMMENT ON SCHEMA dem IS 'Quorel: persons, names, addresses, staff and the practice';
GRANT USAGE ON SCHEMA dem TO "qz-staff";
