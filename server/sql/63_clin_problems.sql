-- Schema clin, continued: the problem lists, and the views of hospital stays
-- and performed procedures (their tables come with the clinical items).
-- Loaded by server/bootstrap.sh as "qz-dbo" inside the one transaction of
-- the whole schema, with search_path = pg_catalog: name every object with
-- its schema. See server/README.md for how to add a relation.

-- ===========================================================================
-- Problems: what a patient "has" right now, as the progress-note editor
-- lists it: every open episode and every clinically relevant health issue.
-- An episode without issue counts as relevant: it is being worked on.
-- Both lists name the kind of a row "episode" or "issue", so that a problem
-- found in either converts back the same way.

CREATE VIEW clin.v_problem_list AS
    SELECT e.fk_patient AS pk_patient,
           ep.fk_health_issue AS pk_health_issue,
           ep.pk AS pk_episode,
           ep.description AS problem,
           'episode'::text AS type,
           ep.is_open AS problem_active,
           coalesce(hi.clinically_relevant, true) AS clinically_relevant,
           ep.summary,
           ep.diagnostic_certainty_classification
      FROM clin.episode ep
      JOIN clin.encounter e ON e.pk = ep.fk_encounter
      LEFT JOIN clin.health_issue hi ON hi.pk = ep.fk_health_issue
     WHERE ep.is_open
    UNION ALL
    SELECT e.fk_patient,
           hi.pk,
           NULL::integer,
           hi.description,
           'issue'::text,
           hi.is_active,
           hi.clinically_relevant,
           hi.summary,
           hi.diagnostic_certainty_classification
      FROM clin.health_issue hi
      JOIN clin.encounter e ON e.pk = hi.fk_encounter
     WHERE hi.clinically_relevant;
COMMENT ON VIEW clin.v_problem_list IS 'open episodes and clinically relevant health issues of each patient';
GRANT SELECT ON clin.v_problem_list TO "qz-staff";

-- What the problem list leaves out: closed episodes and clinically
-- irrelevant issues.
CREATE VIEW clin.v_potential_problem_list AS
    SELECT e.fk_patient AS pk_patient,
           ep.fk_health_issue AS pk_health_issue,
           ep.pk AS pk_episode,
           ep.description AS problem,
           'episode'::text AS type,
           ep.is_open AS problem_active,
           coalesce(hi.clinically_relevant, true) AS clinically_relevant,
           ep.summary,
           ep.diagnostic_certainty_classification
      FROM clin.episode ep
      JOIN clin.encounter e ON e.pk = ep.fk_encounter
      LEFT JOIN clin.health_issue hi ON hi.pk = ep.fk_health_issue
     WHERE NOT ep.is_open
    UNION ALL
    SELECT e.fk_patient,
           hi.pk,
           NULL::integer,
           hi.description,
           'issue'::text,
           hi.is_active,
           hi.clinically_relevant,
           hi.summary,
           hi.diagnostic_certainty_classification
      FROM clin.health_issue hi
      JOIN clin.encounter e ON e.pk = hi.fk_encounter
     WHERE NOT hi.clinically_relevant;
COMMENT ON VIEW clin.v_potential_problem_list IS 'closed episodes and clinically irrelevant health issues of each patient';
GRANT SELECT ON clin.v_potential_problem_list TO "qz-staff";

-- ===========================================================================
-- Hospital stays with their patient and episode.

CREATE VIEW clin.v_pat_hospital_stays AS
    SELECT hs.pk AS pk_hospital_stay,
           e.fk_patient AS pk_patient,
           hs.fk_encounter AS pk_encounter,
           hs.fk_episode AS pk_episode,
           ep.description AS episode,
           ep.fk_health_issue AS pk_health_issue,
           hi.description AS health_issue,
           hs.clin_when AS admission,
           hs.discharge,
           hs.narrative AS hospital,
           hs.modified_when,
           hs.modified_by,
           hs.row_version,
           hs.xmin AS xmin_hospital_stay
      FROM clin.hospital_stay hs
      JOIN clin.encounter e ON e.pk = hs.fk_encounter
      JOIN clin.episode ep ON ep.pk = hs.fk_episode
      LEFT JOIN clin.health_issue hi ON hi.pk = ep.fk_health_issue;
COMMENT ON VIEW clin.v_pat_hospital_stays IS 'hospital stays with patient, episode and health issue';
GRANT SELECT ON clin.v_pat_hospital_stays TO "qz-staff";

-- Performed procedures; `hospital` is the hospital of the stay the
-- procedure took place in, if any.
CREATE VIEW clin.v_pat_procedures AS
    SELECT p.pk AS pk_procedure,
           e.fk_patient AS pk_patient,
           p.fk_encounter AS pk_encounter,
           p.fk_episode AS pk_episode,
           ep.description AS episode,
           ep.fk_health_issue AS pk_health_issue,
           hi.description AS health_issue,
           p.clin_when,
           p.clin_end,
           p.is_ongoing,
           p.clin_where,
           p.fk_hospital_stay AS pk_hospital_stay,
           hs.narrative AS hospital,
           p.narrative AS performed_procedure,
           p.soap_cat,
           p.modified_when,
           p.modified_by,
           p.row_version,
           p.xmin AS xmin_procedure
      FROM clin.procedure p
      JOIN clin.encounter e ON e.pk = p.fk_encounter
      JOIN clin.episode ep ON ep.pk = p.fk_episode
      LEFT JOIN clin.health_issue hi ON hi.pk = ep.fk_health_issue
      LEFT JOIN clin.hospital_stay hs ON hs.pk = p.fk_hospital_stay;
COMMENT ON VIEW clin.v_pat_procedures IS 'performed procedures with patient, episode and place';
GRANT SELECT ON clin.v_pat_procedures TO "qz-staff";
