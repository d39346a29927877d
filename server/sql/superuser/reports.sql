-- Typed reports: the report page runs a user's own SQL. PostgreSQL lets a
-- session cancel and end every session of a role whose rights it has, so a
-- query run with its user's rights could end that user's other sessions
-- (another workstation, the client's own listener). A plain SET ROLE would
-- not do: the query itself could undo it with set_config('role', 'none').
-- So the query runs inside this function, with the rights of its owner
-- "qz-report" (a member of the staff group, of no account, no login):
-- inside a SECURITY DEFINER function the server refuses every change of
-- role. The client runs it on a connection of the report's own, in a
-- read-only transaction, and closes that connection afterwards, so that
-- nothing the query leaves in its session (advisory locks, settings)
-- outlives the report.
--
-- Owned by "qz-report", which only a superuser can arrange; applied by the
-- bootstrap on every run, after the schema (re-runnable).

-- Runs a query that the caller has made to return exactly the columns of
-- the caller's column definition list, and returns its rows until their
-- text form exceeds _max_bytes: then it stops and marks the result as cut
-- in the transaction's setting "qz.report_cut" ('true', else 'false').
-- No SET clause: the query names what it reads as its user's session does
-- (the client learnt its columns there); the body itself names pg_catalog
-- objects only.
CREATE OR REPLACE FUNCTION qz.run_report(_query text, _max_bytes bigint)
    RETURNS SETOF record
    LANGUAGE plpgsql
    SECURITY DEFINER
AS $$
DECLARE
    _row record;
    _bytes bigint := 0;
BEGIN
    PERFORM pg_catalog.set_config('qz.report_cut', 'false', true);
    FOR _row IN EXECUTE _query LOOP
        _bytes := _bytes + coalesce(pg_catalog.octet_length(_row::pg_catalog.text), 0);
        IF _bytes > _max_bytes THEN
            PERFORM pg_catalog.set_config('qz.report_cut', 'true', true);
            RETURN;
        END IF;
        RETURN NEXT _row;
    END LOOP;
END;
$$;
COMMENT ON FUNCTION qz.run_report(text, bigint) IS
    'runs a typed report with the rights of qz-report, its rows bounded in bytes';
ALTER FUNCTION qz.run_report(text, bigint) OWNER TO "qz-report";
REVOKE ALL ON FUNCTION qz.run_report(text, bigint) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION qz.run_report(text, bigint) TO "qz-staff";
