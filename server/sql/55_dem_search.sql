-- Indexes of the person search (the client's module qzPersonSearch).
-- Loaded by server/bootstrap.sh as "qz-dbo" inside the one transaction of
-- the whole schema, with search_path = pg_catalog: name every object with
-- its schema.
--
-- The search matches names and external identifiers by regular
-- expressions (anchored prefixes, sound-alike groups, parts anywhere in
-- the text), case-sensitively on the columns and case-insensitively on
-- their lower case. Trigram indexes serve both kinds of match; each index
-- below is on exactly the expression the search's conditions use, or the
-- planner cannot take it.

-- Trusted since PostgreSQL 13: the database owner may create it.
CREATE EXTENSION IF NOT EXISTS pg_trgm WITH SCHEMA public;

-- Every name of a person, active or not ("name: first-last", "first name", ...).
CREATE INDEX idx_names_firstnames_trgm ON dem.names USING gin (firstnames public.gin_trgm_ops);
CREATE INDEX idx_names_lastnames_trgm ON dem.names USING gin (lastnames public.gin_trgm_ops);
CREATE INDEX idx_names_lower_firstnames_trgm ON dem.names USING gin (lower(firstnames) public.gin_trgm_ops);
CREATE INDEX idx_names_lower_lastnames_trgm ON dem.names USING gin (lower(lastnames) public.gin_trgm_ops);
-- First names joined to last names ("name").
CREATE INDEX idx_names_lower_first_last_trgm ON dem.names
    USING gin (lower(firstnames || lastnames) public.gin_trgm_ops);
-- First names, last names and nickname joined ("any name part").
CREATE INDEX idx_names_lower_name_parts_trgm ON dem.names
    USING gin (lower(firstnames || lastnames || coalesce(preferred, '')) public.gin_trgm_ops);

-- The active names in the order of the pick list: a fragment that matches
-- a good part of the practice ("M") reads the persons in this order until
-- the list is full, instead of every person it matches.
CREATE INDEX idx_names_active_order ON dem.names (lastnames, firstnames) WHERE active;

-- The day of birth on the UTC clock ("date of birth"; a day of death is
-- only ever searched together with it).
CREATE INDEX idx_identity_day_of_birth ON dem.identity (dem.date_trunc_utc('day', dob));

-- External identifiers anywhere in the text ("external patient ID").
CREATE INDEX idx_ext_id_lower_trgm ON dem.lnk_identity2ext_id
    USING gin (lower(external_id) public.gin_trgm_ops);
