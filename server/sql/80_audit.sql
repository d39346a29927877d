-- Schema audit: the audit trail of changed and deleted rows.
-- Loaded by server/bootstrap.sh as "qz-dbo" inside the one transaction of
-- the whole schema, with search_path = pg_catalog: name every object with
-- its schema. See server/README.md for how to add a relation.
--
-- Last: its triggers reach into the tables of every other area.

CREATE SCHEMA audit;
COMMENT ON SCHEMA audit IS 'Quorel: the audit trail of changed and deleted rows';
GRANT USAGE ON SCHEMA audit TO "qz-staff";

-- ===========================================================================
-- One row per change or deletion of a row of the clinical record's tables
-- (those with a row_version): the versions before and after, who and when.
-- Written by the trigger only; read by the database owner, never by staff
-- accounts (the trail names every account's work).

CREATE TABLE audit.log_row_change (
    pk bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    audit_when timestamp with time zone NOT NULL DEFAULT clock_timestamp(),
    audit_by text NOT NULL DEFAULT session_user,
    audit_table text NOT NULL,
    audit_action text NOT NULL CHECK (audit_action IN ('UPDATE', 'DELETE')),
    row_version_before integer,
    row_version_after integer,
    row_before jsonb NOT NULL
);
COMMENT ON TABLE audit.log_row_change IS 'audit trail: one row per changed or deleted record row, with the row as it was';

-- Runs as the owner, so that staff accounts need no right on the trail.
CREATE FUNCTION audit.trf_log_row_change()
    RETURNS trigger
    LANGUAGE plpgsql
    SECURITY DEFINER
    SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    INSERT INTO audit.log_row_change (audit_table, audit_action, row_version_before, row_version_after, row_before)
    VALUES (TG_TABLE_SCHEMA || '.' || TG_TABLE_NAME, TG_OP,
            (to_jsonb(OLD) ->> 'row_version')::integer,
            CASE WHEN TG_OP = 'UPDATE' THEN (to_jsonb(NEW) ->> 'row_version')::integer END,
            to_jsonb(OLD));
    RETURN NULL;
END;
$$;
COMMENT ON FUNCTION audit.trf_log_row_change() IS 'writes the old state of a changed or deleted row into the audit trail';
REVOKE ALL ON FUNCTION audit.trf_log_row_change() FROM PUBLIC;

-- Every table of the other areas that keeps a row version gets the trigger.
DO $$
DECLARE
    _t record;
BEGIN
    FOR _t IN
        SELECT c.table_schema, c.table_name
          FROM information_schema.columns c
          JOIN information_schema.tables t USING (table_schema, table_name)
         WHERE c.column_name = 'row_version'
           AND t.table_type = 'BASE TABLE'
           AND c.table_schema IN ('blobs', 'cfg', 'clin', 'dem', 'i18n', 'qz', 'ref')
         ORDER BY 1, 2
    LOOP
        EXECUTE format('CREATE TRIGGER zz_audit_row_change AFTER UPDATE OR DELETE ON %I.%I '
                       'FOR EACH ROW EXECUTE FUNCTION audit.trf_log_row_change()',
                       _t.table_schema, _t.table_name);
    END LOOP;
END;
$$;

CREATE VIEW audit.v_audit_trail AS
    SELECT l.pk AS pk_audit,
           to_char(l.audit_when, 'YYYY-MM-DD HH24:MI:SS') AS event_when,
           l.audit_by AS event_by,
           l.row_version_before,
           l.row_version_after,
           l.audit_table AS event_table,
           l.audit_action AS event,
           l.audit_when AS audit_when_ts,
           l.row_before
      FROM audit.log_row_change l;
COMMENT ON VIEW audit.v_audit_trail IS 'the audit trail as the client lists it, for the database owner';
