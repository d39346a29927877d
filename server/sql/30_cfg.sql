-- Schema cfg: stored settings per option, user, workplace and cookie.
-- Loaded by server/bootstrap.sh as "qz-dbo" inside the one transaction of
-- the whole schema, with search_path = pg_catalog: name every object with
-- its schema. See server/README.md for how to add a relation.

CREATE SCHEMA cfg;
COMMENT ON SCHEMA cfg IS 'Quorel: stored settings per option, user, workplace and cookie';
GRANT USAGE ON SCHEMA cfg TO "qz-staff";

-- ===========================================================================
-- Stored settings. An option has one template (its name and value type);
-- each stored value is an item of an owner (the database account, or the
-- marker xxxDEFAULTxxx of the site default) at a workplace, with an
-- optional cookie, and its value in the table of its type.
--
-- Everybody reads every item (look-ups fall back to other workplaces and
-- other users); a user creates, changes and deletes only his own items.
-- The owner account, which the settings browser uses, changes any.

CREATE TABLE cfg.cfg_template (
    pk integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    name text NOT NULL UNIQUE CHECK (btrim(name) <> ''),
    type text NOT NULL CHECK (type IN ('string', 'numeric', 'str_array', 'data')),
    description text NOT NULL DEFAULT ''
);
COMMENT ON TABLE cfg.cfg_template IS 'one row per option: its name and value type';
GRANT SELECT, INSERT (name, type, description) ON cfg.cfg_template TO "qz-staff";

CREATE TABLE cfg.cfg_item (
    pk integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    fk_template integer NOT NULL REFERENCES cfg.cfg_template (pk) ON DELETE CASCADE,
    owner text NOT NULL DEFAULT current_user CHECK (owner <> ''),
    workplace text NOT NULL CHECK (workplace <> ''),
    cookie text,
    UNIQUE NULLS NOT DISTINCT (fk_template, owner, workplace, cookie)
);
COMMENT ON TABLE cfg.cfg_item IS 'one stored value of an option: owner, workplace, cookie';
GRANT SELECT, INSERT (fk_template, owner, workplace, cookie), DELETE ON cfg.cfg_item TO "qz-staff";
ALTER TABLE cfg.cfg_item ENABLE ROW LEVEL SECURITY;
CREATE POLICY cfg_item_read ON cfg.cfg_item FOR SELECT USING (true);
CREATE POLICY cfg_item_insert ON cfg.cfg_item FOR INSERT WITH CHECK (owner = current_user);
CREATE POLICY cfg_item_delete ON cfg.cfg_item FOR DELETE USING (owner = current_user);

-- Whether the current user may change the value of an item.
CREATE FUNCTION cfg.is_own_item(_pk_item integer)
    RETURNS boolean
    LANGUAGE sql
    STABLE
    SET search_path = pg_catalog, pg_temp
AS $$ SELECT EXISTS (SELECT 1 FROM cfg.cfg_item WHERE pk = _pk_item AND owner = current_user) $$;

CREATE TABLE cfg.cfg_string (
    fk_item integer PRIMARY KEY REFERENCES cfg.cfg_item (pk) ON DELETE CASCADE,
    value text NOT NULL
);
CREATE TABLE cfg.cfg_numeric (
    fk_item integer PRIMARY KEY REFERENCES cfg.cfg_item (pk) ON DELETE CASCADE,
    value numeric NOT NULL
);
CREATE TABLE cfg.cfg_str_array (
    fk_item integer PRIMARY KEY REFERENCES cfg.cfg_item (pk) ON DELETE CASCADE,
    value text[] NOT NULL
);
-- Values of any other kind, in the client's serialisation.
CREATE TABLE cfg.cfg_data (
    fk_item integer PRIMARY KEY REFERENCES cfg.cfg_item (pk) ON DELETE CASCADE,
    value bytea NOT NULL
);
COMMENT ON TABLE cfg.cfg_string IS 'values of options of type string';
COMMENT ON TABLE cfg.cfg_numeric IS 'values of options of type numeric (flags as 1 and 0)';
COMMENT ON TABLE cfg.cfg_str_array IS 'values of options of type str_array';
COMMENT ON TABLE cfg.cfg_data IS 'values of options of type data, serialised by the client';

DO $$
DECLARE
    _t text;
BEGIN
    FOREACH _t IN ARRAY ARRAY['cfg_string', 'cfg_numeric', 'cfg_str_array', 'cfg_data'] LOOP
        EXECUTE format('GRANT SELECT, INSERT, UPDATE, DELETE ON cfg.%I TO "qz-staff"', _t);
        EXECUTE format('ALTER TABLE cfg.%I ENABLE ROW LEVEL SECURITY', _t);
        EXECUTE format('CREATE POLICY %I ON cfg.%I FOR SELECT USING (true)', _t || '_read', _t);
        EXECUTE format('CREATE POLICY %I ON cfg.%I FOR INSERT WITH CHECK (cfg.is_own_item(fk_item))', _t || '_insert', _t);
        EXECUTE format('CREATE POLICY %I ON cfg.%I FOR UPDATE USING (cfg.is_own_item(fk_item)) '
                       'WITH CHECK (cfg.is_own_item(fk_item))', _t || '_update', _t);
        EXECUTE format('CREATE POLICY %I ON cfg.%I FOR DELETE USING (cfg.is_own_item(fk_item))', _t || '_delete', _t);
    END LOOP;
END
$$;

CREATE VIEW cfg.v_cfg_options AS
    SELECT t.name AS option,
           t.type,
           t.description,
           i.owner,
           i.workplace,
           i.cookie,
           i.pk AS pk_cfg_item,
           t.pk AS pk_cfg_template
      FROM cfg.cfg_item i
      JOIN cfg.cfg_template t ON t.pk = i.fk_template;
COMMENT ON VIEW cfg.v_cfg_options IS 'stored items with their option name and type';
GRANT SELECT ON cfg.v_cfg_options TO "qz-staff";

CREATE VIEW cfg.v_cfg_opts_string AS
    SELECT o.option, o.owner, o.workplace, o.cookie, o.pk_cfg_item, v.value
      FROM cfg.v_cfg_options o JOIN cfg.cfg_string v ON v.fk_item = o.pk_cfg_item;
CREATE VIEW cfg.v_cfg_opts_numeric AS
    SELECT o.option, o.owner, o.workplace, o.cookie, o.pk_cfg_item, v.value
      FROM cfg.v_cfg_options o JOIN cfg.cfg_numeric v ON v.fk_item = o.pk_cfg_item;
CREATE VIEW cfg.v_cfg_opts_str_array AS
    SELECT o.option, o.owner, o.workplace, o.cookie, o.pk_cfg_item, v.value
      FROM cfg.v_cfg_options o JOIN cfg.cfg_str_array v ON v.fk_item = o.pk_cfg_item;
CREATE VIEW cfg.v_cfg_opts_data AS
    SELECT o.option, o.owner, o.workplace, o.cookie, o.pk_cfg_item, v.value
      FROM cfg.v_cfg_options o JOIN cfg.cfg_data v ON v.fk_item = o.pk_cfg_item;
GRANT SELECT ON cfg.v_cfg_opts_string, cfg.v_cfg_opts_numeric, cfg.v_cfg_opts_str_array, cfg.v_cfg_opts_data
    TO "qz-staff";

-- The item of an option for owner, workplace and cookie, made (with the
-- option's template, for a new option) when missing. A template of
-- another type is refused: the value would land where no reader looks.
CREATE FUNCTION cfg.get_or_create_item(_option text, _type text, _workplace text, _cookie text, _owner text)
    RETURNS integer
    LANGUAGE plpgsql
    SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    _pk_template integer;
    _template_type text;
    _pk_item integer;
BEGIN
    IF _option IS NULL OR btrim(_option) = '' THEN
        RAISE EXCEPTION 'an option needs a name' USING ERRCODE = 'invalid_parameter_value';
    END IF;
    IF _workplace IS NULL OR _workplace = '' THEN
        RAISE EXCEPTION 'option [%] needs a workplace', _option USING ERRCODE = 'invalid_parameter_value';
    END IF;
    INSERT INTO cfg.cfg_template (name, type) VALUES (_option, _type) ON CONFLICT (name) DO NOTHING;
    SELECT pk, type INTO _pk_template, _template_type FROM cfg.cfg_template WHERE name = _option;
    IF _template_type <> _type THEN
        RAISE EXCEPTION 'option [%] is of type [%], not [%]', _option, _template_type, _type
            USING ERRCODE = 'datatype_mismatch';
    END IF;
    INSERT INTO cfg.cfg_item (fk_template, owner, workplace, cookie)
        VALUES (_pk_template, coalesce(_owner, current_user), _workplace, _cookie)
        ON CONFLICT DO NOTHING;
    SELECT pk INTO _pk_item FROM cfg.cfg_item
     WHERE fk_template = _pk_template AND owner = coalesce(_owner, current_user)
       AND workplace = _workplace AND cookie IS NOT DISTINCT FROM _cookie;
    RETURN _pk_item;
END;
$$;
COMMENT ON FUNCTION cfg.get_or_create_item(text, text, text, text, text) IS
    'the item of an option for owner (NULL: the current user), workplace and cookie, created when missing';

-- cfg.set_option(option, value, workplace, cookie, owner): creates or
-- updates an item; the value's type picks the option type. An owner of NULL
-- means the current user. True on success.
CREATE FUNCTION cfg.set_option(_option text, _value text, _workplace text DEFAULT NULL,
                               _cookie text DEFAULT NULL, _owner text DEFAULT NULL)
    RETURNS boolean
    LANGUAGE plpgsql
    SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    _pk_item integer := cfg.get_or_create_item(_option, 'string', _workplace, _cookie, _owner);
BEGIN
    INSERT INTO cfg.cfg_string (fk_item, value) VALUES (_pk_item, _value)
        ON CONFLICT (fk_item) DO UPDATE SET value = EXCLUDED.value;
    RETURN true;
END;
$$;

CREATE FUNCTION cfg.set_option(_option text, _value numeric, _workplace text DEFAULT NULL,
                               _cookie text DEFAULT NULL, _owner text DEFAULT NULL)
    RETURNS boolean
    LANGUAGE plpgsql
    SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    _pk_item integer := cfg.get_or_create_item(_option, 'numeric', _workplace, _cookie, _owner);
BEGIN
    INSERT INTO cfg.cfg_numeric (fk_item, value) VALUES (_pk_item, _value)
        ON CONFLICT (fk_item) DO UPDATE SET value = EXCLUDED.value;
    RETURN true;
END;
$$;

CREATE FUNCTION cfg.set_option(_option text, _value text[], _workplace text DEFAULT NULL,
                               _cookie text DEFAULT NULL, _owner text DEFAULT NULL)
    RETURNS boolean
    LANGUAGE plpgsql
    SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    _pk_item integer := cfg.get_or_create_item(_option, 'str_array', _workplace, _cookie, _owner);
BEGIN
    INSERT INTO cfg.cfg_str_array (fk_item, value) VALUES (_pk_item, _value)
        ON CONFLICT (fk_item) DO UPDATE SET value = EXCLUDED.value;
    RETURN true;
END;
$$;

CREATE FUNCTION cfg.set_option(_option text, _value bytea, _workplace text DEFAULT NULL,
                               _cookie text DEFAULT NULL, _owner text DEFAULT NULL)
    RETURNS boolean
    LANGUAGE plpgsql
    SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    _pk_item integer := cfg.get_or_create_item(_option, 'data', _workplace, _cookie, _owner);
BEGIN
    INSERT INTO cfg.cfg_data (fk_item, value) VALUES (_pk_item, _value)
        ON CONFLICT (fk_item) DO UPDATE SET value = EXCLUDED.value;
    RETURN true;
END;
$$;
COMMENT ON FUNCTION cfg.set_option(text, text, text, text, text) IS 'stores a value of type string';
COMMENT ON FUNCTION cfg.set_option(text, numeric, text, text, text) IS 'stores a value of type numeric';
COMMENT ON FUNCTION cfg.set_option(text, text[], text, text, text) IS 'stores a value of type str_array';
COMMENT ON FUNCTION cfg.set_option(text, bytea, text, text, text) IS 'stores a value of type data';

-- ---------------------------------------------------------------------------
-- The text shown to every user before he logs in; at most one row.
CREATE TABLE cfg.db_logon_banner (
    pk integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    message text
);
COMMENT ON TABLE cfg.db_logon_banner IS 'the database logon banner (first row)';
GRANT SELECT, INSERT (message), DELETE ON cfg.db_logon_banner TO "qz-staff";
