#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running Quorel
# need. Idempotent and quiet; needs root (or sudo) only when something is
# missing.
#
#   bash scripts/install-deps.sh                  build, tests, CI
#   bash scripts/install-deps.sh --office-windows the demo and a practice's
#                                                 workstation
#
# Letters are written in the office suite. The tests and CI drive it
# headless, so the window-less office (libreoffice-writer-nogui) serves
# them. A workstation where people write letters needs the office that shows
# its windows: LibreOffice Writer with its GTK plugin, which replaces the
# window-less one (both bring the same UNO runtime the client's bridge
# loads). Without it a letter is filled and filed at once, unedited.
set -euo pipefail

office_windows=false
for arg in "$@"; do
  case "$arg" in
    --office-windows) office_windows=true ;;
    *) echo "install-deps.sh: unknown option [$arg]" >&2; exit 2 ;;
  esac
done

packages=(
  g++ lld cmake ninja-build ccache pkg-config gettext
  libwxgtk3.2-dev libgtk-3-dev libpq-dev postgresql-15
  libfmt-dev libhowardhinnant-date-dev libpcre2-dev libpugixml-dev libssl-dev
  libcurl4-openssl-dev libarchive-dev libxmlrpc-c++8-dev libmagic-dev libsane-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth x11-xserver-utils x11-utils imagemagick xdotool openbox locales tzdata
  file xdg-utils mailcap texlive-latex-base gnuplot-nox poppler-utils
  sane-utils xsane libreoffice-dev unzip
)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

if $office_windows; then
  # German menus and dialogs for the practices' office.
  packages+=(libreoffice-writer libreoffice-gtk3 libreoffice-l10n-de)
elif ! installed libreoffice-writer; then
  # The windowed office, once installed, serves the tests as well: it is
  # never swapped back.
  packages+=(libreoffice-writer-nogui)
fi

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The practices are German: the tests run the client under de_DE.UTF-8 too,
# which a fresh Debian machine does not have.
if ! locale -a 2>/dev/null | grep -qixE 'de_DE\.utf-?8'; then
  echo "generating the locale de_DE.UTF-8"
  $sudo localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
