-- The demo practice's patients: enough persons to search and activate,
-- each with a name, a date of birth, a home address, channels and external
-- identifiers. The names are drawn from fixed lists in a fixed sequence, so
-- every demo database holds the same persons; a few are written out to show
-- what the search does with spellings, former names and nicknames.
--
-- Dates of birth are stored at 11:11:11 local time (Europe/Berlin), as the
-- client stores a date typed without time.

INSERT INTO dem.state (code, country, name) VALUES
    ('SN', 'DE', 'Sachsen'), ('BE', 'DE', 'Berlin'), ('BY', 'DE', 'Bayern'), ('HH', 'DE', 'Hamburg')
    ON CONFLICT DO NOTHING;

-- One person with a home address, a telephone number, an e-mail address
-- for every other one, a health insurance number and the chart number of
-- the practice's previous software; the key of the new person.
CREATE FUNCTION pg_temp.demo_person(_firstnames text, _lastnames text, _gender text, _dob date, _n integer)
    RETURNS integer
    LANGUAGE plpgsql
AS $$
DECLARE
    _streets constant text[] := ARRAY['Lindenallee', 'Am Mühlgraben', 'Kastanienweg', 'Gartenstraße',
                                      'Birkenhof', 'Brunnenplatz', 'Uferstraße', 'Hirtenweg'];
    _towns constant text[][] := ARRAY[['04109', 'Leipzig', 'SN'], ['04315', 'Leipzig', 'SN'],
                                      ['01067', 'Dresden', 'SN'], ['10115', 'Berlin', 'BE'],
                                      ['80331', 'München', 'BY'], ['20095', 'Hamburg', 'HH']];
    _pk integer;
    _town integer := 1 + _n % 6;
    _mail text;
BEGIN
    INSERT INTO dem.identity (gender, dob)
    VALUES (_gender, (_dob + time '11:11:11') AT TIME ZONE 'Europe/Berlin')
    RETURNING pk INTO _pk;
    INSERT INTO dem.names (id_identity, firstnames, lastnames, active) VALUES (_pk, _firstnames, _lastnames, true);

    INSERT INTO dem.lnk_person_org_address (id_identity, id_address, id_type)
    SELECT _pk,
           dem.create_address((1 + _n * 7 % 60)::text, _streets[1 + _n % 8], _towns[_town][1], _towns[_town][2],
                              _towns[_town][3], 'DE', NULL),
           t.id
      FROM dem.address_type t WHERE t.name = 'home';

    INSERT INTO dem.lnk_identity2comm (fk_identity, url, fk_type)
    VALUES (_pk, '+49 341 5550' || lpad(_n::text, 3, '0'), dem.create_comm_type('homephone'));
    IF _n % 2 = 0 THEN
        -- example.org is reserved for examples: no mail can reach anyone.
        _mail := lower(translate(_firstnames || '.' || _lastnames, 'äöüßÄÖÜ ', 'aousAOU-')) || '@example.org';
        INSERT INTO dem.lnk_identity2comm (fk_identity, url, fk_type)
        VALUES (_pk, _mail, dem.create_comm_type('email'));
    END IF;

    INSERT INTO dem.lnk_identity2ext_id (id_identity, external_id, fk_origin, comment)
    VALUES (_pk, chr(65 + _n % 26) || lpad((104729 * _n % 1000000000)::text, 9, '0'),
            dem.add_external_id_type('Versichertennummer', 'Demo-Krankenkasse'), NULL),
           (_pk, 'K-' || (1000 + _n)::text, dem.add_external_id_type('Patientennummer', 'bisherige Praxissoftware'),
            'aus der bisherigen Praxissoftware übernommen');
    RETURN _pk;
END;
$$;

DO $$
DECLARE
    _female constant text[] := ARRAY['Anna', 'Lena', 'Marie', 'Sophie', 'Johanna', 'Emma', 'Clara', 'Greta', 'Ida',
                                     'Frieda', 'Mathilde', 'Luise'];
    _male constant text[] := ARRAY['Paul', 'Lukas', 'Jonas', 'Felix', 'Friedrich', 'Theo', 'Karl', 'Emil', 'Anton',
                                   'Oskar', 'Jakob', 'Moritz'];
    _last constant text[] := ARRAY['Weber', 'Schulz', 'Becker', 'Hoffmann', 'Wagner', 'Schäfer', 'Koch', 'Richter',
                                   'Wolf', 'Neumann', 'Schwarz', 'Braun', 'Zimmermann', 'Krüger', 'Hartmann', 'Lange',
                                   'Vogel', 'Fuchs', 'Jäger', 'Brandt'];
    _pk integer;
BEGIN
    -- 36 persons from the lists: names and dates of birth spread by fixed steps.
    FOR g IN 1..36 LOOP
        PERFORM pg_temp.demo_person(
            CASE WHEN g % 2 = 0 THEN _female[1 + g * 5 % 12] ELSE _male[1 + g * 7 % 12] END,
            _last[1 + g * 11 % 20],
            CASE WHEN g % 2 = 0 THEN 'f' ELSE 'm' END,
            date '1931-02-03' + (g * 823 % 32000),
            g);
    END LOOP;

    -- Spellings of one name: "müller" finds the first four, not Möller.
    PERFORM pg_temp.demo_person('Hans', 'Müller', 'm', date '1948-06-12', 37);
    PERFORM pg_temp.demo_person('Grete', 'Mueller', 'f', date '1952-11-30', 38);
    PERFORM pg_temp.demo_person('Jonas', 'Muller', 'm', date '1987-01-09', 39);
    PERFORM pg_temp.demo_person('Eva', 'Myller', 'f', date '1979-08-21', 40);
    PERFORM pg_temp.demo_person('Ole', 'Möller', 'm', date '2001-04-17', 41);

    -- A former name: "Hansen" finds her under her maiden name, shown as Berg.
    _pk := pg_temp.demo_person('Lotte', 'Hansen', 'f', date '1963-09-05', 42);
    PERFORM dem.add_name(_pk, 'Lotte', 'Berg', true);

    -- A nickname, found as a name part: "Fritz".
    _pk := pg_temp.demo_person('Friedrich', 'Lange', 'm', date '1939-12-24', 43);
    PERFORM dem.set_nickname(_pk, 'Fritz');

    -- A title and a day of death: "Vogel; 1930-03-02; 2019-07-14" finds him.
    _pk := pg_temp.demo_person('Theodor', 'Vogel', 'm', date '1930-03-02', 44);
    UPDATE dem.identity SET title = 'Prof. Dr.', deceased = timestamptz '2019-07-14 11:11:11+02' WHERE pk = _pk;
END
$$;

DROP FUNCTION pg_temp.demo_person(text, text, text, date, integer);
