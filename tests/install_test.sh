#!/bin/sh
# Installs the build tree into a fresh prefix and uses what was installed:
# the program in bin, its manual page in share/man/man1; then uninstalls it
# the way doc/building.md says, which must leave no file behind.
#   install_test.sh BUILD_DIR
# GZPRESS_EMULATOR, when set, is what runs a program built for another CPU.
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/gzpress"
test -f "$prefix/share/man/man1/gzpress.1.gz"

cd "$prefix"
run=${GZPRESS_EMULATOR:-}
printf 'installed\r\n\032\000' >data
cp data copy
$run "$prefix/bin/gzpress" -9 copy
test ! -e copy
$run "$prefix/bin/gzpress" -d copy.gz
cmp data copy
man --warnings -l "$prefix/share/man/man1/gzpress.1.gz" | grep -q 'gzpress - compress or decompress gzip files'
rm data copy

xargs -d '\n' rm -- <"$build/install_manifest.txt"
left=$(find "$prefix" ! -type d)
if [ -n "$left" ]; then
  echo "uninstalling left: $left" >&2
  exit 1
fi
echo "installed and ran gzpress from $prefix"
