-- The demo practice's laboratory results: Hans Müller, a diabetic, has a
-- year of quarterly and monthly tests from the practice's laboratory and
-- the in-house lab, some out of range, the older ones signed by the
-- doctor, the latest ones still waiting for her.

DO $$
DECLARE
    _patient integer := (SELECT n.id_identity FROM dem.names n
                          WHERE n.firstnames = 'Hans' AND n.lastnames = 'Müller' AND n.active);
    _doctor integer := (SELECT pk FROM dem.staff WHERE db_user = 'qz-demo');
    _lab integer;
    _inhouse integer;
    _hba1c integer;
    _glu integer;
    _crea integer;
    _k integer;
    _uglu integer;
    _episode integer;
    _encounter integer;
    _when timestamptz;
    _month integer;
    _result integer;
    _hba1c_values constant numeric[] := ARRAY[8.4, 7.9, 7.3, 7.1, 6.9];
BEGIN
    INSERT INTO clin.test_org (internal_name, contact, comment)
    VALUES ('Labor Dr. Reinhardt', 'Kurier täglich um 11:00 Uhr, +49 341 5559 200', 'Stammlabor der Praxis')
    RETURNING pk INTO _lab;
    INSERT INTO clin.test_org (internal_name, comment) VALUES ('Praxislabor', 'automatisch erzeugt')
    RETURNING pk INTO _inhouse;

    INSERT INTO clin.meta_test_type (abbrev, name, loinc) VALUES ('GLU', 'Glukose', '2345-7');
    INSERT INTO clin.test_type (fk_test_org, abbrev, name, loinc, conversion_unit)
    VALUES (_lab, 'HbA1c', 'Hämoglobin A1c', '4548-4', '%') RETURNING pk INTO _hba1c;
    INSERT INTO clin.test_type (fk_test_org, abbrev, name, loinc, conversion_unit, fk_meta_test_type)
    VALUES (_inhouse, 'BZ', 'Blutzucker (Messgerät)', NULL, 'mg/dl',
            (SELECT pk FROM clin.meta_test_type WHERE abbrev = 'GLU'))
    RETURNING pk INTO _glu;
    INSERT INTO clin.test_type (fk_test_org, abbrev, name, loinc, conversion_unit)
    VALUES (_lab, 'CREA', 'Kreatinin', '2160-0', 'mg/dl') RETURNING pk INTO _crea;
    INSERT INTO clin.test_type (fk_test_org, abbrev, name, loinc, conversion_unit)
    VALUES (_lab, 'K', 'Kalium', '2823-3', 'mmol/l') RETURNING pk INTO _k;
    INSERT INTO clin.test_type (fk_test_org, abbrev, name, conversion_unit)
    VALUES (_inhouse, 'U-GLU', 'Urinzucker (Teststreifen)', '') RETURNING pk INTO _uglu;

    -- One visit a month, the last one a week ago.
    FOR _month IN REVERSE 12..0 LOOP
        _when := date_trunc('day', now() - interval '7 days' - make_interval(months => _month)) + interval '8 hours 15 minutes';
        INSERT INTO clin.encounter (fk_patient, started, last_affirmed, reason_for_encounter)
        VALUES (_patient, _when, _when + interval '20 minutes', 'Diabetes-Kontrolle')
        RETURNING pk INTO _encounter;
        IF _episode IS NULL THEN
            INSERT INTO clin.episode (fk_encounter, description, is_open)
            VALUES (_encounter, 'Diabetes mellitus Typ 2', true) RETURNING pk INTO _episode;
        END IF;

        -- Glucose at every visit; a second, after-meal value on some.
        INSERT INTO clin.test_result (clin_when, fk_encounter, fk_episode, fk_type, fk_intended_reviewer, val_num,
                                      val_unit, val_normal_min, val_normal_max, abnormality_indicator, material)
        VALUES (_when, _encounter, _episode, _glu, _doctor, 118 + (_month * 37) % 45, 'mg/dl', 70, 100,
                'H', 'Kapillarblut');
        IF _month % 4 = 1 THEN
            INSERT INTO clin.test_result (clin_when, fk_encounter, fk_episode, fk_type, fk_intended_reviewer,
                                          val_num, val_unit, val_normal_min, val_normal_max, abnormality_indicator,
                                          narrative)
            VALUES (_when + interval '2 hours 30 minutes', _encounter, _episode, _glu, _doctor,
                    165 + _month * 3, 'mg/dl', 70, 140, 'H', '2 h nach dem Frühstück');
        END IF;

        -- The laboratory every quarter.
        IF _month % 3 = 0 THEN
            INSERT INTO clin.test_result (clin_when, fk_encounter, fk_episode, fk_type, fk_intended_reviewer,
                                          val_num, val_unit, val_normal_max, val_target_max, val_target_range,
                                          abnormality_indicator, note_test_org)
            VALUES (_when, _encounter, _episode, _hba1c, _doctor, _hba1c_values[5 - _month / 3], '%', 6.0, 7.0,
                    '< 7.0 %', CASE WHEN _hba1c_values[5 - _month / 3] > 6.0 THEN 'H' END,
                    CASE WHEN _month = 12 THEN 'HPLC-Methode' END);
            INSERT INTO clin.test_result (clin_when, fk_encounter, fk_episode, fk_type, fk_intended_reviewer,
                                          val_num, val_unit, val_normal_min, val_normal_max, abnormality_indicator)
            VALUES (_when, _encounter, _episode, _crea, _doctor, 0.9 + _month * 0.02, 'mg/dl', 0.7, 1.2, NULL);
            INSERT INTO clin.test_result (clin_when, fk_encounter, fk_episode, fk_type, fk_intended_reviewer,
                                          val_num, val_unit, val_normal_min, val_normal_max, abnormality_indicator)
            VALUES (_when, _encounter, _episode, _k, _doctor, CASE WHEN _month = 0 THEN 5.6 ELSE 4.4 END,
                    'mmol/l', 3.5, 5.1, CASE WHEN _month = 0 THEN 'H' END);
            INSERT INTO clin.test_result (clin_when, fk_encounter, fk_episode, fk_type, fk_intended_reviewer,
                                          val_alpha, val_normal_range, abnormality_indicator)
            VALUES (_when + interval '5 minutes', _encounter, _episode, _uglu, _doctor,
                    CASE WHEN _month >= 9 THEN 'Spur pos' ELSE 'neg' END, 'neg',
                    CASE WHEN _month >= 9 THEN '+' END);
        END IF;
    END LOOP;

    -- The doctor has signed everything older than two months; abnormal
    -- values as relevant.
    INSERT INTO clin.reviewed_test_results (fk_reviewed_row, fk_reviewer, is_technically_abnormal,
                                            clinically_relevant, comment)
    SELECT tr.pk, _doctor, tr.abnormality_indicator IS NOT NULL, tr.abnormality_indicator IS NOT NULL,
           CASE WHEN tr.fk_type = _hba1c AND tr.val_num > 8 THEN 'Therapie intensivieren' END
      FROM clin.test_result tr
      JOIN clin.encounter e ON e.pk = tr.fk_encounter
     WHERE e.fk_patient = _patient AND tr.clin_when < now() - interval '2 months';
END
$$;
