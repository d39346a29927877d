-- The demo practice's organisations and their units, a few messages in the
-- doctor's inbox and two saved reports.

-- The demo doctor may store reports for the practice, as a doctor of a
-- real practice would be allowed to. Role membership belongs to the
-- cluster: only the superuser that server/demo.sh runs this file as can
-- grant it; loaded by the owner alone, the demo goes without.
RESET ROLE;
DO $$
BEGIN
    IF (SELECT rolsuper FROM pg_catalog.pg_roles WHERE rolname = session_user)
       AND EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'qz-demo') THEN
        GRANT "qz-doctors" TO "qz-demo";
    END IF;
END
$$;
SET ROLE "qz-dbo";

-- Organisations, each with some units; units of the hospital at addresses.
CREATE FUNCTION pg_temp.demo_org(_name text, _category text)
    RETURNS integer
    LANGUAGE sql
AS $$
    INSERT INTO dem.org (description, fk_category)
    SELECT _name, pk FROM dem.org_category WHERE description = _category
    RETURNING pk
$$;

CREATE FUNCTION pg_temp.demo_unit(_org integer, _name text, _category text, _address integer DEFAULT NULL)
    RETURNS integer
    LANGUAGE sql
AS $$
    INSERT INTO dem.org_unit (fk_org, description, fk_category, fk_address)
    VALUES (_org, _name, (SELECT pk FROM dem.org_category WHERE description = _category), _address)
    RETURNING pk
$$;

DO $$
DECLARE
    _hospital integer := pg_temp.demo_org('Klinikum St. Georg', 'Hospital');
    _lab integer := pg_temp.demo_org('Labor Dr. Reinhardt & Partner', 'Laboratory');
    _insurer integer := pg_temp.demo_org('Allgemeine Ortskrankenkasse Sachsen', 'Health insurance');
    _practice integer := pg_temp.demo_org('Praxis Dr. Albrecht', 'Doctors practice');
    _pharmacy integer := pg_temp.demo_org('Löwen-Apotheke', 'Pharmacy');
    _main_house integer := dem.create_address('111', 'Delitzscher Straße', '04129', 'Leipzig', 'SN', 'DE', NULL);
BEGIN
    PERFORM pg_temp.demo_unit(_hospital, 'Innere Medizin, Station 4', 'Ward', _main_house);
    PERFORM pg_temp.demo_unit(_hospital, 'Chirurgische Ambulanz', 'Outpatient clinic', _main_house);
    PERFORM pg_temp.demo_unit(_hospital, 'Radiologie', 'Department', _main_house);
    PERFORM pg_temp.demo_unit(_lab, 'Probenannahme', 'Office');
    PERFORM pg_temp.demo_unit(_lab, 'Zweiglabor Dresden', 'Branch',
                              dem.create_address('7', 'Fetscherstraße', '01307', 'Dresden', 'SN', 'DE', NULL));
    PERFORM pg_temp.demo_unit(_insurer, 'Geschäftsstelle Leipzig', 'Branch');
    PERFORM pg_temp.demo_unit(_practice, 'Kardiologie', 'Medical specialty');
    PERFORM pg_temp.demo_unit(_pharmacy, 'Hauptgeschäft', NULL);
END
$$;

-- The doctor's inbox: a note from the assistant about a patient, a
-- reminder of her own, and a message for everyone.
WITH doctor AS (SELECT pk FROM dem.staff WHERE db_user = 'qz-demo'),
     patient AS (SELECT id_identity AS pk FROM dem.names WHERE firstnames = 'Hans' AND lastnames = 'Müller' LIMIT 1),
     memo AS (SELECT t.pk FROM dem.inbox_item_type t JOIN dem.inbox_item_category c ON c.pk = t.fk_inbox_item_category
               WHERE c.description = 'clinical' AND t.description = 'memo'),
     todo AS (SELECT t.pk FROM dem.inbox_item_type t JOIN dem.inbox_item_category c ON c.pk = t.fk_inbox_item_category
               WHERE c.description = 'administrative' AND t.description = 'to do')
INSERT INTO dem.message_inbox (fk_staff, fk_inbox_item_type, comment, data, importance, fk_patient, received_when)
SELECT (SELECT pk FROM doctor), (SELECT pk FROM memo), 'Rückruf erbeten',
       'Herr Müller bittet um Rückruf wegen seiner Blutdruckwerte.', 1, (SELECT pk FROM patient), now() - interval '2 hours'
UNION ALL
SELECT (SELECT pk FROM doctor), (SELECT pk FROM todo), 'Quartalsabrechnung prüfen', NULL, 0, NULL, now() - interval '1 day'
UNION ALL
SELECT NULL, (SELECT pk FROM todo), 'Praxis am Freitag ab 12 Uhr geschlossen', NULL, -1, NULL, now() - interval '3 days';

INSERT INTO cfg.report_query (label, cmd) VALUES
    ('Patienten, geboren vor 1950',
     'SELECT pk_identity AS pk_patient, lastnames, firstnames, dob FROM dem.v_basic_person '
     || 'WHERE dob < ''1950-01-01'' ORDER BY lastnames, firstnames'),
    ('Organisationen und ihre Einheiten',
     'SELECT organization, l10n_organization_category, unit, l10n_unit_category FROM dem.v_org_units '
     || 'ORDER BY organization, unit');
