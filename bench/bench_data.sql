-- The data every database benchmark runs on, at a size chosen by the
-- setting qz_bench.persons (10000, 100000 or 1000000; bench/make_bench_data.sh
-- sets it). Run as the database owner in one transaction on a fresh
-- practice database; all rows are made by set-based inserts on the server.
--
-- A practice of qz_bench.persons persons, a tenth of them patients with a
-- short history of three encounters, and four long records: one of 300
-- notes (30 encounters, 10 episodes), two of 3,000 notes (300 encounters,
-- 40 episodes) and one of 30,000 notes (3,000 encounters, 100 episodes).

-- Nobody listens to a database being made: its tables announce no change
-- while it is filled (per row the announcement costs more than the insert).
ALTER TABLE dem.identity DISABLE TRIGGER tr_announce_change;
ALTER TABLE dem.names DISABLE TRIGGER tr_announce_change;
ALTER TABLE dem.lnk_identity2ext_id DISABLE TRIGGER tr_announce_change;
ALTER TABLE clin.encounter DISABLE TRIGGER tr_announce_change;
ALTER TABLE clin.episode DISABLE TRIGGER tr_announce_change;
ALTER TABLE clin.clin_narrative DISABLE TRIGGER tr_announce_change;

-- The persons of the practice. One in ten has one of the common names
-- (with their usual spellings: each held by one in a thousand persons),
-- the others a compound of a first and a second part (each held by about
-- 56 in 100,000). Everybody
-- has a date of birth (11:11:11 in Europe/Berlin, spread over 88 years), a
-- chart number K-<100000 + n> (n counting the persons from 1) and an
-- insurance number. One person more is the only "Zaunkoenig-Quast".
INSERT INTO dem.identity (gender, dob, comment)
SELECT CASE WHEN g % 2 = 0 THEN 'f' ELSE 'm' END,
       ((date '1925-01-01' + (g::bigint * 7919 % 32000)::integer) + time '11:11:11') AT TIME ZONE 'Europe/Berlin',
       'bench person'
  FROM generate_series(1, current_setting('qz_bench.persons')::integer) AS g;
-- the key before the first person (n = key - base counts them from 1) and
-- the identifier types, worked out once
CREATE TEMPORARY TABLE bench_base ON COMMIT DROP AS
    SELECT min(pk) - 1 AS pk, dem.add_external_id_type('chart number', 'bench software') AS chart,
           dem.add_external_id_type('insurance number', 'bench insurer') AS insurance
      FROM dem.identity WHERE comment = 'bench person';
WITH lists AS (
    SELECT ARRAY['Anna', 'Lena', 'Marie', 'Sophie', 'Johanna', 'Emma', 'Clara', 'Greta', 'Ida', 'Frieda',
                 'Mathilde', 'Luise', 'Hanna', 'Lotte', 'Paula', 'Ella', 'Nora', 'Rosa', 'Alma', 'Edith',
                 'Paul', 'Lukas', 'Jonas', 'Felix', 'Friedrich', 'Theo', 'Karl', 'Emil', 'Anton', 'Oskar',
                 'Jakob', 'Moritz', 'Hans', 'Otto', 'Max', 'Ludwig', 'Fritz', 'Kurt', 'Erich', 'Bruno'] AS first,
           ARRAY['Berg', 'Stein', 'Wald', 'Hof', 'Feld', 'Brunn', 'Lind', 'Rosen', 'Eich', 'Birk', 'Hain',
                 'Schön', 'Grün', 'Roth', 'Weiß', 'Kling', 'Sonn', 'Mond', 'Stern', 'Haber', 'Korn', 'Mühl',
                 'Bach', 'Fels', 'Wies', 'Kirch', 'Loh', 'Tann', 'Asch', 'Buch', 'Ehren', 'Frei', 'Gold',
                 'Hell', 'Kalt', 'Lang', 'Neu', 'Ober', 'Unter', 'Winter'] AS part1,
           ARRAY['mann', 'er', 'hoff', 'bauer', 'meier', 'huber', 'ner', 'ling', 'hausen', 'dorf', 'berg',
                 'feld', 'thal', 'bach', 'brück', 'stedt', 'hagen', 'wald', 'heim', 'rieder', 'acker', 'kamp',
                 'holz', 'stein', 'wiesner', 'gruber', 'lehner', 'moser', 'wagner', 'weber', 'köhler',
                 'fischer', 'krämer', 'förster', 'vogt', 'richter', 'zeller', 'binder', 'eder', 'reiter'] AS part2,
           ARRAY['Müller', 'Mueller', 'Muller', 'Schäfer', 'Schaefer', 'Schafer', 'Meier', 'Meyer', 'Maier',
                 'Schmidt', 'Schmitt', 'Schmid', 'Köhler', 'Koehler', 'Kohler', 'Weiß', 'Weiss', 'Weis',
                 'Wagner', 'Becker', 'Schulz', 'Hoffmann', 'Koch', 'Richter', 'Klein', 'Wolf', 'Neumann',
                 'Schwarz', 'Braun', 'Zimmermann', 'Krüger', 'Hartmann', 'Lange', 'Werner', 'Krause',
                 'Lehmann', 'Walter', 'Peters', 'König', 'Huber', 'Kaiser', 'Fuchs', 'Jung', 'Hahn',
                 'Vogel', 'Keller', 'Günther', 'Frank', 'Berger', 'Roth', 'Beck', 'Lorenz', 'Baumann',
                 'Franke', 'Albrecht', 'Winkler', 'Ludwig', 'Simon', 'Böhm', 'Schuster', 'Kraus', 'Martin',
                 'Schumacher', 'Vogt', 'Stein', 'Jäger', 'Otto', 'Sommer', 'Groß', 'Seidel', 'Heinrich',
                 'Brandt', 'Haas', 'Schreiber', 'Graf', 'Dietrich', 'Ziegler', 'Kuhn', 'Engel', 'Pohl',
                 'Horn', 'Busch', 'Bergmann', 'Thomas', 'Voigt', 'Sauer', 'Arnold', 'Wolff', 'Pfeiffer',
                 'Fischer', 'Weber', 'Schneider', 'Hermann', 'Schröder', 'Friedrich', 'Möller', 'Lang',
                 'Kühn', 'Ernst', 'Zimmer'] AS common
)
INSERT INTO dem.names (id_identity, firstnames, lastnames, active)
SELECT p.pk,
       l.first[1 + p.h % 20 + CASE WHEN p.gender = 'm' THEN 20 ELSE 0 END],
       CASE WHEN p.n % 10 = 0 THEN l.common[1 + p.h / 20 % 100]
            ELSE l.part1[1 + p.h / 20 % 40] || l.part2[1 + p.h / 800 % 40] END,
       true
  FROM (SELECT i.pk, i.gender, i.pk - base.pk AS n,
               -- the digits of a scrambled n pick the parts, so that they do not go together
               (i.pk - base.pk) * 2654435761 % 4294967296 AS h
          FROM dem.identity i, bench_base base WHERE i.comment = 'bench person') p,
       lists l;
INSERT INTO dem.lnk_identity2ext_id (id_identity, external_id, fk_origin)
SELECT i.pk, 'K-' || (100000 + i.pk - base.pk)::text, base.chart
  FROM dem.identity i, bench_base base
 WHERE i.comment = 'bench person';
INSERT INTO dem.lnk_identity2ext_id (id_identity, external_id, fk_origin)
SELECT i.pk, chr(65 + (i.pk - base.pk) % 26) || lpad((104729::bigint * (i.pk - base.pk) % 1000000000)::text, 9, '0'),
       base.insurance
  FROM dem.identity i, bench_base base
 WHERE i.comment = 'bench person';
WITH p AS (INSERT INTO dem.identity (gender, dob, comment)
           VALUES ('f', '1961-09-14 11:11:11+02', 'bench unique person') RETURNING pk)
INSERT INTO dem.names (id_identity, firstnames, lastnames) SELECT pk, 'Ida', 'Zaunkoenig-Quast' FROM p;

-- The short histories: every tenth person (those whose key ends in 3) had
-- three encounters over the last year, the last one 1 to 97 days ago, with
-- one open episode and four notes in each encounter.
CREATE TEMPORARY TABLE bench_patients ON COMMIT DROP AS
    SELECT i.pk FROM dem.identity i
     WHERE i.comment = 'bench person' AND i.pk % 10 = 3;
INSERT INTO clin.encounter (fk_patient, started, last_affirmed)
SELECT p.pk, now() - ((k * 120 + 1 + p.pk % 97) * interval '1 day') - interval '15 minutes',
       now() - ((k * 120 + 1 + p.pk % 97) * interval '1 day')
  FROM bench_patients p CROSS JOIN generate_series(0, 2) k;
CREATE TEMPORARY TABLE bench_first_encounters ON COMMIT DROP AS
    SELECT e.fk_patient, min(e.pk) AS pk FROM clin.encounter e JOIN bench_patients p ON p.pk = e.fk_patient
     GROUP BY e.fk_patient;
INSERT INTO clin.episode (fk_encounter, description, is_open)
SELECT f.pk, 'complaint', true FROM bench_first_encounters f;
INSERT INTO clin.clin_narrative (fk_encounter, fk_episode, soap_cat, narrative, clin_when)
SELECT e.pk, ep.pk, c.cat, 'note ' || c.cat || ' of encounter ' || e.pk || ': ' || repeat('text ', 10), e.started
  FROM clin.encounter e
  JOIN bench_first_encounters f ON f.fk_patient = e.fk_patient
  JOIN clin.episode ep ON ep.fk_encounter = f.pk
 CROSS JOIN unnest(ARRAY['s', 'o', 'a', 'p']) AS c(cat);

-- One long record for a new patient named `firstname` Benchmark:
-- `encounters` encounters `days_apart` days apart, the last three days ago;
-- `episodes` episodes (every fourth open) noted in the first encounter; ten
-- notes per encounter, spread over the patient's own episodes.
CREATE FUNCTION pg_temp.bench_long_record(firstname text, encounters integer, days_apart integer, episodes integer)
    RETURNS void LANGUAGE plpgsql AS $$
DECLARE
    patient integer;
BEGIN
    INSERT INTO dem.identity (gender, dob, comment) VALUES ('f', '1950-03-01 11:11:11+01', 'bench record')
        RETURNING pk INTO patient;
    INSERT INTO dem.names (id_identity, firstnames, lastnames) VALUES (patient, firstname, 'Benchmark');
    INSERT INTO clin.encounter (fk_patient, started, last_affirmed)
    SELECT patient, now() - interval '3 days' - g * days_apart * interval '1 day' - interval '20 minutes',
           now() - interval '3 days' - g * days_apart * interval '1 day'
      FROM generate_series(0, encounters - 1) g;
    INSERT INTO clin.episode (fk_encounter, description, is_open)
    SELECT (SELECT min(e.pk) FROM clin.encounter e WHERE e.fk_patient = patient), 'problem ' || g, g % 4 = 0
      FROM generate_series(1, episodes) g;
    INSERT INTO clin.clin_narrative (fk_encounter, fk_episode, soap_cat, narrative, clin_when)
    SELECT e.pk, ep.pk, (ARRAY['s', 'o', 'a', 'p'])[1 + n % 4],
           'note ' || n || ' of encounter ' || e.pk || ': ' || repeat('text ', 20), e.started
      FROM (SELECT e.pk, e.started, row_number() OVER (ORDER BY e.pk) AS r
              FROM clin.encounter e WHERE e.fk_patient = patient) e
     CROSS JOIN generate_series(1, 10) n
      JOIN (SELECT ep.pk, row_number() OVER (ORDER BY ep.pk) - 1 AS r
              FROM clin.episode ep JOIN clin.encounter e ON e.pk = ep.fk_encounter
             WHERE e.fk_patient = patient) ep
        ON ep.r = (e.r * 10 + n) % episodes;
END
$$;
SELECT pg_temp.bench_long_record('Dreihundert', 30, 30, 10);
SELECT pg_temp.bench_long_record('Dreitausend', 300, 7, 40);
SELECT pg_temp.bench_long_record('Dreitausendzwei', 300, 7, 40);
SELECT pg_temp.bench_long_record('Dreissigtausend', 3000, 2, 100);
DROP FUNCTION pg_temp.bench_long_record(text, integer, integer, integer);

ALTER TABLE dem.identity ENABLE TRIGGER tr_announce_change;
ALTER TABLE dem.names ENABLE TRIGGER tr_announce_change;
ALTER TABLE dem.lnk_identity2ext_id ENABLE TRIGGER tr_announce_change;
ALTER TABLE clin.encounter ENABLE TRIGGER tr_announce_change;
ALTER TABLE clin.episode ENABLE TRIGGER tr_announce_change;
ALTER TABLE clin.clin_narrative ENABLE TRIGGER tr_announce_change;
