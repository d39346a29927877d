#!/usr/bin/env bash
# A practice's database made by an earlier state of the schema files, upgraded
# with server/bootstrap.sh --upgrade and the files of this tree:
#  - the demo practice is made exactly as that state made it (its own
#    demo.sh, bootstrap.sh and schema files, taken from the git history);
#  - upgrades that cannot be right are refused and change nothing: files
#    changed without an upgrade step, a step whose result is not the files'
#    schema;
#  - the real upgrade keeps every row of every table, the database then has
#    the structure of a fresh bootstrap of the files (pg_dump of both), a
#    plain bootstrap accepts it and the client's login checks pass;
#  - a further step is applied on top, recorded, and kept.
#   schema_upgrade.sh LOGIN_CHECK    (the program built from upgrade_login.cpp)
# It needs the source tree's git history (a clean clone has it); without it
# the test fails and says so.
set -euo pipefail
export LC_ALL=C
login_check=${1:?usage: schema_upgrade.sh LOGIN_CHECK}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# The state of the schema files before upgrades existed: the oldest one a
# practice's database may be upgraded from.
readonly BASE=a3bb0560aff953c97d81327f3106a72c457062a7
pgbin=${QZ_PGBIN:-/usr/lib/postgresql/15/bin}

fails=0
fail() { echo "FAIL: $*" >&2; fails=$((fails + 1)); }
work=$(mktemp -d)
chmod 755 "$work"  # the server's account (under root: postgres) reaches the cluster in it
old=$work/old
demo_dir=$work/demo-pg
trap '[ ! -f "$old/server/demo.sh" ] || bash "$old/server/demo.sh" stop --dir "$demo_dir" >/dev/null 2>&1 || true; rm -rf -- "$work"' EXIT

# --- the earlier state, from the history -------------------------------------
git_() { git -c safe.directory="$root" -C "$root" "$@"; }
if ! command -v git >/dev/null || ! git_ cat-file -e "$BASE^{commit}" 2>/dev/null; then
    echo "FAIL: the upgrade test needs the git history of the source tree, with commit $BASE" >&2
    echo "      (the earlier schema files are taken from it; a shallow clone lacks it: git fetch --unshallow)" >&2
    exit 1
fi
mkdir "$old"
git_ archive "$BASE" server | tar -x -C "$old"
[ -f "$old/server/demo.sh" ] || { echo "FAIL: no server/demo.sh in $BASE" >&2; exit 1; }

# --- the practice's database as that state made it --------------------------
bash "$old/server/demo.sh" start --dir "$demo_dir" >"$work/demo.log" 2>&1 ||
    { cat "$work/demo.log" >&2; echo "FAIL: the earlier demo.sh did not make its database" >&2; exit 1; }
while IFS='=' read -r key value; do
    [[ $key =~ ^QZ_DEMO_[A-Z_]+$ ]] && printf -v "$key" '%s' "$value"
done <"$demo_dir/demo.env"

as_super() { # as_super DATABASE psql-arguments...
    local db=$1
    shift
    PGPASSWORD=$QZ_DEMO_SUPERUSER_PASSWORD PGOPTIONS="-c default_transaction_read_only=off" \
        "$pgbin/psql" -X -q -At -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$QZ_DEMO_PORT" -U "$QZ_DEMO_SUPERUSER" -d "$db" "$@"
}
bootstrap() {
    PGPASSWORD=$QZ_DEMO_SUPERUSER_PASSWORD bash "$root/server/bootstrap.sh" --host 127.0.0.1 --port "$QZ_DEMO_PORT" \
        --superuser "$QZ_DEMO_SUPERUSER" --no-prompt "$@" </dev/null
}

# Every row of every table, by the columns the table has now, as one digest
# per table: the record of what an upgrade must keep (a step that changes
# stored values on purpose says so here). The same statements run after the
# upgrade (a table or column it dropped makes them fail). The bootstrap's
# own record of the files it loaded is meant to change, and the translations
# of the schema's texts grow: of those, every earlier one must stay.
as_super quorel_v15 >"$work/rows.sql" <<'SQL'
SELECT format('SELECT %L, count(*), md5(coalesce(string_agg(r, E''\n'' ORDER BY r), '''')) FROM (SELECT ROW(%s)::text AS r FROM ONLY %I.%I) AS t;',
              n.nspname || '.' || c.relname, string_agg(quote_ident(a.attname), ', ' ORDER BY a.attnum), n.nspname, c.relname)
  FROM pg_class c
  JOIN pg_namespace n ON n.oid = c.relnamespace
  JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped
 WHERE c.relkind = 'r' AND n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname !~ '^pg_'
   AND c.oid NOT IN ('qz.schema_revision'::regclass, 'i18n.keys'::regclass, 'i18n.translations'::regclass)
 GROUP BY n.nspname, c.relname
 ORDER BY 1;
SQL
rows() { as_super quorel_v15 -F ' ' -f "$work/rows.sql"; }
revisions() { as_super quorel_v15 -c "SELECT string_agg(filename || ' ' || file_md5 || ' ' || imported, ',' ORDER BY pk) FROM qz.schema_revision"; }
rows >"$work/rows-before"
translations() { as_super quorel_v15 -c "SELECT lang || '|' || orig || '|' || trans FROM i18n.translations ORDER BY 1"; }
translations >"$work/translations-before"
[ "$(wc -l <"$work/rows.sql")" -ge 80 ] || fail "only $(wc -l <"$work/rows.sql") tables found"
for t in dem.identity dem.names dem.staff clin.encounter clin.substance_intake clin.test_result blobs.doc_obj; do
    n=$(awk -v t="$t" '$1 == t { print $2 }' "$work/rows-before")
    [ "${n:-0}" -gt 0 ] || fail "the demo practice has no rows in $t: nothing to keep there"
done
revisions_before=$(revisions)
unchanged() { # unchanged WHAT: rows, records and the database list as before
    diff "$work/rows-before" <(rows) >/dev/null || fail "$1 changed rows"
    diff "$work/translations-before" <(translations) >/dev/null || fail "$1 changed translations"
    [ "$(revisions)" = "$revisions_before" ] || fail "$1 changed qz.schema_revision"
    [ -z "$(as_super postgres -c "SELECT datname FROM pg_database WHERE datname LIKE '%upgrade%'")" ] ||
        fail "$1 left a database behind"
}

# --- upgrades that cannot be right: refused, nothing changed ----------------
# Earlier files changed without a step (the earlier state has none).
cp -r "$old/server/sql" "$work/no-step"
echo "ALTER TABLE qz.access_log ADD COLUMN sneaked_in integer;" >>"$work/no-step/80_audit.sql"
if out=$(bootstrap --upgrade --sql-dir "$work/no-step" 2>&1); then
    fail "an upgrade without a step was accepted: $out"
else
    grep -q "no upgrade step" <<<"$out" || fail "unclear refusal of an upgrade without a step: $out"
fi
unchanged "the refused upgrade without a step"

# A step that does more than the files it comes with.
cp -r "$root/server/sql" "$work/stray-step"
mkdir -p "$work/stray-step/upgrade"
echo "CREATE TABLE qz.upgrade_probe (pk integer PRIMARY KEY);" >>"$work/stray-step/10_qz.sql"
printf '%s\n' "CREATE TABLE qz.upgrade_probe (pk integer PRIMARY KEY);" \
    "ALTER TABLE qz.access_log ADD COLUMN stray integer;" >"$work/stray-step/upgrade/9999_more_than_the_files.sql"
if out=$(bootstrap --upgrade --sql-dir "$work/stray-step" 2>&1); then
    fail "a step whose result is not the files' schema was kept: $out"
else
    grep -qF "+ column qz.access_log.stray integer" <<<"$out" || fail "the refusal does not show the difference: $out"
fi
unchanged "the refused stray step"

# Without --upgrade an earlier schema is never touched.
cp -r "$work/no-step" "$work/changed"
if bootstrap --sql-dir "$work/changed" >"$work/plain.log" 2>&1; then
    fail "a plain bootstrap changed an earlier schema: $(cat "$work/plain.log")"
else
    grep -q "run with --upgrade" "$work/plain.log" || fail "the plain bootstrap does not point to --upgrade: $(cat "$work/plain.log")"
fi
unchanged "the plain bootstrap"

# --- the upgrade to this tree's files ----------------------------------------
out=$(bootstrap --upgrade 2>&1) || { echo "$out" >&2; echo "FAIL: the upgrade to this tree's schema failed" >&2; exit 1; }
echo "$out"
rows >"$work/rows-after" || fail "the rows of the earlier tables cannot all be read after the upgrade"
diff -u "$work/rows-before" "$work/rows-after" || fail "the upgrade did not keep every row (table, rows, digest above)"
translations >"$work/translations-after"
lost=$(comm -23 "$work/translations-before" "$work/translations-after")
[ -z "$lost" ] || fail "the upgrade lost or changed translations: $lost"
[ "$(as_super quorel_v15 -c "SELECT i18n._('home', 'de')")" = Wohnadresse ] ||
    fail "the upgraded database has no German translations of the schema's texts"
out=$(bootstrap 2>&1) || fail "a plain bootstrap refuses the upgraded database: $out"
grep -q "already loaded" <<<"$out" || fail "a plain bootstrap does not take the upgraded schema as its own: $out"
out=$(QZ_LOGIN_PASSWORD=$QZ_DEMO_PASSWORD "$login_check" 127.0.0.1 "$QZ_DEMO_PORT" "$QZ_DEMO_DATABASE" "$QZ_DEMO_USER" 2>&1) ||
    fail "the client's login refuses the upgraded database: $out"
echo "$out"
grep -q "^schema check passed" <<<"$out" || fail "the client's schema check did not pass: $out"

# The structure is that of a fresh load of the files, as pg_dump shows it
# (lines sorted: the order of columns and of rights may differ).
structure() { # structure DATABASE
    PGPASSWORD=$QZ_DEMO_SUPERUSER_PASSWORD "$pgbin/pg_dump" -h 127.0.0.1 -p "$QZ_DEMO_PORT" -U "$QZ_DEMO_SUPERUSER" \
        --schema-only "$1" | sed -e 's/,$//' -e '/^--/d' -e '/^$/d' -e '/^\\\(un\)\{0,1\}restrict /d' | sort
}
structure quorel_v15 >"$work/structure-upgraded"
as_super postgres -c 'ALTER DATABASE quorel_v15 RENAME TO quorel_v15_upgraded'
bootstrap >"$work/fresh.log" 2>&1 || { cat "$work/fresh.log" >&2; fail "the fresh bootstrap beside it failed"; }
structure quorel_v15 >"$work/structure-fresh"
diff -u "$work/structure-fresh" "$work/structure-upgraded" ||
    fail "the upgraded database differs from a fresh bootstrap (- fresh only, + upgraded only)"
as_super postgres -c 'DROP DATABASE quorel_v15' -c 'ALTER DATABASE quorel_v15_upgraded RENAME TO quorel_v15'

# --- a later step on top: applied, recorded, kept ----------------------------
cp -r "$root/server/sql" "$work/next"
mkdir -p "$work/next/upgrade"
step='CREATE TABLE qz.upgrade_probe (pk integer PRIMARY KEY, note text);
GRANT SELECT ON qz.upgrade_probe TO "qz-staff";'
printf '\n%s\n' "$step" >>"$work/next/10_qz.sql"
printf '%s\n' "$step" >"$work/next/upgrade/9001_upgrade_probe.sql"
out=$(bootstrap --upgrade --sql-dir "$work/next" 2>&1) || fail "a later step was refused: $out"
grep -q "upgrade step 9001_upgrade_probe.sql" <<<"$out" || fail "the later step did not run: $out"
[ "$(as_super quorel_v15 -c "SELECT to_regclass('qz.upgrade_probe') IS NOT NULL")" = t ] || fail "the later step was not kept"
[ "$(as_super quorel_v15 -c "SELECT count(*) FROM qz.schema_revision WHERE filename = 'upgrade/9001_upgrade_probe.sql'")" = 1 ] ||
    fail "the later step is not recorded"
diff "$work/rows-before" <(rows) >/dev/null || fail "the later step changed rows"
out=$(bootstrap --upgrade --sql-dir "$work/next" 2>&1) || fail "a second upgrade with the same files failed: $out"
grep -q "nothing to upgrade" <<<"$out" || fail "a second upgrade did something: $out"

[ $fails -eq 0 ] || exit 1
echo "schema upgrade from $BASE: all checks passed"
