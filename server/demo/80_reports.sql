-- Two saved reports of the demo practice, so that the report page has
-- something to load from the first start. A report with a column named
-- pk_patient lets the user activate the patient of a result row.
INSERT INTO cfg.report_query (label, cmd) VALUES
    ('Patients aged 75 or older',
     'SELECT pk_identity AS pk_patient, lastnames, firstnames, to_char(dob, ''YYYY-MM-DD'') AS born
  FROM dem.v_basic_person
 WHERE dob <= now() - interval ''75 years''
   AND NOT EXISTS (SELECT 1 FROM dem.v_staff s WHERE s.pk_identity = v_basic_person.pk_identity)
 ORDER BY dob'),
    ('Results per test type',
     'SELECT abbrev_tt AS test, name_tt AS name, count(*) AS results, count(DISTINCT pk_patient) AS patients
  FROM clin.v_test_results
 GROUP BY abbrev_tt, name_tt
 ORDER BY abbrev_tt');
