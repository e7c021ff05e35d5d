#!/bin/sh
# Two runs of the Windows build at once, under Wine, round after round:
# compressing a1 ... aN over older a1.gz ... aN.gz against decompressing
# a1.gz ... aN.gz over a1 ... aN, started together. Every round must end as
# one run after the other, file by file: both runs with status 0 and nothing
# on standard error, each file either plain as it was or compressed from the
# other run's output, and nothing else left. This is timing, not a chosen
# step: the tests pause a run at each of its steps instead. This script
# looks for what only real timing finds, and is run by hand:
#
#   tests/windows/races.sh GZPRESS_EXE ROUNDS FILES
#
# It prints the rounds that failed, and a count at the end; status 1 if any
# did.
set -u
exe=${1:?usage: races.sh GZPRESS_EXE ROUNDS FILES}
rounds=${2:-300}
count=${3:-1}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
export WINEPREFIX="$work/prefix"
trap '"$here/wine-server" stop >/dev/null; rm -rf "$work"' EXIT
"$here/wine-server" start >/dev/null || exit 1

printf 'the plain text of %s\n' a a a a a a a a a a a a a a a a >"$work/plain"
printf 'the other text\n' >"$work/other"
gzip -n -6 <"$work/other" >"$work/other.gz"

failed=0
round=1
while [ "$round" -le "$rounds" ]; do
  dir="$work/round"
  rm -rf "$dir"
  mkdir "$dir"
  plain_args="" gz_args=""
  i=1
  while [ "$i" -le "$count" ]; do
    cp "$work/plain" "$dir/a$i"
    cp "$work/other.gz" "$dir/a$i.gz"
    plain_args="$plain_args a$i"
    gz_args="$gz_args a$i.gz"
    i=$((i + 1))
  done
  # shellcheck disable=SC2086 # the names are made here, without spaces
  (cd "$dir" && "$here/wine-run" "$exe" $plain_args \
    >"$work/out1" 2>"$work/err1"; echo $? >"$work/status1") &
  # shellcheck disable=SC2086
  (cd "$dir" && "$here/wine-run" "$exe" -d $gz_args \
    >"$work/out2" 2>"$work/err2"; echo $? >"$work/status2") &
  wait
  problem=""
  [ "$(cat "$work/status1")" = 0 ] || problem="$problem compress status $(cat "$work/status1");"
  [ "$(cat "$work/status2")" = 0 ] || problem="$problem decompress status $(cat "$work/status2");"
  [ -s "$work/err1" ] && problem="$problem compress said: $(tr -d '\r' <"$work/err1");"
  [ -s "$work/err2" ] && problem="$problem decompress said: $(tr -d '\r' <"$work/err2");"
  i=1
  while [ "$i" -le "$count" ]; do
    # Compressing first, then decompressing, leaves a plain; the other
    # way round, a compressed copy of the other text (its header names
    # Windows, so it is compared decompressed).
    if [ -e "$dir/a$i" ] && [ ! -e "$dir/a$i.gz" ] &&
      cmp -s "$dir/a$i" "$work/plain"; then
      :
    elif [ -e "$dir/a$i.gz" ] && [ ! -e "$dir/a$i" ] &&
      gzip -dc <"$dir/a$i.gz" 2>/dev/null | cmp -s - "$work/other"; then
      :
    else
      problem="$problem a$i not as one run after the other leaves it;"
    fi
    i=$((i + 1))
  done
  left=$(find "$dir" -name '.gzpress-*' | wc -l)
  [ "$left" = 0 ] || problem="$problem $left temporary files left;"
  if [ -n "$problem" ]; then
    echo "round $round:$problem"
    failed=$((failed + 1))
  fi
  round=$((round + 1))
done
echo "$rounds rounds of $count file(s) a side: $failed failed"
[ "$failed" = 0 ]
