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
END
$$;
COMMENT ON ROLE "qz-staff" IS 'Quorel: the practice''s users (group of the login accounts)';
COMMENT ON ROLE "qz-doctors" IS 'Quorel: practice users who may store report queries for everyone';
