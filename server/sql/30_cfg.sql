-- Schema cfg: stored settings per option, user, workplace and cookie.
-- Loaded by server/bootstrap.sh as "qz-dbo" inside the one transaction of
-- the whole schema, with search_path = pg_catalog: name every object with
-- its schema. See server/README.md for how to add a relation.

CREATE SCHEMA cfg;
COMMENT ON SCHEMA cfg IS 'Quorel: stored settings per option, user, workplace and cookie';
GRANT USAGE ON SCHEMA cfg TO "qz-staff";
