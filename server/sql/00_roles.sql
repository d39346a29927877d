-- Group roles of the cluster, shared by every Quorel database on it. Applied
-- on every bootstrap (it must stay re-runnable); login accounts are made by
-- the bootstrap command, which takes their passwords from the caller.

DO $$
BEGIN
    -- Every practice user is a member; rights on the schema's relations are
    -- granted to this group, never to single accounts.
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'qz-staff') THEN
        CREATE ROLE "qz-staff" NOLOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE;
    END IF;
    -- Members of the staff group who may also write what others run (the
    -- saved report queries).
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'qz-doctors') THEN
        CREATE ROLE "qz-doctors" NOLOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE;
    END IF;
    -- The rights a typed report runs with (qz.run_report): what the staff
    -- group reads, and no account's own rights. PostgreSQL lets a session
    -- signal and end every session of a role whose rights it has, so a
    -- report run with its user's rights could end that user's other
    -- sessions. Nobody logs in as it, and it is a member of no account.
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'qz-report') THEN
        CREATE ROLE "qz-report" NOLOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS;
    END IF;
    GRANT "qz-staff" TO "qz-report";
END
$$;
COMMENT ON ROLE "qz-staff" IS 'Quorel: the practice''s users (group of the login accounts)';
COMMENT ON ROLE "qz-doctors" IS 'Quorel: practice users who may store report queries for everyone';
COMMENT ON ROLE "qz-report" IS 'Quorel: the rights of typed reports (no login; a member of qz-staff only)';
