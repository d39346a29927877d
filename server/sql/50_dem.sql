-- Schema dem: persons, names, addresses, staff and the practice.
-- Loaded by server/bootstrap.sh as "qz-dbo" inside the one transaction of
-- the whole schema, with search_path = pg_catalog: name every object with
-- its schema. See server/README.md for how to add a relation.

CREATE SCHEMA dem;
COMMENT ON SCHEMA dem IS 'Quorel: persons, names, addresses, staff and the practice';
GRANT USAGE ON SCHEMA dem TO "qz-staff";

-- ===========================================================================
-- Persons and staff: the core that the waiting list and the private text
-- expansions refer to (key, date of birth, names, the staff member of a
-- database account). The person area extends these tables in place.

CREATE TABLE dem.identity (
    pk serial PRIMARY KEY,
    gender text,
    dob timestamp with time zone
);
COMMENT ON TABLE dem.identity IS 'one row per person';
GRANT SELECT, INSERT, UPDATE, DELETE ON dem.identity TO "qz-staff";
GRANT USAGE ON SEQUENCE dem.identity_pk_seq TO "qz-staff";
SELECT qz.register_notifying_table('dem', 'identity', 'identity', 'pk');

CREATE TABLE dem.names (
    id serial PRIMARY KEY,
    id_identity integer NOT NULL REFERENCES dem.identity (pk) ON DELETE CASCADE,
    active boolean NOT NULL DEFAULT true,
    lastnames text NOT NULL,
    firstnames text NOT NULL,
    preferred text
);
COMMENT ON TABLE dem.names IS 'the names of a person; the active one is the name shown';
-- One active name per person.
CREATE UNIQUE INDEX idx_names_one_active ON dem.names (id_identity) WHERE active;
GRANT SELECT, INSERT, UPDATE, DELETE ON dem.names TO "qz-staff";
GRANT USAGE ON SEQUENCE dem.names_id_seq TO "qz-staff";
SELECT qz.register_notifying_table('dem', 'names', 'name', 'id_identity');

CREATE TABLE dem.staff (
    pk serial PRIMARY KEY,
    fk_identity integer NOT NULL REFERENCES dem.identity (pk),
    db_user text NOT NULL UNIQUE CHECK (db_user <> ''),
    short_alias text NOT NULL UNIQUE CHECK (btrim(short_alias) <> ''),
    is_active boolean NOT NULL DEFAULT true
);
COMMENT ON TABLE dem.staff IS 'members of staff; db_user is the database account a member logs in with';
GRANT SELECT ON dem.staff TO "qz-staff";
