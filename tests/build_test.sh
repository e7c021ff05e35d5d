#!/bin/sh
# How the build takes what it is given:
#   build_test.sh
# Run from the source tree, with cmake, g++ and GoogleTest installed (its
# absence is made with CMAKE_DISABLE_FIND_PACKAGE_GTest).
#
# 1. The README's plain build, where GoogleTest is missing, builds the
#    program without the tests and says so; asking for the tests there
#    fails, naming GoogleTest.
# 2. A packager's flags (Debian's, from dpkg-buildflags, in the environment,
#    CPPFLAGS too) are taken as they are: no build type's -O after theirs,
#    and none of the build's own defaults where they chose otherwise.
set -eu
top=$(pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "build test: $*" >&2; exit 1; }
no_gtest=-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON

# 1. Without GoogleTest.
cmake -S "$top" -B "$work/plain" $no_gtest >"$work/plain.log" 2>&1 ||
  { cat "$work/plain.log" >&2; fail "the plain configure failed"; }
grep -q 'GoogleTest was not found, so the tests are not built' "$work/plain.log" ||
  fail "no note that the tests are left out"
grep -qx 'BUILD_TESTING:BOOL=OFF' "$work/plain/CMakeCache.txt" ||
  fail "the tests were not turned off"
cmake --build "$work/plain" --parallel >"$work/plain-build.log" 2>&1 ||
  { cat "$work/plain-build.log" >&2; fail "the plain build failed"; }
printf 'plain build\n' >"$work/data"
"$work/plain/gzpress" <"$work/data" | "$work/plain/gzpress" -d | cmp - "$work/data"
if cmake -S "$top" -B "$work/asked" -DBUILD_TESTING=ON $no_gtest \
     >"$work/asked.log" 2>&1; then
  fail "-DBUILD_TESTING=ON without GoogleTest was accepted"
fi
grep -q GTest "$work/asked.log" || fail "the failure does not name GoogleTest"
echo "build test: without GoogleTest, the program alone, and a loud failure when the tests are asked for"

# 2. A packager's flags. The commands that build the program's files.
commands() {
  grep '"command"' "$1/compile_commands.json" | grep -E 'src/(main|batch)\.cc'
}
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CPPFLAGS=$(dpkg-buildflags --get CPPFLAGS) \
CFLAGS=$(dpkg-buildflags --get CFLAGS) \
CXXFLAGS=$(dpkg-buildflags --get CXXFLAGS) \
LDFLAGS=$(dpkg-buildflags --get LDFLAGS) \
  cmake -S "$top" -B "$work/debian" -DBUILD_TESTING=OFF >"$work/debian.log" 2>&1 ||
  { cat "$work/debian.log" >&2; fail "configure with Debian's flags failed"; }
grep -qx 'CMAKE_BUILD_TYPE:STRING=None' "$work/debian/CMakeCache.txt" ||
  fail "flags with an -O did not make the build type None"
commands "$work/debian" | grep -q -- '-O2' || fail "Debian's -O2 is not used"
if commands "$work/debian" | grep -q -- '-O3'; then fail "an -O3 came in"; fi
# CPPFLAGS, which CMake itself does not read, reach every compile.
for flag in $(dpkg-buildflags --get CPPFLAGS); do
  [ "$(commands "$work/debian" | grep -c -- "$flag ")" -eq 2 ] ||
    fail "CPPFLAGS' $flag is not in every compile"
done
# LDFLAGS' -z relro and -z now stand alone, with no default of the same
# kind beside them.
link=$(cat "$work/debian/CMakeFiles/gzpress.dir/link.txt")
for kind in relro now; do
  [ "$(echo "$link" | grep -o -- "-z,$kind" | wc -l)" -eq 1 ] ||
    fail "-z $kind is not in the link once: $link"
done
cmake --build "$work/debian" --parallel >/dev/null 2>&1 || fail "the Debian-flags build failed"
sh "$here/hardening_test.sh" "$work/debian/gzpress"

CPPFLAGS='-D_FORTIFY_SOURCE=1' CXXFLAGS='-O1 -fno-stack-protector' \
  cmake -S "$top" -B "$work/own" -DBUILD_TESTING=OFF >/dev/null 2>&1 ||
  fail "configure with a packager's own choices failed"
own=$(commands "$work/own")
for flag in -fstack-protector-strong -D_FORTIFY_SOURCE=2 -O2 -O3; do
  if echo "$own" | grep -q -- "$flag "; then
    fail "$flag was added over the packager's choice"
  fi
done
echo "$own" | grep -q -- '-D_FORTIFY_SOURCE=1 -O1 -fno-stack-protector' ||
  fail "the packager's flags are not used"
echo "build test: a packager's flags are taken as given"
