-- Schema i18n: translations of database strings and user languages.
-- Loaded by server/bootstrap.sh as "qz-dbo" inside the one transaction of
-- the whole schema, with search_path = pg_catalog: name every object with
-- its schema. See server/README.md for how to add a relation.
--
-- Early in the order: the views of the later areas translate through it.

CREATE SCHEMA i18n;
COMMENT ON SCHEMA i18n IS 'Quorel: translations of database strings and user languages';
GRANT USAGE ON SCHEMA i18n TO "qz-staff";
