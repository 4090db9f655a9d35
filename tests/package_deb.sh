#!/usr/bin/env bash
# Builds the Debian package of a build folder into a temporary folder and
# checks what it carries: every program built with its manual page, the
# copyright and changelog a Debian package must have, and Depends on the
# runtime packages of the libraries the programs link (libsimavr's for
# avrload-simchip, nettle's for avrload-gang).
# Usage: tests/package_deb.sh SOURCE_DIR BUILD_DIR     (exit 77: skipped)
set -euo pipefail
source_dir=$1
build_dir=$(cd "$2" && pwd)
for tool in cpack dpkg-deb dpkg-shlibdeps; do
    command -v $tool >/dev/null || { echo "skipped: $tool is missing (apt-get install dpkg-dev)"; exit 77; }
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$build_dir" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/*.deb)
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
depends=$(dpkg-deb -f "$deb" Depends)
status=0
fail() { echo "FAILED: $*" >&2; status=1; }
has() { grep -qx "./$1" <<<"$contents" || fail "$deb lacks $1"; }

programs=(avrload avrload-sim avrload-gang)
[ -x "$build_dir/bin/avrload-simchip" ] && programs+=(avrload-simchip)
for p in "${programs[@]}"; do
    has "usr/bin/$p"
    has "usr/share/man/man1/$p.1.gz"
done
has usr/share/doc/avrload/copyright
has usr/share/doc/avrload/changelog.gz
has usr/share/doc/avrload/README.md
grep -q 'libnettle8' <<<"$depends" || fail "Depends has no libnettle8: $depends"
if [ -x "$build_dir/bin/avrload-simchip" ]; then
    grep -q 'libsimavr2' <<<"$depends" || fail "Depends has no libsimavr2: $depends"
else
    echo "avrload-simchip was not built (libsimavr-dev, libelf-dev): not looked for"
fi

# The changelog names the package's version; the copyright is in Debian's format.
dpkg-deb -x "$deb" "$out/root"
version=$(dpkg-deb -f "$deb" Version)
head -1 <(zcat "$out/root/usr/share/doc/avrload/changelog.gz") | grep -q "^avrload ($version) " ||
    fail "changelog.gz does not begin with version $version"
head -1 "$out/root/usr/share/doc/avrload/copyright" |
    grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' ||
    fail "copyright is not in Debian's format"
[ $status = 0 ] && echo "$deb: ${programs[*]}; Depends: $depends"
exit $status
