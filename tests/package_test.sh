#!/bin/sh
# The Debian package is reproducible, and the version is set in one place:
#   package_test.sh
# Run from the source tree, with cmake, g++, dpkg-dev, file and gdb
# installed.
#
# 1. Two builds from the same sources, in different directories, with
#    different umasks, source times and build times, give packages that are
#    the same byte for byte.
# 2. A version given in project() but not opened by an entry in
#    doc/changelog is refused at configure time; with the entry, the version
#    reaches the package, its changelog and the manual page, and the
#    package's files get the time of that entry.
# 3. The packaged (stripped) program keeps its hardening; it says it can
#    serve another architecture (Multi-Arch: foreign), and carries the
#    README.
# 4. Its debug-symbols package, as reproducible, gives gdb the program's
#    functions and source lines by the program's build ID.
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

# The debug-symbols package made beside a package.
debug_package() {
  echo "$(dirname "$1")/$(basename "$1" | sed 's/^gzpress_/gzpress-dbgsym_/')"
}

copy "$work/a/src"
copy "$work/another/place/src"
# Other source times, another umask, a later build.
find "$work/another" -exec touch -h -d '2001-02-03 04:05:06' {} +
first=$(umask 022 && package "$work/a/src" "$work/a/build")
second=$(umask 077 && package "$work/another/place/src" "$work/another/place/build")
for deb in "$first" "$(debug_package "$first")"; do
  other=$(dirname "$second")/$(basename "$deb")
  if ! cmp "$deb" "$other"; then
    dpkg-deb -c "$deb" >"$work/first.list"
    dpkg-deb -c "$other" >"$work/second.list"
    diff "$work/first.list" "$work/second.list" >&2 || true
    fail "two builds of the same sources give different $(basename "$deb")"
  fi
  echo "package test: two builds give the same $(basename "$deb")"
done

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

[ "$(dpkg-deb -f "$deb" Multi-Arch)" = foreign ] || fail "no Multi-Arch: foreign"
"$work/unpacked/usr/bin/gzpress" -d <"$work/unpacked/usr/share/doc/gzpress/README.md.gz" |
  cmp - "$top/README.md" || fail "packaged README"
sh "$here/hardening_test.sh" "$work/unpacked/usr/bin/gzpress"

# gdb reads the stripped program's functions and lines through the debug
# package, and only through it.
line() {
  gdb -batch -nx -iex "set debug-file-directory $1" \
    -ex 'info line compress_descriptor' "$work/unpacked/usr/bin/gzpress" 2>&1
}
line "$work/unpacked/usr/lib/debug" | grep -q 'of "\./src/stream\.cc" starts at' &&
  fail "the packaged program has its debug information in it"
debug=$(debug_package "$deb")
[ "$(dpkg-deb -f "$debug" Depends)" = "gzpress (= 9.8.7)" ] ||
  fail "the debug package does not depend on its program's version"
dpkg-deb -x "$debug" "$work/unpacked"
line "$work/unpacked/usr/lib/debug" | grep -q 'of "\./src/stream\.cc" starts at' ||
  fail "gdb finds no lines through the debug package: $(line "$work/unpacked/usr/lib/debug")"
echo "package test: the debug package gives gdb the packaged program's lines"
