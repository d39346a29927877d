#!/usr/bin/env bash
# The manual page lists exactly the options the program's --help lists, each
# with or without a value as there.
#   manual_page_options.sh PROGRAM MANUAL_PAGE
set -euo pipefail
export LC_ALL=C
program=$(realpath "${1:?usage: manual_page_options.sh PROGRAM MANUAL_PAGE}")
page=${2:?usage: manual_page_options.sh PROGRAM MANUAL_PAGE}
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT

# The program refuses the superuser: run it as an unprivileged account.
run=()
if [ "$(id -u)" -eq 0 ]; then
    chmod 755 "$work"
    mkdir "$work/home" && chown nobody: "$work/home"
    run=(runuser -u nobody --)
else
    mkdir "$work/home"
fi

# One option per line: "--name" for a flag, "--name=" for one with a value.
options_of() { # reads option words, one or more per line
    tr ',' '\n' | sed 's/^[[:space:]]*//; s/[[:space:]].*$//' | grep -- '^-' |
        sed 's/=.*$/=/' | sort -u
}

help=$(cd / && "${run[@]}" env -i HOME="$work/home" PATH=/usr/bin:/bin LANG=C "$program" --help)
# The help's option column: lines that begin with blanks and a dash, up to
# the two blanks before the description.
printf '%s\n' "$help" | sed -n 's/^  \(-[^ ].*\)$/\1/p' | sed 's/  .*$//' | options_of >"$work/help"

# The page's: the tag line after each .TP of the OPTIONS section, its font
# macros and escapes removed.
awk '
    /^\.SH/ { in_options = ($0 ~ /^\.SH OPTIONS/); next }
    in_options && tag { print; tag = 0; next }
    in_options && /^\.TP/ { tag = 1 }
' "$page" | sed 's/^\.[A-Z]* //; s/\\f[BIRP]//g; s/\\-/-/g; s/"//g; s/= /=/' | options_of >"$work/page"

[ -s "$work/help" ] || { echo "FAIL: no options found in --help:"; printf '%s\n' "$help"; exit 1; }
[ "$(wc -l <"$work/help")" -ge 15 ] || { echo "FAIL: fewer options in --help than expected:"; cat "$work/help"; exit 1; }
if ! diff -u --label "--help" --label "$page" "$work/help" "$work/page"; then
    echo "FAIL: the manual page's options differ from --help's (- only in --help, + only on the page)"
    exit 1
fi
echo "manual page and --help list the same $(wc -l <"$work/help") options"
