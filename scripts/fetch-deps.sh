#!/usr/bin/env bash
# Fetches the two pinned third-party inputs of the build:
#   - the stb headers (stb_image 2.30, stb_image_write 1.16, stb_truetype 1.26)
#     into third_party/stb/
#   - the Caladea Regular 1.002 font that is compiled into the library, into data/,
#     with the package's copyright file (the font's copyright and licence,
#     Apache-2.0, which must travel with it), and the full Apache-2.0 text that
#     file refers to, from this machine's base-files (/usr/share/common-licenses);
#     both are installed into share/doc/vellum/
# Both come from Debian packages, downloaded with apt's ordinary client from the
# mirror this machine already uses, verified by the Debian archive keyring, and
# then checked by SHA-256. A private sources list and state folder are passed
# with -o options, so the machine's own apt configuration is left untouched.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dest="$root/third_party"
font_dest="$root/data"
mkdir -p "$dest/stb" "$font_dest"

STB_VERSION='0.0~git20241109.5c20573+ds-1'
FONT_VERSION='20130214-2.1'
declare -A SHA=(
  [stb/stb_image.h]=594c2fe35d49488b4382dbfaec8f98366defca819d916ac95becf3e75f4200b3
  [stb/stb_image_write.h]=cbd5f0ad7a9cf4468affb36354a1d2338034f2c12473cf1a8e32053cb6914a05
  [stb/stb_truetype.h]=ecd30b05e0dd4fea3a13c26810dd9e1992dc379049482c393d5a19e6b5090aab
  [Caladea-Regular.ttf]=d2f6cad33f191e65b68bd74e6d4f7708080a41b32db635866109df3090265d91
  [Caladea-Regular.copyright]=042f354e749899461e5e48166ff8a8cbbf050da6552b8ee31c27d0a97fc16924
  [Apache-2.0]=cfc7749b96f63bd31c3c42b5c471bf756814053e847c10f3eb003417bc523d30
)
FONT_SIZE=58964

path_of() { case "$1" in stb/*) echo "$dest/$1" ;; *) echo "$font_dest/$1" ;; esac; }

verify() { # verify FILE -> 0 when present with the pinned hash
  local f; f=$(path_of "$1")
  [ -f "$f" ] && [ "$(sha256sum "$f" | cut -d' ' -f1)" = "${SHA[$1]}" ]
}

font_ok() {
  verify Caladea-Regular.ttf && verify Caladea-Regular.copyright &&
    [ "$(stat -c %s "$font_dest/Caladea-Regular.ttf")" = "$FONT_SIZE" ]
}
stb_ok() {
  local h
  for h in stb_image.h stb_image_write.h stb_truetype.h; do
    [ -z "${SHA[stb/$h]:-}" ] || verify "stb/$h" || return 1
  done
}

# A system copy of the exact stb headers is used in place by the build.
system_stb=1
for h in stb_image.h stb_image_write.h stb_truetype.h; do
  [ -f "/usr/include/stb/$h" ] &&
    [ "$(sha256sum "/usr/include/stb/$h" | cut -d' ' -f1)" = "${SHA[stb/$h]}" ] || system_stb=0
done
if [ "$system_stb" = 1 ]; then
  for h in stb_image.h stb_image_write.h stb_truetype.h; do unset "SHA[stb/$h]"; done
  echo "fetch-deps: using the pinned stb headers in /usr/include/stb"
fi

# The licence text the font's copyright file points to (Debian's base-files,
# on every Debian system).
if ! verify Apache-2.0; then
  cp /usr/share/common-licenses/Apache-2.0 "$font_dest/Apache-2.0" 2>/dev/null || true
  verify Apache-2.0 || {
    echo "fetch-deps: /usr/share/common-licenses/Apache-2.0 (base-files) missing or not the known text" >&2
    exit 1
  }
fi

# Only the packages whose files are missing or differ are downloaded.
wanted=()
font_ok || wanted+=("fonts-crosextra-caladea=$FONT_VERSION")
stb_ok || wanted+=("libstb-dev=$STB_VERSION")
if [ ${#wanted[@]} -eq 0 ]; then
  echo "fetch-deps: stb headers, font and font licence already in place"
  exit 0
fi

# The mirror the machine is configured with (deb822 or one-line format).
mirror=$(grep -hE '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null |
         awk '{print $2}' | grep -v -- '-security' | grep -i debian | head -n1 || true)
if [ -z "$mirror" ]; then
  mirror=$(grep -hE '^deb ' /etc/apt/sources.list 2>/dev/null |
           awk '{print $2}' | grep -v -- '-security' | grep -i debian | head -n1 || true)
fi
[ -n "$mirror" ] || { echo "fetch-deps: no Debian mirror found in the apt sources" >&2; exit 1; }
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -f "$keyring" ] || { echo "fetch-deps: $keyring missing (install debian-archive-keyring)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/state/lists/partial" "$work/cache/archives/partial" "$work/debs"
cat > "$work/sources.list" <<SRC
deb [signed-by=$keyring] $mirror bullseye main
deb [signed-by=$keyring] $mirror trixie main
SRC
apt_opts=(
  -o "Dir::Etc::SourceList=$work/sources.list"
  -o "Dir::Etc::SourceParts=/dev/null"
  -o "Dir::State=$work/state"
  -o "Dir::State::status=/var/lib/dpkg/status"
  -o "Dir::Cache=$work/cache"
  -o "APT::Get::List-Cleanup=0"
  -o "Debug::NoLocking=1"
  -o "APT::Sandbox::User=root"
)
echo "fetch-deps: reading package lists (bullseye, trixie)"
apt-get "${apt_opts[@]}" -qq update
(cd "$work/debs" && apt-get "${apt_opts[@]}" -qq download "${wanted[@]}")

for deb in "$work"/debs/*.deb; do dpkg-deb -x "$deb" "$work/x"; done
if [ -d "$work/x/usr/include/stb" ]; then
  for h in stb_image.h stb_image_write.h stb_truetype.h; do
    cp "$work/x/usr/include/stb/$h" "$dest/stb/$h"
  done
fi
if [ -d "$work/x/usr/share/doc/fonts-crosextra-caladea" ]; then
  cp "$(find "$work/x" -name Caladea-Regular.ttf | head -n1)" "$font_dest/Caladea-Regular.ttf"
  cp "$work/x/usr/share/doc/fonts-crosextra-caladea/copyright" \
     "$font_dest/Caladea-Regular.copyright"
fi

for k in "${!SHA[@]}"; do
  verify "$k" || { echo "fetch-deps: SHA-256 mismatch for $k" >&2; exit 1; }
done
[ "$(stat -c %s "$font_dest/Caladea-Regular.ttf")" = "$FONT_SIZE" ] ||
  { echo "fetch-deps: Caladea-Regular.ttf is not $FONT_SIZE bytes" >&2; exit 1; }
echo "fetch-deps: stb headers, Caladea Regular 1.002 and its licence verified (third_party/stb, data/)"
