#!/bin/sh
# The Debian package is reproducible, and the version is set in one place:
#   package_test.sh
# Run from the source tree, with cmake, g++, dpkg-dev and file installed.
#
# 1. Two builds from the same sources, in different directories, with
#    different umasks, source times and build times, give packages that are
#    the same byte for byte.
# 2. A version given in project() but not opened by an entry in
#    doc/changelog is refused at configure time; with the entry, the version
#    reaches the package, its changelog and the manual page, and the
#    package's files get the time of that entry.
# 3. The packaged (stripped) program keeps its hardening.
set -eu
top=$(pwd)
here=$(dirname "$0")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }

# A copy of the sources as git sees them (tracked and new files, no build
# trees).
copy() {
  mkdir -p "$1"
  (cd "$top" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 cp --parents -t "$1")
}
# package SOURCE BUILD: configures, builds and packages; prints the .deb.
package() {
  cmake -S "$1" -B "$2" -DBUILD_TESTING=OFF >"$2.log" 2>&1 ||
    { cat "$2.log" >&2; return 1; }
  cmake --build "$2" --parallel >>"$2.log" 2>&1 || { cat "$2.log" >&2; return 1; }
  (cd "$2" && cpack -G DEB >>"$2.log" 2>&1) || { cat "$2.log" >&2; return 1; }
  ls "$2"/gzpress_*.deb
}

copy "$work/a/src"
copy "$work/another/place/src"
# Other source times, another umask, a later build.
find "$work/another" -exec touch -h -d '2001-02-03 04:05:06' {} +
first=$(umask 022 && package "$work/a/src" "$work/a/build")
second=$(umask 077 && package "$work/another/place/src" "$work/another/place/build")
if ! cmp "$first" "$second"; then
  dpkg-deb -c "$first" >"$work/first.list"
  dpkg-deb -c "$second" >"$work/second.list"
  diff "$work/first.list" "$work/second.list" >&2 || true
  fail "two builds of the same sources give different packages"
fi
echo "package test: two builds give the same $(basename "$first")"

# A version in project() alone is refused.
copy "$work/bump/src"
sed -i 's/^project(gzpress VERSION [0-9.]*/project(gzpress VERSION 9.8.7/' \
  "$work/bump/src/CMakeLists.txt"
grep -q 'project(gzpress VERSION 9.8.7 ' "$work/bump/src/CMakeLists.txt" ||
  fail "could not set the version in the copy"
if cmake -S "$work/bump/src" -B "$work/bump/refused" -DBUILD_TESTING=OFF \
     >"$work/refused.log" 2>&1; then
  fail "a version without its changelog entry was accepted"
fi
grep -q 'add an entry for 9.8.7' "$work/refused.log" ||
  fail "the refusal does not say what to do: $(cat "$work/refused.log")"

# With its entry, the version and the entry's date go everywhere.
changelog=$work/bump/src/doc/changelog
{
  printf 'gzpress (9.8.7) unstable; urgency=medium\n\n  * A test release.\n\n'
  printf ' -- gzpress developers <gzpress@users.noreply.invalid>  Fri, 07 Mar 2031 23:30:00 -0130\n\n'
  cat "$changelog"
} >"$changelog.new"
mv "$changelog.new" "$changelog"
deb=$(package "$work/bump/src" "$work/bump/build")
case $deb in */gzpress_9.8.7_*.deb) ;; *) fail "package named $deb" ;; esac
[ "$(dpkg-deb -f "$deb" Version)" = 9.8.7 ] || fail "package version"
mkdir "$work/unpacked"
dpkg-deb -x "$deb" "$work/unpacked"
"$work/unpacked/usr/bin/gzpress" -d <"$work/unpacked/usr/share/doc/gzpress/changelog.gz" |
  head -n 1 | grep -q '^gzpress (9\.8\.7) ' || fail "packaged changelog"
"$work/unpacked/usr/bin/gzpress" -d <"$work/unpacked/usr/share/man/man1/gzpress.1.gz" |
  grep -qx '\.TH GZPRESS 1 2031-03-07 "gzpress 9\.8\.7" "User Commands"' ||
  fail "manual page header"
# 23:30 at -01:30 is 01:00 UTC the next day.
dpkg-deb --fsys-tarfile "$deb" | TZ=UTC tar -tvf - ./usr/bin/gzpress |
  grep -q ' 2031-03-08 01:00' || fail "the files do not have the entry's time"
echo "package test: version 9.8.7 reached the package, its changelog and its manual page"

sh "$here/hardening_test.sh" "$work/unpacked/usr/bin/gzpress"
