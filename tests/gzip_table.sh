#!/bin/sh
# Tries every row of doc/gzip.md against the installed gzip and against
# gzpress: what each program does must be what its column says. Each row is
# a case below, named by the row's first cell; a row with no case here, or
# a case with no row, fails the test, so that the table can't drift.
#
#   tests/gzip_table.sh GZPRESS DOC
#
# Exits 77 (skipped) where gzip is missing, unless CI is set.
set -u
gzpress=${1:?usage: gzip_table.sh GZPRESS DOC}
doc=${2:?usage: gzip_table.sh GZPRESS DOC}
case $gzpress in /*) ;; *) gzpress=$PWD/$gzpress ;; esac
case $doc in /*) ;; *) doc=$PWD/$doc ;; esac
script=$0
case $script in /*) ;; *) script=$PWD/$script ;; esac
if ! command -v gzip >/dev/null 2>&1; then
  [ "${CI:-}" = true ] && { echo "needs gzip" >&2; exit 1; }
  echo "skipped: needs gzip, to compare with"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
# A program built for another architecture runs under its emulator.
if [ -n "${GZPRESS_EMULATOR:-}" ]; then
  mkdir "$work/bin"
  printf '#!/bin/sh\nexec %s -0 gzpress "%s" "$@"\n' "$GZPRESS_EMULATOR" \
    "$gzpress" >"$work/bin/gzpress"
  chmod +x "$work/bin/gzpress"
  gzpress=$work/bin/gzpress
fi
failures=0
row=""
bad() { echo "row $row: $*" >&2; failures=$((failures + 1)); }

# A fresh directory for one program's part of a row.
fresh() { rm -rf "$work/d" && mkdir "$work/d" && cd "$work/d" || exit 1; }
# Runs a program (gzip or gzpress) with arguments, standard input from
# /dev/null unless given; sets status and said (standard error).
run() {
  program=$1
  shift
  [ "$program" = gzpress ] && program=$gzpress
  "$program" "$@" </dev/null >"$work/out" 2>"$work/err"
  status=$?
  said=$(cat "$work/err")
}
expect_status() { [ "$status" = "$1" ] || bad "status $status, not $1 ($said)"; }
expect_said() {
  case $said in *"$1"*) ;; *) bad "said [$said], not [$1]" ;; esac
}
there() { for f; do [ -e "$f" ] || bad "$f is missing"; done; }
gone() { for f; do [ ! -e "$f" ] || bad "$f is still there"; done; }
holds() { [ "$(cat "$1")" = "$2" ] || bad "$1 holds [$(cat "$1")], not [$2]"; }
mode_of() { stat -c %a "$1"; }

try_row() {
  row=$1
  case $1 in
  '`gzpress -c a > a.gz`')
    fresh; echo text >a; gzip -c a >a.gz; status=$?
    there a; [ "$(gzip -dc a.gz)" = text ] || bad "gzip -c gave no copy"
    fresh; echo text >a; echo older >a.gz
    "$gzpress" -c a >a.gz 2>"$work/err"; status=$?; said=$(cat "$work/err")
    expect_status 1; expect_said "-c: No such file or directory"
    holds a text; [ ! -s a.gz ] || bad "a.gz was not emptied by the shell"
    ;;
  '`gzpress -k a`')
    fresh; echo text >a; run gzip -k a; expect_status 0; there a a.gz
    fresh; echo text >a; run gzpress -k a
    expect_status 1; expect_said "-k: No such file or directory"; there a
    gone a.gz
    ;;
  '`gzpress a -k`')
    fresh; echo text >a; run gzip a -k; expect_status 0; there a a.gz
    fresh; echo text >a; run gzpress a -k
    expect_status 1; expect_said "-k: No such file or directory"
    gone a; there a.gz
    ;;
  '`gzpress a` over an existing `a.gz`')
    fresh; echo text >a; echo older >a.gz; run gzip a
    expect_status 2; expect_said "already exists"; holds a.gz older
    fresh; echo text >a; echo older >a.gz; run gzpress a
    expect_status 0; gone a; [ "$(gzip -dc a.gz)" = text ] || bad "not replaced"
    ;;
  '`gzpress -d a.gz` over an existing `a`')
    fresh; echo text | gzip >a.gz; echo older >a; run gzip -d a.gz
    expect_status 2; holds a older
    fresh; echo text | gzip >a.gz; echo older >a; run gzpress -d a.gz
    expect_status 0; holds a text; gone a.gz
    ;;
  '`gzpress -d a` where `a` exists')
    fresh; echo older >a; echo text | gzip >a.gz; run gzip -d a
    expect_status 2; expect_said "unknown suffix -- ignored"; holds a older
    fresh; echo older >a; echo text | gzip >a.gz; run gzpress -d a
    expect_status 0; holds a text; gone a.gz
    ;;
  '`gzpress -d p.gz` where `p.gz` is not gzip')
    fresh; echo plain >p.gz; run gzip -d p.gz
    expect_status 1; expect_said "not in gzip format"; there p.gz
    fresh; echo plain >p.gz; run gzpress -d p.gz
    expect_status 0; holds p plain; gone p.gz
    ;;
  '`gzpress -d a.gz` with bytes after the last member')
    fresh; { echo text | gzip; echo more; } >a.gz; run gzip -d a.gz
    expect_status 2; expect_said "trailing garbage ignored"
    fresh; { echo text | gzip; echo more; } >a.gz; run gzpress -d a.gz
    expect_status 0; [ -z "$said" ] || bad "said $said"; holds a text
    gone a.gz
    ;;
  '`gzpress l` where `l` is a symbolic link')
    fresh; echo text >t; ln -s t l; run gzip l
    expect_status 1; expect_said "Too many levels of symbolic links"
    there l; gone l.gz
    fresh; echo text >t; ln -s t l; run gzpress l
    expect_status 0; gone l; holds t text; [ "$(gzip -dc l.gz)" = text ] ||
      bad "l.gz is not t compressed"
    ;;
  '`gzpress h` where `h` has another name')
    fresh; echo text >h; ln h other; run gzip h
    expect_status 2; expect_said "has 1 other link -- file ignored"; there h
    fresh; echo text >h; ln h other; run gzpress h
    expect_status 0; gone h; holds other text; there h.gz
    ;;
  '`gzpress a nofile c`')
    fresh; echo a >a; echo c >c; run gzip a nofile c
    expect_status 1; there a.gz c.gz
    fresh; echo a >a; echo c >c; run gzpress a nofile c
    expect_status 1; expect_said "nofile: No such file or directory"
    there a.gz c; gone c.gz
    ;;
  'round trip of a script')
    fresh; echo 'echo hi' >s; chmod 755 s; touch -d 2020-01-01 s
    run gzip s; run gzip -d s.gz
    [ "$(mode_of s)" = 755 ] || bad "gzip lost the mode"
    [ "$(stat -c %Y s)" = "$(date -d 2020-01-01 +%s)" ] || bad "gzip lost the time"
    fresh; echo 'echo hi' >s; chmod 755 s; touch -d 2020-01-01 s
    (umask 022 && run gzpress s && run gzpress -d s.gz)
    [ "$(mode_of s)" = 644 ] || bad "gzpress gave mode $(mode_of s)"
    [ "$(stat -c %Y s)" != "$(date -d 2020-01-01 +%s)" ] || bad "gzpress kept the time"
    ;;
  '`gzpress s` where `s` is set-user-ID')
    fresh; echo text >s; chmod 4755 s; run gzip s
    expect_status 2; expect_said "set-user-ID"; there s; gone s.gz
    fresh; echo text >s; chmod 4755 s; (umask 022 && run gzpress s)
    gone s; [ "$(mode_of s.gz)" = 644 ] || bad "gzpress gave mode $(mode_of s.gz)"
    ;;
  '`gzpress -h`')
    fresh; run gzip -h; expect_status 0; grep -q Usage "$work/out" ||
      bad "gzip -h gave no help"
    fresh; run gzpress -h; expect_status 0
    [ "$(gzip -dc <"$work/out" | wc -c)" = 0 ] || bad "not empty input compressed"
    ;;
  '`gzpress --help`')
    fresh; run gzip --help; expect_status 0
    fresh; run gzpress --help; expect_status 1
    expect_said "--help: No such file or directory"
    ;;
  '`gzpress -f a`')
    fresh; echo text >a; echo older >a.gz; run gzip -f a
    expect_status 0; [ "$(gzip -dc a.gz)" = text ] || bad "gzip -f did not replace"
    fresh; echo text >a; echo older >a.gz; run gzpress -f a
    expect_status 0; [ "$(gzip -dc a.gz)" = text ] || bad "not replaced"
    ;;
  '`gzpress -r dir`')
    fresh; mkdir dir; echo text >dir/f; run gzip -r dir
    expect_status 0; there dir/f.gz
    fresh; mkdir dir; echo text >dir/f; run gzpress -r dir
    expect_status 1; expect_said "dir is not a regular file"; there dir/f
    ;;
  '`gzpress -d c.tgz`')
    fresh; echo text | gzip >c.tgz; run gzip -d c.tgz; expect_status 0
    there c.tar
    fresh; echo text | gzip >c.tgz; run gzpress -d c.tgz
    expect_status 1; expect_said "can't gzopen c.tgz.gz"; there c.tgz
    ;;
  '`gzpress -dc a.gz`')
    fresh; echo text | gzip >a.gz; run gzip -dc a.gz; expect_status 0
    fresh; echo text | gzip >a.gz; run gzpress -dc a.gz
    expect_status 1; expect_said "-dc: No such file or directory"; there a.gz
    for option in -t -l -n -N -v -q --fast; do
      fresh; echo text >a; run gzpress "$option" a
      expect_status 1; expect_said "$option: No such file or directory"
      there a
    done
    ;;
  '`gzpress a.gz`')
    fresh; echo text | gzip >a.gz; run gzip a.gz
    expect_said "already has .gz suffix -- unchanged"; there a.gz
    fresh; echo text | gzip >a.gz; run gzpress a.gz
    expect_status 0; gone a.gz; there a.gz.gz
    ;;
  '`gzpress -`')
    fresh; echo text | gzip - >"$work/out"; [ -s "$work/out" ] ||
      bad "gzip - read no standard input"
    fresh; run gzpress -; expect_status 1
    expect_said "-: No such file or directory"
    ;;
  '`gzpress d` where `d` is a directory or a FIFO')
    fresh; mkdir d; mkfifo f; run gzip d; expect_status 2
    expect_said "is a directory -- ignored"; run gzip f; expect_status 2
    fresh; mkdir d; mkfifo f; run gzpress d; expect_status 1
    expect_said "d is not a regular file"; run gzpress f; expect_status 1
    expect_said "f is not a regular file"
    ;;
  '`gzpress -d < /dev/null`')
    fresh; run gzip -d; expect_status 1; expect_said "unexpected end of file"
    fresh; run gzpress -d; expect_status 0; [ ! -s "$work/out" ] ||
      bad "output not empty"
    ;;
  '`gzpress nofile`')
    fresh; run gzip nofile; expect_said "gzip: nofile: No such file or directory"
    fresh; run gzpress nofile
    [ "$said" = "nofile: No such file or directory" ] || bad "said $said"
    ;;
  '`gzpress a`, then the header')
    fresh; echo text >a; touch -d 2020-01-01 a; run gzip a
    flags=$(od -An -tu1 -j3 -N1 a.gz | tr -d ' ')
    [ $((flags & 8)) = 8 ] || bad "gzip stored no name"
    fresh; echo text >a; touch -d 2020-01-01 a; run gzpress a
    header=$(od -An -tu1 -j3 -N5 a.gz | tr -s ' ')
    [ "$header" = " 0 0 0 0 0" ] || bad "gzpress's header flags and time:$header"
    ;;
  '`gzpress` of a 0600 file')
    fresh; echo text >a; chmod 600 a; run gzip a
    [ "$(mode_of a.gz)" = 600 ] || bad "gzip gave $(mode_of a.gz)"
    fresh; echo text >a; chmod 600 a; run gzpress a
    [ "$(mode_of a.gz)" = 600 ] || bad "gzpress gave $(mode_of a.gz)"
    ;;
  '`parallel --compress --compress-program gzpress`')
    if ! command -v parallel >/dev/null 2>&1; then
      [ "${CI:-}" = true ] && bad "needs parallel"
      echo "row $1: not tried, needs GNU parallel"
      return
    fi
    fresh; mkdir bin; ln -s "$gzpress" bin/gzpress
    PATH=$PWD/bin:$PATH parallel --compress --compress-program gzpress \
      echo ::: a b c >"$work/out" 2>"$work/err" </dev/null
    [ ! -s "$work/out" ] || bad "parallel's output was not lost"
    [ "$(grep -c -- '-dc: No such file or directory' "$work/err")" = 3 ] ||
      bad "parallel said $(cat "$work/err")"
    PATH=$PWD/bin:$PATH parallel --compress --compress-program gzpress \
      --decompress-program 'gzpress -d' echo ::: a b c >"$work/out" \
      2>"$work/err" </dev/null
    [ "$(sort "$work/out" | tr -d '\n')" = abc ] || bad "with both named: $(cat "$work/out")"
    ;;
  *)
    bad "no case tries it"
    ;;
  esac
}

# The rows: the first cell of every table row but the headers.
rows=$(sed -n 's/^| \([^|]*[^ |]\) *|.*/\1/p' "$doc" | grep -v '^you type$' |
  grep -v '^---')
[ -n "$rows" ] || { echo "no rows in $doc" >&2; exit 1; }
count=0
while IFS= read -r r; do
  try_row "$r"
  count=$((count + 1))
done <<EOF
$rows
EOF
# Every case here is a row there.
cases=$(sed -n "s/^  \('.*'\))\$/\1/p" "$script" | sed "s/^'//; s/'\$//")
while IFS= read -r c; do
  printf '%s\n' "$rows" | grep -qxF -- "$c" || {
    echo "case $c: no such row in $doc" >&2
    failures=$((failures + 1))
  }
done <<EOF
$cases
EOF
echo "$count rows of $doc tried: $failures failures"
[ "$failures" = 0 ]
