-- Schema ref, continued: the terms of every coding system the database
-- holds, in one view, with the coding system's names, language and version
-- taken from the data source the terms were imported from.
-- Loaded by server/bootstrap.sh as "qz-dbo" inside the one transaction of
-- the whole schema, with search_path = pg_catalog: name every object with
-- its schema. See server/README.md for how to add a relation.
--
-- A coding system that gains a table gains a branch here; every branch
-- gives the same columns.

CREATE VIEW ref.v_coded_terms AS
    SELECT l.term,
           l.code,
           s.name_short AS coding_system,
           s.name_long AS coding_system_long,
           s.lang,
           s.version,
           s.pk AS pk_data_source
      FROM ref.loinc l
      JOIN ref.data_source s ON s.pk = l.fk_data_source
    UNION ALL
    SELECT a.term,
           a.code,
           s.name_short,
           s.name_long,
           s.lang,
           s.version,
           s.pk
      FROM ref.atc a
      JOIN ref.data_source s ON s.pk = a.fk_data_source;
COMMENT ON VIEW ref.v_coded_terms IS 'terms of all coding systems (LOINC, ATC) with code, system, language and version';
GRANT SELECT ON ref.v_coded_terms TO "qz-staff";
