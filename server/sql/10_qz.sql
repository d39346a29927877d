-- Schema qz: the database's own bookkeeping. Which schema files were
-- loaded, the audit line of user actions, the change notifications that
-- tell other workstations what changed, and the structure digest by which
-- a client recognises the schema it was built for.
--
-- Loaded by server/bootstrap.sh as "qz-dbo", inside the one transaction of
-- the whole schema, with search_path = pg_catalog: name every object with
-- its schema.

CREATE SCHEMA qz;
COMMENT ON SCHEMA qz IS 'Quorel: schema bookkeeping, audit line, change notifications';
GRANT USAGE ON SCHEMA qz TO "qz-staff";

-- ---------------------------------------------------------------------------
-- Loaded schema files, one row per file (written by the bootstrap).
CREATE TABLE qz.schema_revision (
    pk integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    -- clock_timestamp: all files load in one transaction and must still
    -- sort in loading order.
    imported timestamp with time zone NOT NULL DEFAULT clock_timestamp(),
    version text NOT NULL,
    filename text NOT NULL,
    file_md5 text NOT NULL CHECK (file_md5 ~ '^[0-9a-f]{32}$'),
    UNIQUE (version, filename)
);
COMMENT ON TABLE qz.schema_revision IS 'schema files loaded into this database, in loading order';
GRANT SELECT ON qz.schema_revision TO "qz-staff";

-- ---------------------------------------------------------------------------
-- Audit line of user actions (logins, failed owner logins). Users may only
-- add the text: who and when are filled in by the server and cannot be
-- forged, and nobody but the owner reads or changes the log.
CREATE TABLE qz.access_log (
    pk bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    happened timestamp with time zone NOT NULL DEFAULT now(),
    db_user text NOT NULL DEFAULT session_user,
    user_action text NOT NULL CHECK (user_action <> '')
);
COMMENT ON TABLE qz.access_log IS 'audit line: one row per user action the client reports';
GRANT INSERT (user_action) ON qz.access_log TO "qz-staff";

-- ---------------------------------------------------------------------------
-- Change notifications. A registered table notifies, on commit of every
-- change, the channel "<signal>_mod_db:<person key>" when its rows belong to
-- a person, else "<signal>_mod_db:". The person key is the value of
-- identity_column, or, for rows that reach the person through another table
-- (a note through its encounter), what the function identity_lookup returns
-- for that value. Register tables only through qz.register_notifying_table(),
-- which also installs the triggers.
CREATE TABLE qz.notifying_tables (
    pk integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    schema_name text NOT NULL,
    table_name text NOT NULL,
    -- Channel names are identifiers of at most 63 bytes: the signal, the
    -- suffix "_mod_db:" and a person key must fit.
    signal text NOT NULL CHECK (signal ~ '^[a-z][a-z0-9_]*$' AND length(signal) <= 40),
    carries_identity_pk boolean NOT NULL,
    identity_column text,
    identity_lookup text,
    CHECK (carries_identity_pk = (identity_column IS NOT NULL)),
    CHECK (identity_lookup IS NULL OR identity_column IS NOT NULL),
    UNIQUE (schema_name, table_name)
);
COMMENT ON TABLE qz.notifying_tables IS 'tables whose changes notify "<signal>_mod_db:[<person key>]"';
GRANT SELECT ON qz.notifying_tables TO "qz-staff";

-- Trigger arguments: the signal; for person-bound tables the column, and
-- the qualified name of the look-up function when there is one. The
-- notification carries no payload; PostgreSQL folds equal notifications of
-- one transaction into one.
CREATE FUNCTION qz.trf_announce_change()
    RETURNS trigger
    LANGUAGE plpgsql
AS $$
DECLARE
    _channel text := TG_ARGV[0] || '_mod_db:';
    _column text := TG_ARGV[1];
    _lookup text := TG_ARGV[2];
    _old_pk text;
    _new_pk text;
BEGIN
    IF _column IS NULL OR TG_LEVEL = 'STATEMENT' THEN
        PERFORM pg_catalog.pg_notify(_channel, '');
        RETURN NULL;
    END IF;
    IF _lookup IS NULL THEN
        IF TG_OP IN ('UPDATE', 'DELETE') THEN
            _old_pk := pg_catalog.to_jsonb(OLD) ->> _column;
        END IF;
        IF TG_OP IN ('INSERT', 'UPDATE') THEN
            _new_pk := pg_catalog.to_jsonb(NEW) ->> _column;
        END IF;
    ELSE
        IF TG_OP IN ('UPDATE', 'DELETE') THEN
            EXECUTE pg_catalog.format('SELECT %s(($1).%I)::text', _lookup, _column) INTO _old_pk USING OLD;
        END IF;
        IF TG_OP IN ('INSERT', 'UPDATE') THEN
            EXECUTE pg_catalog.format('SELECT %s(($1).%I)::text', _lookup, _column) INTO _new_pk USING NEW;
        END IF;
    END IF;
    -- A row moved to another person concerns both of them.
    IF _old_pk IS NOT NULL THEN
        PERFORM pg_catalog.pg_notify(_channel || _old_pk, '');
    END IF;
    IF _new_pk IS NOT NULL AND _new_pk IS DISTINCT FROM _old_pk THEN
        PERFORM pg_catalog.pg_notify(_channel || _new_pk, '');
    END IF;
    RETURN NULL;
END;
$$;
COMMENT ON FUNCTION qz.trf_announce_change() IS 'notifies "<signal>_mod_db:[<person key>]" for a registered table';

-- Registers a table (again: the call is repeatable and replaces the earlier
-- registration) and installs its triggers. The look-up, when given, takes
-- one argument of the identity column's type and returns the person key.
-- A table without person key also notifies on TRUNCATE; for person-bound
-- rows a TRUNCATE cannot say whom it concerned.
CREATE FUNCTION qz.register_notifying_table(
    _schema text,
    _table text,
    _signal text,
    _identity_column text DEFAULT NULL,
    _identity_lookup regprocedure DEFAULT NULL
)
    RETURNS void
    LANGUAGE plpgsql
    -- Qualified names in the trigger arguments, whatever the caller's path.
    SET search_path = pg_catalog, pg_temp
    SET client_min_messages = warning
AS $$
DECLARE
    _rel regclass := format('%I.%I', _schema, _table)::regclass;
    _column_type oid;
    _lookup text;
BEGIN
    IF _identity_column IS NOT NULL THEN
        SELECT atttypid INTO _column_type FROM pg_attribute
         WHERE attrelid = _rel AND attname = _identity_column AND attnum > 0 AND NOT attisdropped;
        IF NOT FOUND THEN
            RAISE EXCEPTION 'table % has no column "%" for the person key', _rel, _identity_column
                USING ERRCODE = 'undefined_column';
        END IF;
    END IF;
    IF _identity_lookup IS NOT NULL THEN
        IF _identity_column IS NULL THEN
            RAISE EXCEPTION 'a person key look-up needs the column it looks up'
                USING ERRCODE = 'invalid_parameter_value';
        END IF;
        IF (SELECT pronargs <> 1 OR proargtypes[0] <> _column_type FROM pg_proc WHERE oid = _identity_lookup) THEN
            RAISE EXCEPTION 'person key look-up % does not take the type of %.%', _identity_lookup, _rel, _identity_column
                USING ERRCODE = 'datatype_mismatch';
        END IF;
        _lookup := _identity_lookup::oid::regproc::text;
    END IF;

    INSERT INTO qz.notifying_tables (schema_name, table_name, signal, carries_identity_pk, identity_column, identity_lookup)
    VALUES (_schema, _table, _signal, _identity_column IS NOT NULL, _identity_column, _lookup)
    ON CONFLICT (schema_name, table_name) DO UPDATE
        SET signal = EXCLUDED.signal,
            carries_identity_pk = EXCLUDED.carries_identity_pk,
            identity_column = EXCLUDED.identity_column,
            identity_lookup = EXCLUDED.identity_lookup;

    EXECUTE format('DROP TRIGGER IF EXISTS tr_announce_change ON %s', _rel);
    EXECUTE format('DROP TRIGGER IF EXISTS tr_announce_truncate ON %s', _rel);
    IF _identity_column IS NULL THEN
        EXECUTE format('CREATE TRIGGER tr_announce_change AFTER INSERT OR UPDATE OR DELETE ON %s '
                       'FOR EACH ROW EXECUTE FUNCTION qz.trf_announce_change(%L)', _rel, _signal);
        EXECUTE format('CREATE TRIGGER tr_announce_truncate AFTER TRUNCATE ON %s '
                       'FOR EACH STATEMENT EXECUTE FUNCTION qz.trf_announce_change(%L)', _rel, _signal);
    ELSIF _lookup IS NULL THEN
        EXECUTE format('CREATE TRIGGER tr_announce_change AFTER INSERT OR UPDATE OR DELETE ON %s '
                       'FOR EACH ROW EXECUTE FUNCTION qz.trf_announce_change(%L, %L)',
                       _rel, _signal, _identity_column);
    ELSE
        EXECUTE format('CREATE TRIGGER tr_announce_change AFTER INSERT OR UPDATE OR DELETE ON %s '
                       'FOR EACH ROW EXECUTE FUNCTION qz.trf_announce_change(%L, %L, %L)',
                       _rel, _signal, _identity_column, _lookup);
    END IF;
END;
$$;
COMMENT ON FUNCTION qz.register_notifying_table(text, text, text, text, regprocedure) IS
    'registers a table in qz.notifying_tables and installs its notification triggers';
REVOKE ALL ON FUNCTION qz.register_notifying_table(text, text, text, text, regprocedure) FROM PUBLIC;

-- ---------------------------------------------------------------------------
-- The structure text whose MD5 identifies the schema: one word per column of
-- every table in our schemas, "schema.table.column::type", sorted by name so
-- that a schema reached by migration hashes like a fresh one. Views,
-- indexes, constraints and functions do not count. Blanks inside type names
-- become underscores: the client logs the text word by word.
-- The argument names the layout of the text; this layout serves schema
-- version 15 and later (9999 stands for a development schema).
CREATE FUNCTION qz.concat_table_structure(_version integer)
    RETURNS text
    LANGUAGE plpgsql
    STABLE STRICT
    -- format_type() qualifies a type by what the search path shows.
    SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    IF _version < 15 THEN
        RAISE EXCEPTION 'no table structure layout for schema version %', _version
            USING ERRCODE = 'invalid_parameter_value';
    END IF;
    RETURN (
        SELECT coalesce(string_agg(
                   format('%s.%s.%s::%s', n.nspname, c.relname, a.attname,
                          replace(format_type(a.atttypid, a.atttypmod), ' ', '_')),
                   E'\n' ORDER BY n.nspname COLLATE "C", c.relname COLLATE "C", a.attname COLLATE "C"), '')
          FROM pg_class c
          JOIN pg_namespace n ON n.oid = c.relnamespace
          JOIN pg_attribute a ON a.attrelid = c.oid
         WHERE n.nspname IN ('audit', 'blobs', 'cfg', 'clin', 'dem', 'i18n', 'qz', 'ref')
           AND c.relkind IN ('r', 'p')
           AND a.attnum > 0
           AND NOT a.attisdropped
    );
END;
$$;
COMMENT ON FUNCTION qz.concat_table_structure(integer) IS
    'structure text of the schema in the layout of the given version; its MD5 identifies the schema';

-- The structure text of the schema as it is now.
CREATE FUNCTION qz.concat_table_structure()
    RETURNS text
    LANGUAGE sql
    STABLE
AS $$ SELECT qz.concat_table_structure(15) $$;
COMMENT ON FUNCTION qz.concat_table_structure() IS 'structure text of the current schema';

-- ---------------------------------------------------------------------------
-- Store statements pass optional texts through this: an empty text, or one
-- of nothing but blanks and line breaks, is stored as NULL; any other text
-- is kept exactly as given.
CREATE FUNCTION qz.nullify_empty_string(_text text)
    RETURNS text
    LANGUAGE sql
    IMMUTABLE PARALLEL SAFE
AS $$
    SELECT CASE WHEN pg_catalog.btrim(_text, E' \t\r\n') = '' THEN NULL ELSE _text END
$$;
COMMENT ON FUNCTION qz.nullify_empty_string(text) IS 'NULL for an empty or blank text, else the text unchanged';
