-- The demo practice's drug catalogue and medication: a handful of
-- substances and drugs (one combination product, one generic entry), the
-- long-term medication of Hans Müller (a diabetic with high blood
-- pressure), a short course for Lotte Berg, and vaccinations of both,
-- given here or remembered, through generic and branded vaccines.

DO $$
DECLARE
    _hans integer := (SELECT n.id_identity FROM dem.names n
                       WHERE n.firstnames = 'Hans' AND n.lastnames = 'Müller' AND n.active);
    _lotte integer := (SELECT n.id_identity FROM dem.names n
                        WHERE n.firstnames = 'Lotte' AND n.lastnames = 'Berg' AND n.active);
    _doctor integer := (SELECT pk FROM dem.staff WHERE db_user = 'qz-demo');
    _metformin integer;
    _ramipril5 integer;
    _ramipril10 integer;
    _hct integer;
    _ibuprofen integer;
    _asa integer;
    _glucophage integer;
    _delix integer;
    _delixplus integer;
    _c_glucophage integer;
    _c_delix5 integer;
    _c_delixplus_r integer;
    _encounter integer;
    _episode integer;
    _boostrix integer;
BEGIN
    INSERT INTO ref.consumable_substance (description, amount, unit, atc_code) VALUES
        ('Metformin', 1000, 'mg', 'A10BA02') RETURNING pk INTO _metformin;
    INSERT INTO ref.consumable_substance (description, amount, unit, atc_code) VALUES
        ('Ramipril', 5, 'mg', 'C09AA05') RETURNING pk INTO _ramipril5;
    INSERT INTO ref.consumable_substance (description, amount, unit, atc_code) VALUES
        ('Ramipril', 10, 'mg', 'C09AA05') RETURNING pk INTO _ramipril10;
    INSERT INTO ref.consumable_substance (description, amount, unit, atc_code) VALUES
        ('Hydrochlorothiazid', 12.5, 'mg', 'C03AA03') RETURNING pk INTO _hct;
    INSERT INTO ref.consumable_substance (description, amount, unit, atc_code) VALUES
        ('Ibuprofen', 400, 'mg', 'M01AE01') RETURNING pk INTO _ibuprofen;
    INSERT INTO ref.consumable_substance (description, amount, unit, atc_code) VALUES
        ('Acetylsalicylsäure', 100, 'mg', 'B01AC06') RETURNING pk INTO _asa;

    INSERT INTO ref.branded_drug (description, preparation, atc_code, external_code, external_code_type)
        VALUES ('Glucophage', 'Filmtabletten', 'A10BA02', '00434728', 'DE-PZN') RETURNING pk INTO _glucophage;
    INSERT INTO ref.branded_drug (description, preparation, atc_code)
        VALUES ('Delix', 'Tabletten', 'C09AA05') RETURNING pk INTO _delix;
    INSERT INTO ref.branded_drug (description, preparation, atc_code)
        VALUES ('Delix plus', 'Tabletten', 'C09BA05') RETURNING pk INTO _delixplus;
    INSERT INTO ref.lnk_substance2brand (fk_brand, fk_substance) VALUES (_glucophage, _metformin)
        RETURNING pk INTO _c_glucophage;
    INSERT INTO ref.lnk_substance2brand (fk_brand, fk_substance) VALUES (_delix, _ramipril5)
        RETURNING pk INTO _c_delix5;
    INSERT INTO ref.lnk_substance2brand (fk_brand, fk_substance) VALUES (_delix, _ramipril10);
    INSERT INTO ref.lnk_substance2brand (fk_brand, fk_substance) VALUES (_delixplus, _ramipril5)
        RETURNING pk INTO _c_delixplus_r;
    INSERT INTO ref.lnk_substance2brand (fk_brand, fk_substance) VALUES (_delixplus, _hct);

    -- Hans Müller: long-term medication, approved; one drug stopped.
    INSERT INTO clin.encounter (fk_patient, started, last_affirmed, reason_for_encounter)
        VALUES (_hans, now() - interval '400 days', now() - interval '400 days', 'Medikationsprüfung')
        RETURNING pk INTO _encounter;
    INSERT INTO clin.episode (fk_encounter, description, is_open)
        VALUES (_encounter, 'Medikationsverlauf', true) RETURNING pk INTO _episode;
    INSERT INTO clin.substance_intake (fk_encounter, fk_episode, clin_when, fk_drug_component, schedule, aim,
                                       is_long_term, intake_is_approved_of, narrative)
        VALUES (_encounter, _episode, now() - interval '400 days', _c_glucophage, '1-0-1', 'Diabetes mellitus Typ 2',
                true, true, 'zu den Mahlzeiten');
    INSERT INTO clin.substance_intake (fk_encounter, fk_episode, clin_when, fk_drug_component, schedule, aim,
                                       is_long_term, intake_is_approved_of, discontinued, discontinue_reason)
        VALUES (_encounter, _episode, now() - interval '400 days', _c_delix5, '1-0-0', 'arterielle Hypertonie',
                true, true, now() - interval '90 days', 'Blutdruck nicht ausreichend eingestellt');
    INSERT INTO clin.substance_intake (fk_encounter, fk_episode, clin_when, fk_drug_component, schedule, aim,
                                       is_long_term, intake_is_approved_of)
        VALUES (_encounter, _episode, now() - interval '90 days', _c_delixplus_r, '1-0-0', 'arterielle Hypertonie',
                true, true);
    INSERT INTO clin.substance_intake (fk_encounter, fk_episode, clin_when, fk_substance, preparation, schedule,
                                       aim, is_long_term, intake_is_approved_of)
        VALUES (_encounter, _episode, now() - interval '400 days', _asa, 'Tabletten', '0-1-0',
                'Sekundärprophylaxe', true, true);

    -- Vaccinations: tetanus and diphtheria given here, an older one the
    -- patient remembers, this season's influenza.
    INSERT INTO clin.vaccination (fk_encounter, fk_episode, clin_when, fk_vaccine, fk_provider, soap_cat, batch_no,
                                  site)
        VALUES (_encounter, _episode, now() - interval '400 days',
                clin.generic_vaccine_for(ARRAY['tetanus', 'diphtheria']), _doctor, 'p', 'TD-4711',
                'M. deltoideus links');
    INSERT INTO clin.vaccination (fk_encounter, fk_episode, clin_when, fk_vaccine, soap_cat, narrative)
        VALUES (_encounter, _episode, now() - interval '12 years',
                clin.generic_vaccine_for(ARRAY['tetanus', 'diphtheria', 'pertussis']), 's',
                'Auffrischimpfung, nach Angabe des Patienten');
    INSERT INTO clin.vaccination (fk_encounter, fk_episode, clin_when, fk_vaccine, fk_provider, soap_cat, batch_no)
        VALUES (_encounter, _episode, now() - interval '60 days', clin.generic_vaccine_for(ARRAY['influenza (seasonal)']),
                _doctor, 'p', 'FLU-2026-031');

    -- Lotte Berg: ten days of ibuprofen, nearly over, and a branded vaccine.
    INSERT INTO clin.encounter (fk_patient, started, last_affirmed, reason_for_encounter)
        VALUES (_lotte, now() - interval '8 days', now() - interval '8 days', 'Rückenschmerzen')
        RETURNING pk INTO _encounter;
    INSERT INTO clin.episode (fk_encounter, description, is_open)
        VALUES (_encounter, 'Lumbalgie', true) RETURNING pk INTO _episode;
    INSERT INTO clin.substance_intake (fk_encounter, fk_episode, clin_when, fk_substance, preparation, schedule,
                                       aim, duration, is_long_term, intake_is_approved_of)
        VALUES (_encounter, _episode, now() - interval '8 days', _ibuprofen, 'Tabletten', '1-1-1', 'Schmerzen',
                interval '10 days', false, true);

    INSERT INTO ref.branded_drug (description, preparation, atc_code) VALUES ('Boostrix', 'Impfstoff', 'J07AJ52')
        RETURNING pk INTO _boostrix;
    INSERT INTO clin.vaccine (fk_brand, id_route, min_age)
        VALUES (_boostrix, (SELECT id FROM clin.vacc_route WHERE abbreviation = 'i.m.'), interval '4 years')
        RETURNING pk INTO _boostrix;
    INSERT INTO clin.lnk_vaccine2inds (fk_vaccine, fk_indication)
        SELECT _boostrix, id FROM clin.vacc_indication WHERE description IN ('tetanus', 'diphtheria', 'pertussis');
    INSERT INTO clin.vaccination (fk_encounter, fk_episode, clin_when, fk_vaccine, fk_provider, soap_cat, batch_no,
                                  site)
        VALUES (_encounter, _episode, now() - interval '8 days', _boostrix, _doctor, 'p', 'AC37B512A',
                'M. deltoideus rechts');
END
$$;
