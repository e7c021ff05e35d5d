#!/bin/sh
# gzpress.exe writing a report to a console: the name in it must show as
# typed. Wine gives a program a console when it runs on a terminal, so it is
# run here on a pseudo-terminal (script, from util-linux), whose text is
# UTF-8.
#   console.sh GZPRESS_EXE
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exe=$1
command -v script >/dev/null 2>&1 || { echo "skipped: needs script (util-linux)"; exit 77; }
name='missing-Жук-日本'
shown=$(cd "$(mktemp -d)" && LC_ALL=C.UTF-8 script -qec "\"$here/wine-run\" \"$exe\" $name" /dev/null </dev/null || true)
case $shown in
*"$name: No such file or directory"*) echo "the console shows: $name" ;;
*) echo "the console shows: $shown" >&2; exit 1 ;;
esac
