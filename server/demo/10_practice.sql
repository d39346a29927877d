-- The demo practice. Loaded by server/demo.sh once, right after the
-- bootstrap of a new demo database, as "qz-dbo" in one transaction with the
-- other files of this directory (in name order), search_path = pg_catalog.
-- Later areas add their demo rows here or in files of their own
-- (NN_area.sql), in the order of the schema files.

INSERT INTO qz.access_log (user_action) VALUES ('Demo-Praxis angelegt');
