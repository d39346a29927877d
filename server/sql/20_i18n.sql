-- Schema i18n: translations of database strings and user languages.
-- Loaded by server/bootstrap.sh as "qz-dbo" inside the one transaction of
-- the whole schema, with search_path = pg_catalog: name every object with
-- its schema. See server/README.md for how to add a relation.
--
-- Early in the order: the views of the later areas translate through it.

CREATE SCHEMA i18n;
COMMENT ON SCHEMA i18n IS 'Quorel: translations of database strings and user languages';
GRANT USAGE ON SCHEMA i18n TO "qz-staff";

-- ===========================================================================
-- Translations of database strings and the database language of each user.
-- The views of other areas show texts through i18n._(), which answers in
-- the language of the user who reads.

-- Every text that can be translated.
CREATE TABLE i18n.keys (
    orig text PRIMARY KEY CHECK (orig <> '')
);
COMMENT ON TABLE i18n.keys IS 'every database text that can be translated';
GRANT SELECT, INSERT ON i18n.keys TO "qz-staff";

CREATE TABLE i18n.translations (
    pk integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    lang text NOT NULL CHECK (btrim(lang) <> ''),
    orig text NOT NULL REFERENCES i18n.keys (orig) ON UPDATE CASCADE ON DELETE CASCADE,
    trans text NOT NULL,
    UNIQUE (lang, orig)
);
COMMENT ON TABLE i18n.translations IS 'one translation of one text into one language';
-- Users add and replace translations (i18n.upd_tx); only the owner deletes
-- one, which everybody reads.
GRANT SELECT, INSERT, UPDATE ON i18n.translations TO "qz-staff";

-- The database language of a user. Everybody may read every user's
-- language; a user changes only his own (the owner anybody's).
CREATE TABLE i18n.curr_lang (
    pk integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    db_user text NOT NULL UNIQUE DEFAULT current_user,
    lang text NOT NULL CHECK (btrim(lang) <> '')
);
COMMENT ON TABLE i18n.curr_lang IS 'the database language of each user';
GRANT SELECT, INSERT, UPDATE, DELETE ON i18n.curr_lang TO "qz-staff";
ALTER TABLE i18n.curr_lang ENABLE ROW LEVEL SECURITY;
CREATE POLICY curr_lang_read ON i18n.curr_lang FOR SELECT USING (true);
CREATE POLICY curr_lang_insert ON i18n.curr_lang FOR INSERT WITH CHECK (db_user = current_user);
CREATE POLICY curr_lang_update ON i18n.curr_lang FOR UPDATE
    USING (db_user = current_user) WITH CHECK (db_user = current_user);
CREATE POLICY curr_lang_delete ON i18n.curr_lang FOR DELETE USING (db_user = current_user);

-- Marks a text as translatable and returns it unchanged, so that it can
-- wrap a text where the text is defined.
CREATE FUNCTION i18n.i18n(_orig text)
    RETURNS text
    LANGUAGE plpgsql
    SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    IF _orig IS NOT NULL AND _orig <> '' THEN
        INSERT INTO i18n.keys (orig) VALUES (_orig) ON CONFLICT DO NOTHING;
    END IF;
    RETURN _orig;
END;
$$;
COMMENT ON FUNCTION i18n.i18n(text) IS 'registers a text as translatable; returns it';

-- The four read functions below carry no SET clause, name every object
-- with its schema and run with the caller's rights. The planner cannot
-- inline _() (its body holds a sub-select): each call runs as a function of
-- its own, some ten microseconds. Views that read many rows at once (the
-- persons of a search, the pick lists) join i18n.translations instead, with
-- the language found once: coalesce(t.trans, x) from LEFT JOIN
-- i18n.translations t ON t.orig = x AND t.lang = (SELECT i18n.get_curr_lang())
-- gives what i18n._(x) gives.
CREATE FUNCTION i18n.get_curr_lang(_user text)
    RETURNS text
    LANGUAGE sql
    STABLE
AS $$ SELECT lang FROM i18n.curr_lang WHERE db_user = _user $$;
COMMENT ON FUNCTION i18n.get_curr_lang(text) IS 'the database language of a user, or NULL';

-- A role without a language of its own reads in the login's: a typed
-- report runs with the rights of "qz-report" (qz.run_report) and still in
-- its user's language.
CREATE FUNCTION i18n.get_curr_lang()
    RETURNS text
    LANGUAGE sql
    STABLE
AS $$ SELECT coalesce(i18n.get_curr_lang(current_user::text), i18n.get_curr_lang(session_user::text)) $$;
COMMENT ON FUNCTION i18n.get_curr_lang() IS 'the database language of the current user (else of the login), or NULL';

-- The translation of a text into a language; the text itself when there is
-- none.
CREATE FUNCTION i18n._(_orig text, _lang text)
    RETURNS text
    LANGUAGE sql
    STABLE PARALLEL SAFE
AS $$
    SELECT coalesce((SELECT trans FROM i18n.translations WHERE lang = _lang AND orig = _orig), _orig)
$$;
COMMENT ON FUNCTION i18n._(text, text) IS 'translation of a text into a language, else the text';

CREATE FUNCTION i18n._(_orig text)
    RETURNS text
    LANGUAGE sql
    STABLE PARALLEL SAFE
AS $$ SELECT i18n._(_orig, i18n.get_curr_lang()) $$;
COMMENT ON FUNCTION i18n._(text) IS 'translation of a text into the current user''s language, else the text';

-- Stores or replaces a translation (and registers its text). False when a
-- part is missing.
CREATE FUNCTION i18n.upd_tx(_lang text, _orig text, _trans text)
    RETURNS boolean
    LANGUAGE plpgsql
    SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    IF _lang IS NULL OR btrim(_lang) = '' OR _orig IS NULL OR _orig = '' OR _trans IS NULL THEN
        RETURN false;
    END IF;
    INSERT INTO i18n.keys (orig) VALUES (_orig) ON CONFLICT DO NOTHING;
    INSERT INTO i18n.translations (lang, orig, trans) VALUES (_lang, _orig, _trans)
        ON CONFLICT (lang, orig) DO UPDATE SET trans = EXCLUDED.trans;
    RETURN true;
END;
$$;
COMMENT ON FUNCTION i18n.upd_tx(text, text, text) IS 'stores or replaces the translation of a text into a language';

-- The same into the current user's language; false when he has none.
CREATE FUNCTION i18n.upd_tx(_orig text, _trans text)
    RETURNS boolean
    LANGUAGE sql
    SET search_path = pg_catalog, pg_temp
AS $$ SELECT i18n.upd_tx(i18n.get_curr_lang(), _orig, _trans) $$;
COMMENT ON FUNCTION i18n.upd_tx(text, text) IS 'stores a translation into the current user''s language';

-- Sets a user's language, even when nothing is translated into it yet.
CREATE FUNCTION i18n.force_curr_lang(_lang text, _user text)
    RETURNS boolean
    LANGUAGE plpgsql
    SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    IF _lang IS NULL OR btrim(_lang) = '' THEN
        RAISE EXCEPTION 'a database language must not be empty' USING ERRCODE = 'invalid_parameter_value';
    END IF;
    INSERT INTO i18n.curr_lang (db_user, lang) VALUES (_user, _lang)
        ON CONFLICT (db_user) DO UPDATE SET lang = EXCLUDED.lang;
    RETURN true;
END;
$$;
COMMENT ON FUNCTION i18n.force_curr_lang(text, text) IS 'sets a user''s database language without checking for translations';

CREATE FUNCTION i18n.force_curr_lang(_lang text)
    RETURNS boolean
    LANGUAGE sql
    SET search_path = pg_catalog, pg_temp
AS $$ SELECT i18n.force_curr_lang(_lang, current_user::text) $$;
COMMENT ON FUNCTION i18n.force_curr_lang(text) IS 'sets the current user''s database language without checking for translations';

-- Sets a user's language when the database holds translations into it and
-- the user is an account of this cluster; false otherwise.
CREATE FUNCTION i18n.set_curr_lang(_lang text, _user text)
    RETURNS boolean
    LANGUAGE plpgsql
    SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    IF _lang IS NULL OR _user IS NULL THEN
        RETURN false;
    END IF;
    IF NOT EXISTS (SELECT 1 FROM i18n.translations WHERE lang = _lang) THEN
        RETURN false;
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = _user) THEN
        RETURN false;
    END IF;
    RETURN i18n.force_curr_lang(_lang, _user);
END;
$$;
COMMENT ON FUNCTION i18n.set_curr_lang(text, text) IS 'sets a user''s database language; false without translations into it';

CREATE FUNCTION i18n.set_curr_lang(_lang text)
    RETURNS boolean
    LANGUAGE sql
    SET search_path = pg_catalog, pg_temp
AS $$ SELECT i18n.set_curr_lang(_lang, current_user::text) $$;
COMMENT ON FUNCTION i18n.set_curr_lang(text) IS 'sets the current user''s database language; false without translations into it';

CREATE FUNCTION i18n.unset_curr_lang(_user text)
    RETURNS void
    LANGUAGE sql
    SET search_path = pg_catalog, pg_temp
AS $$ DELETE FROM i18n.curr_lang WHERE db_user = _user $$;
COMMENT ON FUNCTION i18n.unset_curr_lang(text) IS 'removes a user''s database language';

CREATE FUNCTION i18n.unset_curr_lang()
    RETURNS void
    LANGUAGE sql
    SET search_path = pg_catalog, pg_temp
AS $$ SELECT i18n.unset_curr_lang(current_user::text) $$;
COMMENT ON FUNCTION i18n.unset_curr_lang() IS 'removes the current user''s database language';
