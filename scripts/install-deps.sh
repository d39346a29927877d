#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running Quorel
# need. Idempotent and quiet; needs root (or sudo) only when something is
# missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config gettext
  libwxgtk3.2-dev libgtk-3-dev libpq-dev postgresql-15
  libfmt-dev libhowardhinnant-date-dev libpcre2-dev libpugixml-dev libssl-dev
  libcurl4-openssl-dev libarchive-dev libxmlrpc-c++8-dev libmagic-dev libsane-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth x11-xserver-utils imagemagick xdotool openbox locales tzdata
  file xdg-utils mailcap texlive-latex-base gnuplot-nox poppler-utils
  sane-utils xsane libreoffice-writer-nogui libreoffice-dev unzip
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
