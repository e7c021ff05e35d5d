#!/bin/sh
# Two runs of the Windows build at once, under Wine, round after round:
# compressing a1 ... aN over older a1.gz ... aN.gz against decompressing
# a1.gz ... aN.gz over a1 ... aN, started together. Every round must end as
# one run after the other, file by file: both runs with status 0 and nothing
# on standard error, each file either plain as it was or compressed from the
# other run's output, and nothing else left. With "same", both runs
# decompress a1.gz ... aN.gz: one does every file, and the other, after it,
# finds a1.gz gone and fails, with its one line. This is timing, not a chosen
# step: the tests pause a run at each of its steps instead. This script
# looks for what only real timing finds, and is run by hand:
#
#   tests/windows/races.sh GZPRESS_EXE ROUNDS FILES [same]
#
# It prints the rounds that failed, and a count at the end; status 1 if any
# did.
set -u
exe=${1:?usage: races.sh GZPRESS_EXE ROUNDS FILES}
rounds=${2:-300}
count=${3:-1}
same=${4:-}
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
    [ -n "$same" ] || cp "$work/plain" "$dir/a$i"
    cp "$work/other.gz" "$dir/a$i.gz"
    plain_args="$plain_args a$i"
    gz_args="$gz_args a$i.gz"
    i=$((i + 1))
  done
  [ -n "$same" ] && plain_args="-d $gz_args"
  # shellcheck disable=SC2086 # the names are made here, without spaces
  (cd "$dir" && "$here/wine-run" "$exe" $plain_args \
    >"$work/out1" 2>"$work/err1"; echo $? >"$work/status1") &
  # shellcheck disable=SC2086
  (cd "$dir" && "$here/wine-run" "$exe" -d $gz_args \
    >"$work/out2" 2>"$work/err2"; echo $? >"$work/status2") &
  wait
  problem=""
  if [ -n "$same" ]; then
    # One status 0, the other 1 with one line about a1.gz.
    statuses="$(cat "$work/status1")$(cat "$work/status2")"
    said=$(cat "$work/err1" "$work/err2" | tr -d '\r')
    case $statuses in
    01 | 10) ;;
    *) problem="$problem statuses $statuses;" ;;
    esac
    case $said in
    *"can't gzopen a1.gz") ;;
    *) problem="$problem said: $said;" ;;
    esac
    [ "$(echo "$said" | wc -l)" = 1 ] || problem="$problem said: $said;"
  else
    for k in 1 2; do
      [ "$(cat "$work/status$k")" = 0 ] ||
        problem="$problem run $k status $(cat "$work/status$k");"
      [ -s "$work/err$k" ] &&
        problem="$problem run $k said: $(tr -d '\r' <"$work/err$k");"
    done
  fi
  i=1
  while [ "$i" -le "$count" ]; do
    # Both decompressing: a1 decompressed, once. Compressing first, then
    # decompressing, leaves a plain; the other way round, a compressed
    # copy of the other text (its header names Windows, so it is compared
    # decompressed).
    if [ -n "$same" ]; then
      [ -e "$dir/a$i" ] && [ ! -e "$dir/a$i.gz" ] &&
        cmp -s "$dir/a$i" "$work/other" ||
        problem="$problem a$i not decompressed once;"
    elif [ -e "$dir/a$i" ] && [ ! -e "$dir/a$i.gz" ] &&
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
echo "$rounds rounds of $count file(s) a side${same:+, both decompressing}: $failed failed"
[ "$failed" = 0 ]
