#!/usr/bin/env bash
# Creates the Quorel database on a running PostgreSQL server, or checks that
# an existing one holds exactly this schema. Re-running it changes nothing
# but the passwords it is given; a database holding another schema is left
# alone with an error, unless --upgrade is given: then the upgrade steps of
# sql/upgrade/ that the database lacks bring it to these files, in one
# transaction that is kept only when the result has the structure of a
# fresh load of the files.
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=lib/pgcluster.sh
. "$here/lib/pgcluster.sh"

readonly DB=quorel_v15 VERSION=v15 DBO=qz-dbo STAFF=qz-staff DOCTORS=qz-doctors REPORT=qz-report
# The owner of the site defaults among the stored settings, never an account.
readonly SITE_DEFAULT=xxxDEFAULTxxx

usage() {
    cat <<EOF
usage: $(basename "$0") [options]

Creates the owner role "$DBO", the group role "$STAFF", the database
"$DB" (UTF8, from template0) owned by "$DBO", loads the schema files of
server/sql in order, and creates or updates the given practice accounts as
members of "$STAFF".

  --host HOST          server host or socket directory (default: libpq's)
  --port PORT          server port (default: libpq's)
  --superuser NAME     a superuser account to work as (default: postgres);
                       its password comes from PGPASSWORD or PGPASSFILE, as
                       for every libpq program
  --user NAME[:VAR]    a practice login account to create or update; its
                       password is taken from the environment variable VAR
                       (default QZ_PASSWORD_<NAME>, upper case, other
                       characters as "_"), else asked for on the terminal;
                       an existing account keeps its password when none is
                       given. Repeatable.
  --doctor NAME        a practice account (given with --user, or existing)
                       that also becomes a member of "$DOCTORS": it may
                       store report queries that other users run.
                       Repeatable.
  --staff NAME:FIRSTNAMES:LASTNAMES
                       makes the practice account NAME (given with --user,
                       or existing) a staff member, as the client's "Add
                       user" does: a person of that name and its staff
                       entry (alias from the names' first letters; the role
                       doctor with --doctor NAME). The client admits only
                       staff members: a new practice needs one, who adds
                       the others in the client. An account that is one
                       already is left as it is. Repeatable.
  --locale LOCALE      collation and character classes of a new database
                       (default: the server's)
  --sql-dir DIR        the schema files (default: $here/sql)
  --upgrade            bring a database made from an earlier state of the
                       schema files to these: run the steps of
                       DIR/upgrade/NNNN_name.sql it does not hold yet, in
                       order, as "$DBO", in one transaction; kept only when
                       the database then has the structure of a fresh load
                       of the files (compared with one made alongside and
                       dropped again), else nothing changes. No rows are
                       removed. Back the database up first (pg_dump).
  --no-prompt          never ask on the terminal: a missing password is an
                       error

Environment: QZ_DBO_PASSWORD, the password of "$DBO"; asked for on the
terminal when unset and the role is new (an existing role keeps its own).
Passwords never appear on a command line or in the server log.
EOF
}

host="" port="" superuser=postgres locale="" sql_dir="$here/sql" prompt=1 upgrade=0
user_specs=() doctors=() staff_specs=()
while [ $# -gt 0 ]; do
    case $1 in
    --host) host=${2:?--host needs a value}; shift 2 ;;
    --port) port=${2:?--port needs a value}; shift 2 ;;
    --superuser) superuser=${2:?--superuser needs a value}; shift 2 ;;
    --user) user_specs+=("${2:?--user needs a value}"); shift 2 ;;
    --doctor) doctors+=("${2:?--doctor needs a value}"); shift 2 ;;
    --staff) staff_specs+=("${2:?--staff needs a value}"); shift 2 ;;
    --locale) locale=${2:?--locale needs a value}; shift 2 ;;
    --sql-dir) sql_dir=${2:?--sql-dir needs a value}; shift 2 ;;
    --no-prompt) prompt=0; shift ;;
    --upgrade) upgrade=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) qz_die "unknown argument: $1 (see --help)" ;;
    esac
done

psql_bin="$QZ_PGBIN/psql"
[ -x "$psql_bin" ] || psql_bin=$(command -v psql) || qz_die "psql (PostgreSQL 15 or later) not found"
"$psql_bin" --version | grep -Eq ' (1[5-9]|[2-9][0-9])(\.|$| )' ||
    qz_die "$psql_bin is older than PostgreSQL 15"

sql_dir=$(cd "$sql_dir" && pwd) || qz_die "no schema directory $sql_dir"
case $sql_dir in *\'* | *\\* | *$'\n'*) qz_die "unusable schema directory path: $sql_dir" ;; esac

# --- the schema files -------------------------------------------------------
# 00_*.sql: cluster-wide (roles), applied every time; [1-9][0-9]_*.sql: the
# database's schema, loaded once, in name order, in one transaction.
cluster_files=() schema_files=()
for f in "$sql_dir"/*.sql; do
    [ -e "$f" ] || continue
    name=$(basename "$f")
    if [[ $name =~ ^00_[a-z0-9_]+\.sql$ ]]; then
        cluster_files+=("$f")
    elif [[ $name =~ ^[1-9][0-9]_[a-z0-9_]+\.sql$ ]]; then
        schema_files+=("$f")
    else
        qz_die "schema file $name is not named NN_area.sql (two digits, lower-case name)"
    fi
done
[ ${#schema_files[@]} -gt 0 ] || qz_die "no schema files in $sql_dir"
# upgrade/NNNN_*.sql: the steps from earlier states of the files, in order.
# A database loaded from the files holds them all already.
step_files=()
for f in "$sql_dir"/upgrade/*.sql; do
    [ -e "$f" ] || continue
    name=$(basename "$f")
    [[ $name =~ ^[0-9]{4}_[a-z0-9_]+\.sql$ ]] ||
        qz_die "upgrade step $name is not named NNNN_what.sql (four digits, lower-case name)"
    step_files+=("$f")
done

# --- the server -------------------------------------------------------------
conn=(-U "$superuser")
[ -z "$host" ] || conn+=(-h "$host")
[ -z "$port" ] || conn+=(-p "$port")
[ "$prompt" -eq 1 ] || conn+=(-w)
# Our sessions write (the server may default to read-only transactions), say
# only what went wrong, and keep statements (they carry passwords) out of
# the server log.
export PGOPTIONS="-c default_transaction_read_only=off -c client_min_messages=warning -c log_statement=none -c log_min_error_statement=panic -c log_min_duration_statement=-1"
export PGAPPNAME=quorel-bootstrap PGCONNECT_TIMEOUT=${PGCONNECT_TIMEOUT:-10}

sql() { # sql DATABASE psql-arguments...
    local db=$1
    shift
    "$psql_bin" "${conn[@]}" -d "$db" -X -q -v ON_ERROR_STOP=1 "$@"
}

state=$(sql postgres -At -c "SELECT rolsuper::text || ' ' || current_setting('server_version_num') FROM pg_roles WHERE rolname = current_user") ||
    qz_die "cannot connect to the server as \"$superuser\""
read -r is_super server_version <<<"$state"
[ "$is_super" = true ] || qz_die "\"$superuser\" is not a superuser"
[ "$server_version" -ge 150000 ] || qz_die "the server is older than PostgreSQL 15 ($server_version)"

# --- passwords --------------------------------------------------------------
ask_password() { # ask_password WHAT -> prints the password
    local what=$1 pw pw2
    [ "$prompt" -eq 1 ] || return 1
    { exec 9<>/dev/tty; } 2>/dev/null || return 1
    read -rs -p "password for $what: " pw <&9 && echo >&9
    read -rs -p "password for $what (again): " pw2 <&9 && echo >&9
    exec 9>&-
    [ "$pw" = "$pw2" ] || qz_die "the two passwords for $what differ"
    printf '%s' "$pw"
}

role_state() { # role_state ROLE -> missing | superuser | nopassword | ok
    sql postgres -At -v role="$1" <<'SQL'
SELECT CASE WHEN r.rolname IS NULL THEN 'missing'
            WHEN r.rolsuper THEN 'superuser'
            WHEN r.rolpassword IS NULL THEN 'nopassword'
            ELSE 'ok' END
  FROM (SELECT 1) AS one LEFT JOIN pg_authid r ON r.rolname = :'role';
SQL
}

# password_for ROLE VAR -> the password to set, empty to keep the current one
password_for() {
    local role=$1 var=$2 state pw
    state=$(role_state "$role")
    [ "$state" != superuser ] || qz_die "role \"$role\" exists and is a superuser; refusing to use it as a Quorel account"
    pw=${!var:-}
    if [ -z "$pw" ] && [ "$state" != ok ]; then
        pw=$(ask_password "\"$role\"") || qz_die "no password for the new role \"$role\": set $var"
        [ -n "$pw" ] || qz_die "empty password for \"$role\""
    fi
    printf '%s' "$pw"
}

# ensure_login_role ROLE PASSWORD: creates the role or updates it; an empty
# password keeps the current one. The password reaches psql through its
# environment and enters the statement as a quoted literal.
ensure_login_role() {
    local role=$1 pw=$2 have_pw=0
    [ -z "$pw" ] || have_pw=1
    QZ_BOOTSTRAP_PW=$pw sql postgres -v role="$role" -v have_pw=$have_pw <<'SQL'
\getenv pw QZ_BOOTSTRAP_PW
SELECT NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = :'role') AS missing \gset
\if :missing
CREATE ROLE :"role" LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS PASSWORD :'pw';
\else
ALTER ROLE :"role" LOGIN;
\if :have_pw
ALTER ROLE :"role" PASSWORD :'pw';
\endif
\endif
SQL
}

users=() user_passwords=()
for spec in "${user_specs[@]}"; do
    name=${spec%%:*}
    if [ "$name" = "$spec" ]; then
        var=QZ_PASSWORD_$(printf '%s' "$name" | tr 'a-z' 'A-Z' | tr -c 'A-Z0-9' '_')
    else
        var=${spec#*:}
    fi
    [ -n "$name" ] && [ ${#name} -le 63 ] || qz_die "invalid account name: '$name'"
    [[ $var =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]] || qz_die "invalid variable name for the password of $name: '$var'"
    case $name in
    "$DBO" | "$STAFF" | "$DOCTORS" | "$REPORT" | "$SITE_DEFAULT" | public | pg_*)
        qz_die "\"$name\" cannot be a practice account" ;;
    esac
    pw=$(password_for "$name" "$var")
    users+=("$name")
    user_passwords+=("$pw")
done
dbo_password=$(password_for "$DBO" QZ_DBO_PASSWORD)

# --- roles ------------------------------------------------------------------
ensure_login_role "$DBO" "$dbo_password"
for f in "${cluster_files[@]}"; do
    sql postgres --single-transaction -f "$f"
done

# --- the database -----------------------------------------------------------
db_state=$(sql postgres -At -v db="$DB" <<'SQL'
SELECT coalesce((SELECT pg_get_userbyid(datdba) || ' ' || pg_encoding_to_char(encoding)
                   FROM pg_database WHERE datname = :'db'), 'missing');
SQL
)
if [ "$db_state" = missing ]; then
    sql postgres -v db="$DB" -v dbo="$DBO" -v locale="$locale" -v with_locale=$([ -n "$locale" ] && echo 1 || echo 0) <<'SQL'
\if :with_locale
CREATE DATABASE :"db" OWNER :"dbo" ENCODING 'UTF8' TEMPLATE template0 LOCALE :'locale';
\else
CREATE DATABASE :"db" OWNER :"dbo" ENCODING 'UTF8' TEMPLATE template0;
\endif
SQL
    echo "created database $DB"
elif [ "$db_state" != "$DBO UTF8" ]; then
    qz_die "database $DB exists but its owner and encoding are \"$db_state\", not \"$DBO UTF8\""
fi
# Only the practice connects. Sessions read only unless they ask to write,
# and server messages stay untranslated, which the client relies on.
sql postgres -v db="$DB" -v staff="$STAFF" <<'SQL'
REVOKE ALL ON DATABASE :"db" FROM PUBLIC;
GRANT CONNECT, TEMPORARY ON DATABASE :"db" TO :"staff";
ALTER DATABASE :"db" SET default_transaction_read_only = on;
ALTER DATABASE :"db" SET lc_messages = 'C';
SQL

# --- the schema -------------------------------------------------------------
# qz.schema_revision records each schema file with its MD5, and each upgrade
# step as "upgrade/<name>"; a database holds these files when the records of
# its schema files equal them.
expected="" steps_expected=""
for f in "${schema_files[@]}"; do
    expected+="$(basename "$f") $(md5sum <"$f" | cut -d' ' -f1)"$'\n'
done
for f in "${step_files[@]}"; do
    steps_expected+="upgrade/$(basename "$f") $(md5sum <"$f" | cut -d' ' -f1)"$'\n'
done

# The psql script that records the steps (as held) and, for each schema
# file, its MD5 of now; "load" loads the schema files first (a fresh
# database), "record" only brings the records of an upgraded one up to date,
# "steps" records only the steps.
record_script() { # record_script load|record|steps
    local script="" name md5
    [ "$1" = steps ] || while read -r name md5; do
        [ -n "$name" ] || continue
        if [ "$1" = load ]; then
            script+="SET search_path = pg_catalog, pg_temp;"$'\n'
            script+="\\i '$sql_dir/$name'"$'\n'
            script+="INSERT INTO qz.schema_revision (version, filename, file_md5) VALUES (:'version', '$name', '$md5');"$'\n'
        else
            script+="INSERT INTO qz.schema_revision (version, filename, file_md5) VALUES (:'version', '$name', '$md5')"
            script+=" ON CONFLICT (version, filename) DO UPDATE SET file_md5 = EXCLUDED.file_md5, imported = clock_timestamp()"
            script+=" WHERE qz.schema_revision.file_md5 <> EXCLUDED.file_md5;"$'\n'
        fi
    done <<<"$expected"
    if [ "$1" = record ]; then
        # Files no longer there (merged into others, renamed) are no longer held.
        local names="" sep=""
        while read -r name md5; do
            [ -n "$name" ] || continue
            names+="$sep'$name'"
            sep=", "
        done <<<"$expected"
        script+="DELETE FROM qz.schema_revision WHERE version = :'version' AND filename NOT LIKE 'upgrade/%' AND filename NOT IN ($names);"$'\n'
    fi
    while read -r name md5; do
        [ -n "$name" ] || continue
        script+="INSERT INTO qz.schema_revision (version, filename, file_md5) VALUES (:'version', '$name', '$md5') ON CONFLICT (version, filename) DO NOTHING;"$'\n'
    done <<<"$steps_expected"
    printf '%s' "$script"
}
superuser_script() {
    local f
    for f in "$sql_dir"/superuser/*.sql; do
        [ -e "$f" ] || continue
        printf '%s\n' "SET search_path = pg_catalog, pg_temp;" "\\i '$f'"
    done
}
load_schema() { # load_schema DB: the schema files into a database without schema
    { printf '%s\n' "SET ROLE :\"dbo\";"; record_script load; } |
        sql "$1" --single-transaction -v dbo="$DBO" -v version="$VERSION" -f -
}
apply_superuser_files() { # apply_superuser_files DB
    local f
    for f in "$sql_dir"/superuser/*.sql; do
        [ -e "$f" ] || continue
        sql "$1" --single-transaction -c "SET search_path = pg_catalog, pg_temp" -f "$f"
    done
}

# The upgrade: a fresh load of the files beside the database, its structure
# the measure; then the missing steps, the superuser functions and the
# records in one transaction on the database, committed only when its
# structure is the same.
readonly REFERENCE=${DB}_upgrade_reference REFERENCE_NOTE="Quorel upgrade reference, dropped after the upgrade"
reference_dir=""
drop_reference() {
    local note
    note=$(sql postgres -At -v db="$REFERENCE" <<<"SELECT coalesce(shobj_description(oid, 'pg_database'), '(none)') FROM pg_database WHERE datname = :'db'") ||
        return 0
    [ -n "$note" ] || return 0
    [ "$note" = "$REFERENCE_NOTE" ] || qz_die "a database $REFERENCE exists that this script did not make; refusing to touch it"
    sql postgres -v db="$REFERENCE" <<<'DROP DATABASE :"db" WITH (FORCE)'
}
upgrade_schema() { # upgrade_schema RECORDED_STEPS
    local recorded_steps=$1 pending=() f name
    for f in "${step_files[@]}"; do
        name=upgrade/$(basename "$f")
        grep -qxF "$name" <<<"$recorded_steps" || pending+=("$f")
    done
    [ ${#pending[@]} -gt 0 ] ||
        qz_die "database $DB holds another schema, and no upgrade step in $sql_dir/upgrade leads from it to these files (all are held already); nothing was changed"

    # Both paths go into psql's commands as quoted texts.
    case $here in *\'* | *\\* | *$'\n'*) qz_die "unusable script directory path: $here" ;; esac
    reference_dir=$(mktemp -d)
    case $reference_dir in *\'* | *\\* | *$'\n'*) rm -rf -- "$reference_dir"; qz_die "unusable temporary directory: $reference_dir" ;; esac
    trap 'drop_reference; rm -rf -- "$reference_dir"' EXIT
    drop_reference
    sql postgres -v db="$REFERENCE" -v dbo="$DBO" -v note="$REFERENCE_NOTE" <<'SQL'
CREATE DATABASE :"db" OWNER :"dbo" ENCODING 'UTF8' TEMPLATE template0;
COMMENT ON DATABASE :"db" IS :'note';
SQL
    load_schema "$REFERENCE" >/dev/null || qz_die "the schema files do not load into an empty database; nothing was changed"
    apply_superuser_files "$REFERENCE"
    sql "$REFERENCE" -At -c "SET search_path = pg_catalog, pg_temp" -f "$here/lib/structure.sql" \
        -c "COPY (SELECT line FROM pg_temp.qz_structure ORDER BY line) TO STDOUT" >"$reference_dir/structure"

    local script="SET ROLE :\"dbo\";"$'\n'
    for f in "${pending[@]}"; do
        echo "upgrade step $(basename "$f")"
        script+="SET search_path = pg_catalog, pg_temp;"$'\n'"\\i '$f'"$'\n'
    done
    script+="RESET ROLE;"$'\n'"$(superuser_script)"$'\n'"$(record_script record)"$'\n'
    script+=$(cat <<SQL

SET search_path = pg_catalog, pg_temp;
\\i '$here/lib/structure.sql'
CREATE TEMP TABLE qz_reference (line text);
\\copy qz_reference FROM '$reference_dir/structure'
SELECT count(*) = 0 AS same FROM (
    (SELECT line FROM qz_reference EXCEPT ALL SELECT line FROM qz_structure)
    UNION ALL
    (SELECT line FROM qz_structure EXCEPT ALL SELECT line FROM qz_reference)) AS d \\gset
\\if :same
\\else
\\echo 'The upgraded database differs from a fresh load of the schema files (- lacking, + extra):'
SELECT '- ' || line FROM (SELECT line FROM qz_reference EXCEPT ALL SELECT line FROM qz_structure) AS l
UNION ALL
SELECT '+ ' || line FROM (SELECT line FROM qz_structure EXCEPT ALL SELECT line FROM qz_reference) AS e
ORDER BY 1;
DO \$\$ BEGIN RAISE EXCEPTION 'upgrade refused: the result is not the schema of the files'; END \$\$;
\\endif
SQL
)
    printf '%s\n' "$script" | sql "$DB" -At --single-transaction -v dbo="$DBO" -v version="$VERSION" -f - ||
        qz_die "upgrading $DB failed; nothing of it was kept"
    echo "upgraded $DB to the schema of $sql_dir (${#pending[@]} step(s))"
}

loaded=$(sql "$DB" -At -c "SELECT to_regclass('qz.schema_revision') IS NOT NULL")
if [ "$loaded" = t ]; then
    recorded=$(sql "$DB" -At -F ' ' -v version="$VERSION" <<'SQL'
SELECT filename, file_md5 FROM qz.schema_revision
 WHERE version = :'version' AND filename NOT LIKE 'upgrade/%' ORDER BY filename;
SQL
)
    if [ "$recorded"$'\n' = "$expected" ]; then
        echo "schema $VERSION already loaded in $DB"
        [ "$upgrade" -eq 0 ] || echo "nothing to upgrade"
        # Steps that came with files the database already holds are in it.
        if [ -n "$steps_expected" ]; then
            record_script steps | sql "$DB" --single-transaction -v version="$VERSION" -f -
        fi
    elif [ "$upgrade" -eq 1 ]; then
        recorded_steps=$(sql "$DB" -At -v version="$VERSION" <<'SQL'
SELECT filename FROM qz.schema_revision WHERE version = :'version' AND filename LIKE 'upgrade/%';
SQL
)
        upgrade_schema "$recorded_steps"
    else
        echo "schema files recorded in $DB | in $sql_dir:" >&2
        diff <(printf '%s\n' "$recorded") <(printf '%s' "$expected") >&2 || true
        qz_die "database $DB holds another schema; refusing to change it (back it up, then run with --upgrade)"
    fi
else
    [ "$upgrade" -eq 0 ] || echo "no schema in $DB yet: loading it"
    load_schema "$DB" >/dev/null || qz_die "loading the schema into $DB failed; nothing of it was kept"
    echo "loaded schema $VERSION into $DB (${#schema_files[@]} files)"
fi

# --- functions that run as the superuser -----------------------------------
# sql/superuser/*.sql: a few narrow SECURITY DEFINER functions (making
# practice accounts, running typed reports with the rights of "qz-report"),
# replaced on every run; owned by the superuser, or by a role only the
# superuser can hand them to.
apply_superuser_files "$DB"

# --- translations -----------------------------------------------------------
# sql/l10n/<lang>.sql: translations of the schema's own texts, loaded on
# every run, so that an upgraded database gets those of a fresh one; a
# translation already there (a practice may have changed it) is kept.
for f in "$sql_dir"/l10n/*.sql; do
    [ -e "$f" ] || continue
    lang=$(basename "$f" .sql)
    [[ $lang =~ ^[a-z]{2,3}(_[A-Z]{2})?$ ]] || qz_die "translation file $(basename "$f") is not named <language>.sql (as de.sql or de_AT.sql)"
    sql "$DB" --single-transaction -v dbo="$DBO" -v lang="$lang" \
        -c "SET ROLE \"$DBO\"" -c "SET search_path = pg_catalog, pg_temp" -f "$f"
done

# --- practice accounts ------------------------------------------------------
for i in "${!users[@]}"; do
    ensure_login_role "${users[$i]}" "${user_passwords[$i]}"
    sql postgres -v role="${users[$i]}" -v staff="$STAFF" <<'SQL'
GRANT :"staff" TO :"role";
SQL
    echo "account ${users[$i]} is a member of $STAFF"
done
for name in "${doctors[@]}"; do
    case $name in
    "$DBO" | "$STAFF" | "$DOCTORS" | "$REPORT" | pg_*) qz_die "\"$name\" cannot be a practice account" ;;
    esac
    state=$(role_state "$name")
    [ "$state" != missing ] || qz_die "no account \"$name\" to make a member of $DOCTORS (give it with --user)"
    [ "$state" != superuser ] || qz_die "role \"$name\" is a superuser; refusing to use it as a Quorel account"
    member=$(sql postgres -At -v role="$name" -v staff="$STAFF" <<<"SELECT pg_has_role(:'role', :'staff', 'MEMBER')")
    [ "$member" = t ] || qz_die "\"$name\" is not a practice account (member of $STAFF)"
    sql postgres -v role="$name" -v doctors="$DOCTORS" <<'SQL'
GRANT :"doctors" TO :"role";
SQL
    echo "account $name is a member of $DOCTORS"
done
for spec in "${staff_specs[@]}"; do
    IFS=: read -r name firstnames lastnames extra <<<"$spec"
    [ -n "$name" ] && [ -n "${firstnames// /}" ] && [ -n "${lastnames// /}" ] && [ -z "${extra:-}" ] ||
        qz_die "--staff needs NAME:FIRSTNAMES:LASTNAMES, not '$spec'"
    member=$(sql postgres -At -v role="$name" -v staff="$STAFF" <<<"SELECT pg_has_role(:'role', :'staff', 'MEMBER') FROM pg_roles WHERE rolname = :'role'")
    [ "$member" = t ] || qz_die "no practice account \"$name\" to make a staff member (give it with --user)"
    role=""
    for d in "${doctors[@]}"; do [ "$d" != "$name" ] || role=doctor; done
    made=$(sql "$DB" -At --single-transaction -v dbo="$DBO" -v account="$name" -v firstnames="$firstnames" \
        -v lastnames="$lastnames" -v role="$role" <<'SQL'
SET ROLE :"dbo";
SET search_path = pg_catalog, pg_temp;
SELECT NOT EXISTS (SELECT 1 FROM dem.staff WHERE db_user = :'account') AS missing \gset
\if :missing
WITH person AS (
    INSERT INTO dem.identity DEFAULT VALUES RETURNING pk
), name AS (
    INSERT INTO dem.names (id_identity, firstnames, lastnames)
    SELECT pk, btrim(:'firstnames'), btrim(:'lastnames') FROM person
)
INSERT INTO dem.staff (fk_identity, fk_role, db_user, short_alias)
SELECT person.pk, (SELECT r.pk FROM dem.staff_role r WHERE r.name = nullif(:'role', '')), :'account',
       initcap(left(btrim(:'firstnames'), 2)) || initcap(left(btrim(:'lastnames'), 2))
  FROM person
RETURNING short_alias;
\endif
SQL
)
    if [ -n "$made" ]; then
        echo "account $name is the staff member $made"
    else
        echo "account $name is a staff member already"
    fi
done
