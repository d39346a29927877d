-- Schema clin: the clinical record.
-- Loaded by server/bootstrap.sh as "qz-dbo" inside the one transaction of
-- the whole schema, with search_path = pg_catalog: name every object with
-- its schema. See server/README.md for how to add a relation.

CREATE SCHEMA clin;
COMMENT ON SCHEMA clin IS 'Quorel: the clinical record';
GRANT USAGE ON SCHEMA clin TO "qz-staff";

-- ===========================================================================
-- The practice's waiting list: one list for all workplaces. Positions run
-- from 1 without gaps; removing an entry closes its gap.

CREATE TABLE clin.waiting_list (
    pk integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    fk_patient integer NOT NULL REFERENCES dem.identity (pk) ON DELETE CASCADE,
    registered timestamp with time zone NOT NULL DEFAULT now(),
    urgency integer NOT NULL DEFAULT 0,
    comment text,
    area text,
    list_position integer NOT NULL CHECK (list_position > 0),
    -- Deferred: a move renumbers several rows in one statement.
    CONSTRAINT waiting_list_position_unique UNIQUE (list_position) DEFERRABLE INITIALLY DEFERRED
);
COMMENT ON TABLE clin.waiting_list IS 'patients waiting, in list order; area is the waiting zone';
GRANT SELECT, INSERT (fk_patient, urgency, comment, area, list_position), UPDATE (urgency, comment, area),
    DELETE ON clin.waiting_list TO "qz-staff";

-- Closes the gaps that deleted entries leave. It runs as the owner so that
-- users need no right to change positions directly.
CREATE FUNCTION clin.trf_waiting_list_close_gaps()
    RETURNS trigger
    LANGUAGE plpgsql
    SECURITY DEFINER
    SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    UPDATE clin.waiting_list w
       SET list_position = r.rank
      FROM (SELECT pk, row_number() OVER (ORDER BY list_position) AS rank FROM clin.waiting_list) r
     WHERE w.pk = r.pk AND w.list_position <> r.rank;
    RETURN NULL;
END;
$$;
REVOKE ALL ON FUNCTION clin.trf_waiting_list_close_gaps() FROM PUBLIC;
CREATE TRIGGER tr_waiting_list_close_gaps AFTER DELETE ON clin.waiting_list
    FOR EACH STATEMENT EXECUTE FUNCTION clin.trf_waiting_list_close_gaps();

-- Moves the entry at position _from to position _to; the entries between
-- move by one place towards _from. Nothing happens (false) when there is no
-- entry at either position.
CREATE FUNCTION clin.move_waiting_list_entry(_from integer, _to integer)
    RETURNS boolean
    LANGUAGE plpgsql
    SECURITY DEFINER
    SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    IF _from IS NULL OR _to IS NULL OR _from = _to THEN
        RETURN false;
    END IF;
    -- Serialise moves: two moves at once would renumber the same rows.
    LOCK TABLE clin.waiting_list IN SHARE ROW EXCLUSIVE MODE;
    IF NOT EXISTS (SELECT 1 FROM clin.waiting_list WHERE list_position = _from)
       OR NOT EXISTS (SELECT 1 FROM clin.waiting_list WHERE list_position = _to) THEN
        RETURN false;
    END IF;
    UPDATE clin.waiting_list
       SET list_position = CASE
               WHEN list_position = _from THEN _to
               WHEN _from < _to THEN list_position - 1
               ELSE list_position + 1
           END
     WHERE list_position BETWEEN least(_from, _to) AND greatest(_from, _to);
    RETURN true;
END;
$$;
COMMENT ON FUNCTION clin.move_waiting_list_entry(integer, integer) IS
    'moves a waiting-list entry from one position to another; false when either is not in the list';
REVOKE ALL ON FUNCTION clin.move_waiting_list_entry(integer, integer) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION clin.move_waiting_list_entry(integer, integer) TO "qz-staff";

SELECT qz.register_notifying_table('clin', 'waiting_list', 'waiting_list_generic');

CREATE VIEW clin.v_waiting_list AS
    SELECT wl.pk AS pk_waiting_list,
           wl.fk_patient AS pk_identity,
           wl.list_position,
           wl.urgency,
           wl.comment,
           wl.area AS waiting_zone,
           wl.registered,
           now() - wl.registered AS waiting_time,
           -- Days, hours and minutes ("00 01:25"); the list trims the zeros.
           pg_catalog.to_char(pg_catalog.date_trunc('minute', now() - wl.registered), 'DD HH24:MI')
               AS waiting_time_formatted,
           n.lastnames,
           n.firstnames,
           n.preferred,
           i.gender,
           i18n._(g.label) AS l10n_gender,
           i.dob
      FROM clin.waiting_list wl
      JOIN dem.identity i ON i.pk = wl.fk_patient
      LEFT JOIN dem.names n ON n.id_identity = wl.fk_patient AND n.active
      LEFT JOIN dem.gender_label g ON g.tag = i.gender;
COMMENT ON VIEW clin.v_waiting_list IS 'the waiting list with the names of the patients';
GRANT SELECT ON clin.v_waiting_list TO "qz-staff";

-- ===========================================================================
-- Text expansions: a keyword that a user types is replaced by its text.
-- Public expansions (fk_staff NULL) serve everybody; a private one belongs
-- to one member of staff and hides the public one of the same keyword from
-- him. Users see the public and their own private expansions only.

CREATE TABLE clin.keyword_expansion (
    pk integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    keyword text NOT NULL CHECK (btrim(keyword) <> ''),
    expansion text NOT NULL,
    fk_staff integer REFERENCES dem.staff (pk) ON DELETE CASCADE,
    owner text NOT NULL DEFAULT current_user,
    -- One public expansion per keyword, one private per keyword and member.
    UNIQUE NULLS NOT DISTINCT (keyword, fk_staff)
);
COMMENT ON TABLE clin.keyword_expansion IS 'text expansions: public (fk_staff NULL) or private to a member of staff';
GRANT SELECT, INSERT (keyword, expansion, fk_staff), DELETE ON clin.keyword_expansion TO "qz-staff";

-- The staff key of the current database account.
CREATE FUNCTION clin.current_staff_pk()
    RETURNS integer
    LANGUAGE sql
    STABLE
    SET search_path = pg_catalog, pg_temp
AS $$ SELECT pk FROM dem.staff WHERE db_user = current_user $$;

ALTER TABLE clin.keyword_expansion ENABLE ROW LEVEL SECURITY;
CREATE POLICY keyword_expansion_read ON clin.keyword_expansion FOR SELECT
    USING (fk_staff IS NULL OR fk_staff = clin.current_staff_pk());
CREATE POLICY keyword_expansion_insert ON clin.keyword_expansion FOR INSERT
    WITH CHECK (owner = current_user AND (fk_staff IS NULL OR fk_staff = clin.current_staff_pk()));
-- Public expansions are removed by the account that made them.
CREATE POLICY keyword_expansion_delete ON clin.keyword_expansion FOR DELETE
    USING (fk_staff = clin.current_staff_pk() OR (fk_staff IS NULL AND owner = current_user));

-- One row per keyword the current user can use.
CREATE VIEW clin.v_keyword_expansions AS
    SELECT keyword,
           bool_or(fk_staff IS NULL) AS public_expansion,
           bool_or(fk_staff IS NOT NULL) AS private_expansion,
           -- the owner of the expansion the user gets
           (array_agg(owner ORDER BY fk_staff NULLS LAST))[1] AS owner
      FROM clin.keyword_expansion
     WHERE fk_staff IS NULL OR fk_staff = clin.current_staff_pk()
     GROUP BY keyword;
COMMENT ON VIEW clin.v_keyword_expansions IS 'the keywords the current user can use, public and private';
GRANT SELECT ON clin.v_keyword_expansions TO "qz-staff";

-- The expansion of each keyword as the current user gets it: his own
-- private one, else the public one.
CREATE VIEW clin.v_your_keyword_expansions AS
    SELECT DISTINCT ON (keyword)
           keyword,
           expansion,
           fk_staff IS NOT NULL AS private_expansion,
           owner,
           pk AS pk_keyword_expansion
      FROM clin.keyword_expansion
     WHERE fk_staff IS NULL OR fk_staff = clin.current_staff_pk()
     ORDER BY keyword, fk_staff NULLS LAST;
COMMENT ON VIEW clin.v_your_keyword_expansions IS 'the expansion of each keyword for the current user';
GRANT SELECT ON clin.v_your_keyword_expansions TO "qz-staff";
