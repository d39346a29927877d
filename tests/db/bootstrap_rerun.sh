#!/usr/bin/env bash
# The bootstrap run again on the test server: with the schema it loaded it
# changes nothing and succeeds; with a changed schema file, or asked to take
# over a superuser, it refuses and leaves the database as it was.
#   bootstrap_rerun.sh RUN_DIR   the test run's server (the run: our parent)
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
run_dir=${1:?usage: bootstrap_rerun.sh RUN_DIR}
env_file=$(bash "$root/server/testdb.sh" env-file --run-dir "$run_dir" --run-pid "$PPID")
[ -f "$env_file" ] || { echo "FAIL: no test database parameters in $env_file" >&2; exit 1; }
while IFS='=' read -r key value; do
    [[ $key =~ ^QZ_TEST_DB_[A-Z_]+$ ]] && export "$key=$value"
done <"$env_file"

fails=0
fail() { echo "FAIL: $*" >&2; fails=$((fails + 1)); }
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT

bootstrap() {
    PGPASSWORD=$QZ_TEST_DB_SUPERUSER_PASSWORD bash "$root/server/bootstrap.sh" \
        --host 127.0.0.1 --port "$QZ_TEST_DB_PORT" --superuser "$QZ_TEST_DB_SUPERUSER" --no-prompt "$@" </dev/null
}
revisions() {
    PGPASSWORD=$QZ_TEST_DB_PASSWORD "${QZ_PGBIN:-/usr/lib/postgresql/15/bin}/psql" -X -At -h 127.0.0.1 \
        -p "$QZ_TEST_DB_PORT" -U "$QZ_TEST_DB_USER" -d "$QZ_TEST_DB_NAME" \
        -c "SELECT string_agg(pk || ' ' || filename || ' ' || file_md5 || ' ' || imported, ',' ORDER BY pk) FROM qz.schema_revision"
}
before=$(revisions)

# Same schema, same accounts, passwords kept: nothing to do.
out=$(bootstrap --user "$QZ_TEST_DB_USER" 2>&1) || fail "re-run refused: $out"
grep -q "already loaded" <<<"$out" || fail "re-run did not recognise its schema: $out"
[ "$(revisions)" = "$before" ] || fail "re-run changed qz.schema_revision"
PGPASSWORD=$QZ_TEST_DB_PASSWORD "${QZ_PGBIN:-/usr/lib/postgresql/15/bin}/psql" -X -At -h 127.0.0.1 \
    -p "$QZ_TEST_DB_PORT" -U "$QZ_TEST_DB_USER" -d "$QZ_TEST_DB_NAME" -c 'SELECT 1' >/dev/null ||
    fail "the practice account's password did not survive the re-run"

# A schema file changed since: refused, nothing changed.
cp -r "$root/server/sql" "$work/sql"
echo "CREATE TABLE qz.sneaked_in (x integer);" >>"$work/sql/10_qz.sql"
if out=$(bootstrap --sql-dir "$work/sql" 2>&1); then
    fail "a changed schema file was accepted: $out"
fi
grep -q "holds another schema" <<<"$out" || fail "unclear refusal: $out"
[ "$(revisions)" = "$before" ] || fail "refused run changed qz.schema_revision"

# A badly named schema file is an error, not silently skipped.
rm -rf "$work/sql" && cp -r "$root/server/sql" "$work/sql"
cp "$work/sql/30_cfg.sql" "$work/sql/3_cfg_extra.sql"
bootstrap --sql-dir "$work/sql" >/dev/null 2>&1 && fail "a misnamed schema file was ignored"

# The owner and the practice accounts never take over a superuser.
bootstrap --user "$QZ_TEST_DB_SUPERUSER" >/dev/null 2>&1 && fail "a superuser was accepted as practice account"

# Names that stand for something else are no accounts: the owner of the
# site defaults among the stored settings, the groups, the reports' rights.
for name in xxxDEFAULTxxx qz-doctors qz-report; do
    QZ_PASSWORD_X=secret bootstrap --user "$name:QZ_PASSWORD_X" >/dev/null 2>&1 && fail "\"$name\" was accepted as practice account"
    bootstrap --doctor "$name" >/dev/null 2>&1 && fail "\"$name\" was accepted as a doctor's account"
done
refused_made=$(PGPASSWORD=$QZ_TEST_DB_SUPERUSER_PASSWORD "${QZ_PGBIN:-/usr/lib/postgresql/15/bin}/psql" -X -At \
    -h 127.0.0.1 -p "$QZ_TEST_DB_PORT" -U "$QZ_TEST_DB_SUPERUSER" -d postgres -c "
    SELECT (SELECT count(*) FROM pg_roles WHERE rolname = 'xxxDEFAULTxxx'
                OR (rolname IN ('qz-doctors', 'qz-report') AND rolcanlogin))
           + pg_has_role('qz-report', 'qz-doctors', 'MEMBER')::integer")
[ "$refused_made" = 0 ] ||
    fail "a refused name became an account"

# A new account without a password and without a terminal: refused.
bootstrap --user qz-no-password >/dev/null 2>&1 && fail "an account was created without a password"

# A doctor's account may store report queries; an unknown one is refused.
psql_as_superuser() {
    PGOPTIONS="-c default_transaction_read_only=off" PGPASSWORD=$QZ_TEST_DB_SUPERUSER_PASSWORD "${QZ_PGBIN:-/usr/lib/postgresql/15/bin}/psql" -X -At -h 127.0.0.1 \
        -p "$QZ_TEST_DB_PORT" -U "$QZ_TEST_DB_SUPERUSER" -d postgres "$@"
}
out=$(bootstrap --user "$QZ_TEST_DB_USER" --doctor "$QZ_TEST_DB_USER" 2>&1) || fail "--doctor refused: $out"
[ "$(psql_as_superuser -v r="$QZ_TEST_DB_USER" <<<"SELECT pg_has_role(:'r', 'qz-doctors', 'MEMBER')")" = t ] ||
    fail "--doctor did not make the account a member of qz-doctors"
psql_as_superuser -v r="$QZ_TEST_DB_USER" <<<'REVOKE "qz-doctors" FROM :"r"' >/dev/null
bootstrap --doctor qz-nobody-here >/dev/null 2>&1 && fail "--doctor accepted an account that does not exist"

# The first user of a practice: an account made a staff member, once.
as_probe() {
    PGPASSWORD=probe-pw-1 "${QZ_PGBIN:-/usr/lib/postgresql/15/bin}/psql" -X -At -h 127.0.0.1 -p "$QZ_TEST_DB_PORT" \
        -U qz-staff-probe -d "$QZ_TEST_DB_NAME" -c "$1"
}
forget_probe() {
    psql_as_superuser -d "$QZ_TEST_DB_NAME" <<'SQL' >/dev/null
WITH gone AS (DELETE FROM dem.staff WHERE db_user = 'qz-staff-probe' RETURNING fk_identity)
DELETE FROM dem.identity WHERE pk IN (SELECT fk_identity FROM gone);
SQL
    psql_as_superuser <<<'SET client_min_messages = warning; DROP ROLE IF EXISTS "qz-staff-probe"' >/dev/null
}
forget_probe  # what a run that failed half-way left
out=$(QZ_PROBE_PW=probe-pw-1 bootstrap --user qz-staff-probe:QZ_PROBE_PW --doctor qz-staff-probe \
    --staff "qz-staff-probe:Anna Maria:Berger" 2>&1) || fail "--staff refused: $out"
grep -q "staff member AnBe" <<<"$out" || fail "--staff did not tell the new member: $out"
[ "$(as_probe "SELECT s.short_alias || ' ' || n.firstnames || ' ' || n.lastnames || ' ' || r.name FROM dem.staff s JOIN dem.names n ON n.id_identity = s.fk_identity JOIN dem.staff_role r ON r.pk = s.fk_role WHERE s.db_user = current_user")" = "AnBe Anna Maria Berger doctor" ] ||
    fail "the account's own staff entry is not what --staff gave"
out=$(bootstrap --staff "qz-staff-probe:Other:Name" 2>&1) || fail "--staff for a member refused: $out"
grep -q "a staff member already" <<<"$out" || fail "--staff made a second member: $out"
[ "$(as_probe "SELECT count(*) FROM dem.staff WHERE db_user = current_user")" = 1 ] || fail "two staff entries for one account"
bootstrap --staff "qz-no-such-account:A:B" >/dev/null 2>&1 && fail "--staff took an account that does not exist"
bootstrap --staff "qz-staff-probe:Anna" >/dev/null 2>&1 && fail "--staff took a spec without last names"
forget_probe

# The schema's own texts come in German; a re-run brings back a translation
# that is missing and keeps one the practice changed.
psql_as_superuser -d "$QZ_TEST_DB_NAME" <<'SQL' >/dev/null
DELETE FROM i18n.translations WHERE lang = 'de' AND orig = 'homephone';
UPDATE i18n.translations SET trans = 'Zuhause' WHERE lang = 'de' AND orig = 'home';
SQL
bootstrap >/dev/null 2>&1 || fail "re-run after changed translations refused"
german=$(psql_as_superuser -d "$QZ_TEST_DB_NAME" -c "SELECT i18n._('homephone', 'de') || '|' || i18n._('home', 'de') || '|' || i18n._('Germany', 'de') || '|' || i18n._('in surgery', 'de')")
[ "$german" = "Telefon privat|Zuhause|Deutschland|Sprechstunde" ] || fail "German schema texts after a re-run: $german"
psql_as_superuser -d "$QZ_TEST_DB_NAME" <<<"UPDATE i18n.translations SET trans = 'Wohnadresse' WHERE lang = 'de' AND orig = 'home'" >/dev/null
# A translation file that is not named by its language is an error.
rm -rf "$work/sql" && cp -r "$root/server/sql" "$work/sql"
cp "$work/sql/l10n/de.sql" "$work/sql/l10n/german.sql"
bootstrap --sql-dir "$work/sql" >/dev/null 2>&1 && fail "a misnamed translation file was accepted"

[ $fails -eq 0 ] || exit 1
echo "bootstrap re-run: all checks passed"
