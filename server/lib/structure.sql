-- The structure of a database as lines of text, one per fact: schemas,
-- relations and their columns, constraints, indexes, views, functions,
-- triggers, policies, types, extensions and the rights on all of them.
-- Left out is what differs between two loads of the same schema files:
-- object ids, the order of columns, comments, data. bootstrap.sh --upgrade
-- compares an upgraded database with a fresh load of the files this way.
--
-- Creates the view pg_temp.qz_structure (line) for the session; run with
-- search_path = pg_catalog, pg_temp (names print as that path shows them).
CREATE TEMP VIEW qz_structure AS
WITH ns AS (
    SELECT n.oid, n.nspname, n.nspowner, n.nspacl
      FROM pg_catalog.pg_namespace n
     WHERE n.nspname NOT IN ('pg_catalog', 'information_schema')
       AND n.nspname !~ '^pg_(toast|temp_|toast_temp_)'
),
-- Objects an extension (pg_trgm) brings are the extension's, not ours.
ext_member AS (
    SELECT d.classid, d.objid FROM pg_catalog.pg_depend d WHERE d.deptype = 'e'
),
rel AS (
    SELECT c.oid, c.relkind, c.relowner, c.relacl, c.relrowsecurity, c.relforcerowsecurity,
           ns.nspname || '.' || c.relname AS name
      FROM pg_catalog.pg_class c
      JOIN ns ON ns.oid = c.relnamespace
     WHERE c.relkind IN ('r', 'p', 'v', 'm', 'S', 'f', 'c')
       AND NOT EXISTS (SELECT 1 FROM ext_member e
                        WHERE e.classid = 'pg_catalog.pg_class'::pg_catalog.regclass AND e.objid = c.oid)
),
fn AS (
    SELECT p.oid, p.prokind, p.proowner, p.proacl, p.oid::pg_catalog.regprocedure::text AS name
      FROM pg_catalog.pg_proc p
      JOIN ns ON ns.oid = p.pronamespace
     WHERE NOT EXISTS (SELECT 1 FROM ext_member e
                        WHERE e.classid = 'pg_catalog.pg_proc'::pg_catalog.regclass AND e.objid = p.oid)
),
typ AS (
    SELECT t.oid, t.typtype, t.typbasetype, t.typnotnull, ns.nspname || '.' || t.typname AS name
      FROM pg_catalog.pg_type t
      JOIN ns ON ns.oid = t.typnamespace
     WHERE t.typtype IN ('e', 'd', 'r', 'm')
       AND NOT EXISTS (SELECT 1 FROM ext_member e
                        WHERE e.classid = 'pg_catalog.pg_type'::pg_catalog.regclass AND e.objid = t.oid)
),
grantee_name(oid, name) AS (
    SELECT 0::pg_catalog.oid, 'PUBLIC'
    UNION ALL
    SELECT r.oid, r.rolname::text FROM pg_catalog.pg_roles r
),
-- Rights, with the owner's implicit ones written out, so that "granted,
-- then revoked again" and "never granted" read alike.
acl(object, acl) AS (
    SELECT 'schema ' || nspname, coalesce(nspacl, pg_catalog.acldefault('n'::"char", nspowner)) FROM ns
    UNION ALL
    SELECT 'relation ' || name,
           coalesce(relacl, pg_catalog.acldefault((CASE WHEN relkind = 'S' THEN 's' ELSE 'r' END)::"char", relowner))
      FROM rel WHERE relkind <> 'c'
    UNION ALL
    SELECT 'column ' || rel.name || '.' || a.attname, a.attacl
      FROM rel JOIN pg_catalog.pg_attribute a ON a.attrelid = rel.oid
     WHERE a.attnum > 0 AND NOT a.attisdropped AND a.attacl IS NOT NULL
    UNION ALL
    SELECT 'function ' || name, coalesce(proacl, pg_catalog.acldefault('f'::"char", proowner)) FROM fn
)
SELECT line FROM (
    SELECT 'schema ' || nspname || ' owner ' || pg_catalog.pg_get_userbyid(nspowner) AS line FROM ns
    UNION ALL
    SELECT 'extension ' || x.extname || ' in ' || n.nspname
      FROM pg_catalog.pg_extension x JOIN pg_catalog.pg_namespace n ON n.oid = x.extnamespace
    UNION ALL
    SELECT 'relation ' || name || ' kind ' || relkind::text || ' owner ' || pg_catalog.pg_get_userbyid(relowner)
           || CASE WHEN relrowsecurity THEN ' row security' ELSE '' END
           || CASE WHEN relforcerowsecurity THEN ' forced' ELSE '' END
      FROM rel
    UNION ALL
    SELECT 'column ' || rel.name || '.' || a.attname || ' ' || pg_catalog.format_type(a.atttypid, a.atttypmod)
           || CASE WHEN a.attnotnull THEN ' not null' ELSE '' END
           || CASE WHEN a.attidentity <> '' THEN ' identity ' || a.attidentity::text ELSE '' END
           || CASE WHEN a.attgenerated <> '' THEN ' generated' ELSE '' END
           || coalesce(' default ' || pg_catalog.pg_get_expr(d.adbin, d.adrelid), '')
      FROM rel
      JOIN pg_catalog.pg_attribute a ON a.attrelid = rel.oid
      LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
     WHERE a.attnum > 0 AND NOT a.attisdropped
    UNION ALL
    SELECT 'constraint ' || rel.name || ' ' || c.conname || ' ' || pg_catalog.pg_get_constraintdef(c.oid)
      FROM pg_catalog.pg_constraint c JOIN rel ON rel.oid = c.conrelid
    UNION ALL
    SELECT 'constraint ' || typ.name || ' ' || c.conname || ' ' || pg_catalog.pg_get_constraintdef(c.oid)
      FROM pg_catalog.pg_constraint c JOIN typ ON typ.oid = c.contypid
    UNION ALL
    SELECT 'index ' || pg_catalog.pg_get_indexdef(i.indexrelid)
      FROM pg_catalog.pg_index i JOIN rel ON rel.oid = i.indrelid
    UNION ALL
    SELECT 'view ' || name || ' ' || pg_catalog.md5(pg_catalog.pg_get_viewdef(oid)) FROM rel WHERE relkind IN ('v', 'm')
    UNION ALL
    SELECT 'rule ' || pg_catalog.pg_get_ruledef(r.oid)
      FROM pg_catalog.pg_rewrite r JOIN rel ON rel.oid = r.ev_class WHERE r.rulename <> '_RETURN'
    UNION ALL
    SELECT 'trigger ' || pg_catalog.pg_get_triggerdef(t.oid)
      FROM pg_catalog.pg_trigger t JOIN rel ON rel.oid = t.tgrelid WHERE NOT t.tgisinternal
    UNION ALL
    SELECT 'policy ' || rel.name || ' ' || p.polname || ' ' || p.polcmd::text || CASE WHEN p.polpermissive THEN '' ELSE ' restrictive' END
           || ' to ' || pg_catalog.array_to_string(ARRAY(SELECT g.name FROM grantee_name g WHERE g.oid = ANY (p.polroles) ORDER BY 1), ',')
           || coalesce(' using ' || pg_catalog.pg_get_expr(p.polqual, p.polrelid), '')
           || coalesce(' check ' || pg_catalog.pg_get_expr(p.polwithcheck, p.polrelid), '')
      FROM pg_catalog.pg_policy p JOIN rel ON rel.oid = p.polrelid
    UNION ALL
    SELECT 'function ' || fn.name || ' kind ' || fn.prokind::text || ' owner ' || pg_catalog.pg_get_userbyid(fn.proowner) || ' '
           || pg_catalog.md5(CASE WHEN fn.prokind = 'a' THEN p.prosrc ELSE pg_catalog.pg_get_functiondef(fn.oid) END)
      FROM fn JOIN pg_catalog.pg_proc p ON p.oid = fn.oid
    UNION ALL
    SELECT 'type ' || name || ' kind ' || typtype::text
           || CASE WHEN typbasetype <> 0 THEN ' over ' || pg_catalog.format_type(typbasetype, NULL) ELSE '' END
           || CASE WHEN typnotnull THEN ' not null' ELSE '' END
      FROM typ
    UNION ALL
    SELECT 'enum ' || typ.name || ' ' || pg_catalog.rank() OVER (PARTITION BY e.enumtypid ORDER BY e.enumsortorder)
           || ' ' || e.enumlabel
      FROM pg_catalog.pg_enum e JOIN typ ON typ.oid = e.enumtypid
    UNION ALL
    SELECT 'acl ' || acl.object || ' to ' || g.name || ' ' || x.privilege_type
           || CASE WHEN x.is_grantable THEN ' with grant option' ELSE '' END
      FROM acl, pg_catalog.aclexplode(acl.acl) x JOIN grantee_name g ON g.oid = x.grantee
) facts;
