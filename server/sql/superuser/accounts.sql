-- Practice accounts made and switched off from the client. Creating a role
-- needs more than the owner has (qz-dbo is no CREATEROLE role, on purpose:
-- on this server version that right reaches every non-superuser role), so
-- these two functions run as the superuser who bootstraps the database, do
-- only what their bodies say, and only the owner may call them. Applied by
-- the bootstrap on every run, after the schema (re-runnable).
--
-- The password arrives as a verifier the client computed
-- (PQencryptPasswordConn): the cleartext never reaches the server, its
-- statement log or its error reports.

CREATE OR REPLACE FUNCTION qz.create_user(_account text, _password text)
    RETURNS boolean
    LANGUAGE plpgsql
    SECURITY DEFINER
    SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    _role record;
BEGIN
    -- xxxDEFAULTxxx is the owner of the site defaults among the stored
    -- settings: an account of that name would set them for everybody.
    IF _account IS NULL OR _account = '' OR _account <> btrim(_account) OR length(_account) > 63
       OR _account LIKE 'pg\_%'
       OR _account IN ('qz-dbo', 'qz-staff', 'qz-doctors', 'qz-report', 'public', 'xxxDEFAULTxxx') THEN
        RAISE EXCEPTION 'cannot use [%] as a practice account', _account USING ERRCODE = 'invalid_parameter_value';
    END IF;
    IF _password IS NULL OR _password NOT LIKE 'SCRAM-SHA-256$%' THEN
        RAISE EXCEPTION 'the password of a practice account must be given as a SCRAM verifier'
            USING ERRCODE = 'invalid_parameter_value';
    END IF;
    SELECT r.oid, r.rolsuper, r.rolcreaterole, r.rolcreatedb, r.rolreplication, r.rolbypassrls INTO _role
      FROM pg_catalog.pg_roles r WHERE r.rolname = _account;
    IF FOUND THEN
        -- An existing account may be taken, never one with rights beyond a
        -- practice user's: no attribute of an administrator, no group (its
        -- members would log in as staff), no owner of a database, and no
        -- member of any role but the practice's groups (the server's own
        -- roles that read its files or run its programs, another
        -- application's groups): its password would be the owner's to set.
        IF _role.rolsuper OR _role.rolcreaterole OR _role.rolcreatedb OR _role.rolreplication OR _role.rolbypassrls
           OR EXISTS (SELECT 1 FROM pg_catalog.pg_auth_members m WHERE m.roleid = _role.oid)
           OR EXISTS (SELECT 1 FROM pg_catalog.pg_auth_members m
                        JOIN pg_catalog.pg_roles g ON g.oid = m.roleid
                       WHERE m.member = _role.oid AND g.rolname NOT IN ('qz-staff', 'qz-doctors'))
           OR EXISTS (SELECT 1 FROM pg_catalog.pg_database d WHERE d.datdba = _role.oid) THEN
            RAISE EXCEPTION 'account [%] has rights beyond a practice account''s', _account
                USING ERRCODE = 'insufficient_privilege';
        END IF;
        -- Re-activated (or taken over): it keeps the groups it had.
        EXECUTE format('ALTER ROLE %I LOGIN PASSWORD %L', _account, _password);
        EXECUTE format('GRANT "qz-staff" TO %I', _account);
    ELSE
        EXECUTE format('CREATE ROLE %I LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS PASSWORD %L',
                       _account, _password);
        EXECUTE format('GRANT "qz-staff" TO %I', _account);
        -- A new account: privacy rules are tied to the doctors' group (see
        -- the enlist dialog).
        EXECUTE format('GRANT "qz-doctors" TO %I', _account);
    END IF;
    RETURN true;
END;
$$;
COMMENT ON FUNCTION qz.create_user(text, text) IS
    'makes (or re-enables) a practice login account with the given SCRAM verifier; owner only';
REVOKE ALL ON FUNCTION qz.create_user(text, text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION qz.create_user(text, text) TO "qz-dbo";

CREATE OR REPLACE FUNCTION qz.disable_user(_account text)
    RETURNS boolean
    LANGUAGE plpgsql
    SECURITY DEFINER
    SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    _role record;
BEGIN
    SELECT r.oid, r.rolsuper, r.rolcreaterole INTO _role FROM pg_catalog.pg_roles r WHERE r.rolname = _account;
    IF NOT FOUND THEN
        RETURN false;
    END IF;
    IF _role.rolsuper OR _role.rolcreaterole OR _account IN ('qz-dbo', 'qz-staff', 'qz-doctors', 'qz-report')
       OR NOT pg_catalog.pg_has_role(_role.oid, 'qz-staff', 'MEMBER') THEN
        RAISE EXCEPTION 'account [%] is no practice account', _account USING ERRCODE = 'insufficient_privilege';
    END IF;
    EXECUTE format('ALTER ROLE %I NOLOGIN', _account);
    RETURN true;
END;
$$;
COMMENT ON FUNCTION qz.disable_user(text) IS 'stops a practice account from logging in; owner only';
REVOKE ALL ON FUNCTION qz.disable_user(text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION qz.disable_user(text) TO "qz-dbo";
