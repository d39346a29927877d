-- Saved report queries: the SQL texts that users of the report generator
-- keep under a name.
-- Loaded by server/bootstrap.sh as "qz-dbo" inside the one transaction of
-- the whole schema, with search_path = pg_catalog: name every object with
-- its schema. See server/README.md for how to add a relation.
--
-- A saved report is SQL that one user writes and others run, so writing
-- one is a right of its own: every practice account may read and run the
-- saved texts, only members of "qz-doctors" (00_roles.sql) may store or
-- remove them. Running a report is the report page's business: it runs the
-- text on an ordinary connection, read-only and with a time limit.

CREATE TABLE cfg.report_query (
    pk serial PRIMARY KEY,
    label text NOT NULL CHECK (btrim(label) <> ''),
    cmd text NOT NULL CHECK (btrim(cmd) <> '')
);
COMMENT ON TABLE cfg.report_query IS 'report queries saved under a name by the users of the report generator';
COMMENT ON COLUMN cfg.report_query.label IS 'the name the report is found by';
COMMENT ON COLUMN cfg.report_query.cmd IS 'the query as the user wrote it';
CREATE INDEX idx_report_query_label ON cfg.report_query (label);
GRANT SELECT ON cfg.report_query TO "qz-staff";
GRANT INSERT (label, cmd), DELETE ON cfg.report_query TO "qz-doctors";
GRANT USAGE ON SEQUENCE cfg.report_query_pk_seq TO "qz-doctors";
SELECT qz.register_notifying_table('cfg', 'report_query', 'report_query');
