#!/bin/sh
# The user's guide's recipes (doc/guide.md) for using gzpress from other
# programs, run for real:
#   recipes.sh GZPRESS RECIPE [GUIDE]
# RECIPE is one of the names below ("guide" checks that GUIDE's recipes are
# the ones run here). The gzpress that the other program runs
# is a wrapper on PATH that logs how it was called, so that each recipe is
# shown to have gone through gzpress; GZPRESS_EMULATOR, when set, is what
# runs a program built for another CPU. Exit 77 (skipped) when the other
# program is not installed, except in CI (CI=true), which installs them all.
set -eu
gzpress=$1
recipe=$2
script=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

mkdir bin
cat >bin/gzpress <<EOF
#!/bin/sh
echo "gzpress \$*" >>"$work/calls"
exec ${GZPRESS_EMULATOR:-} ${GZPRESS_EMULATOR:+-0 gzpress} "$gzpress" "\$@"
EOF
chmod +x bin/gzpress
# The system's own directories of administrators' programs too, which a
# plain user's PATH may leave out (logrotate is in /usr/sbin).
PATH=$work/bin:$PATH:/usr/local/sbin:/usr/sbin:/sbin
export PATH

fail() { echo "recipe $recipe: $*" >&2; exit 1; }
needs() {
  for tool; do
    command -v "$tool" >/dev/null 2>&1 && continue
    [ "${CI:-}" = true ] && fail "needs $tool"
    echo "recipe $recipe: skipped, needs $tool"
    exit 77
  done
}
# gzpress was run, at least once, with exactly these arguments.
called() { grep -qx "gzpress $*" calls || fail "gzpress $* was not run"; }

# The guide's recipes are run as the guide writes them (the recipe
# "guide" checks that each of its lines is here), on a tree called src.
mkdir src
printf 'first file\n' >src/a.txt
seq 1 5000 >src/numbers
printf '\000\r\n\032binary\n' >src/b.bin

case $recipe in
tar)  # GNU tar, both ways
  needs tar gzip
  tar -I gzpress -cf src.tar.gz src
  gzip -t src.tar.gz
  mkdir out
  cp src.tar.gz out/
  (cd out && tar -I gzpress -xf src.tar.gz)
  diff -r src out/src
  called ""
  called -d
  ;;
bsdtar)  # it runs the program as given both ways: -d must be named
  needs bsdtar gzip
  bsdtar --use-compress-program gzpress -cf src.tar.gz src
  gzip -t src.tar.gz
  mkdir out
  cp src.tar.gz out/
  (cd out && bsdtar --use-compress-program 'gzpress -d' -xf src.tar.gz)
  diff -r src out/src
  called -d
  ;;
git-archive)
  needs git gzip tar
  git init -q repo
  cp -r src/. repo/
  git -C repo add .
  git -C repo -c user.name=t -c user.email=t@t commit -qm files
  (cd repo && git config tar.tar.gz.command "gzpress -9" &&
    git archive --format=tar.gz -o release.tar.gz HEAD)
  gzip -dc repo/release.tar.gz | tar tf - | grep -qx numbers
  called -9
  ;;
git-filters)  # .gz files stored plain, with a diff of their text
  needs git gzip
  git init -q repo
  cd repo
  git config filter.gz.clean "gzpress -d"
  git config filter.gz.smudge gzpress
  git config diff.gz.textconv "sh -c 'gzpress -d < \"\$0\"'"
  echo '*.gz filter=gz diff=gz' >> .gitattributes
  seq 1 100 | gzip >numbers.gz
  git add .
  git -c user.name=t -c user.email=t@t commit -qm numbers
  # The repository holds the plain text; the work tree keeps the gzip file.
  [ "$(git cat-file -p HEAD:numbers.gz | tail -n 1)" = 100 ] ||
    fail "the repository does not hold the plain text"
  seq 1 101 | gzip >numbers.gz
  git diff | grep -qx '+101' || fail "git diff shows no text"
  [ -f numbers.gz ] || fail "textconv deleted the work-tree file"
  cd ..
  git clone -q -c filter.gz.smudge=gzpress -c "filter.gz.clean=gzpress -d" \
    repo copy
  [ "$(gzip -dc copy/numbers.gz | tail -n 1)" = 100 ] ||
    fail "the checked-out file is not gzip"
  called -d
  called ""
  ;;
sort)
  needs sort
  seq 1 200000 | sort -R >big.txt
  sort --compress-program=gzpress -S 100K -T . big.txt > sorted.txt
  sort big.txt | cmp - sorted.txt
  called ""
  called -d
  ;;
logrotate)
  needs logrotate gzip
  seq 1 3000 >app.log
  cat >rotate.conf <<EOF
$work/app.log {
  rotate 2
  compress
  compresscmd $work/bin/gzpress
  compressext .gz
}
EOF
  logrotate -f -s state rotate.conf
  [ "$(gzip -dc app.log.1.gz | tail -n 1)" = 3000 ] ||
    fail "the rotated log is not whole"
  grep -q '^gzpress' calls || fail "gzpress was not run"
  ;;
parallel)  # GNU parallel, both programs named
  needs parallel
  parallel --compress --compress-program gzpress --decompress-program 'gzpress -d' echo ::: one two three >out
  printf 'one\ntwo\nthree\n' | cmp - out
  called -d
  ;;
less)
  needs less gzip
  seq 1 50 | gzip >numbers.gz
  # Standard output is no terminal, so less only shows what it read.
  export LESSOPEN='|gzpress -d < %s'
  less numbers.gz >shown
  seq 1 50 | cmp - shown
  called -d
  ;;
editor)  # Vim's gzip plugin pointed at gzpress, as the guide configures it
  needs vim gzip
  # The guide's configuration, word for word.
  cat >vimrc <<'EOF'
augroup gzip
  autocmd!
  autocmd BufReadPre,FileReadPre     *.gz setlocal bin
  autocmd BufReadPost,FileReadPost   *.gz call gzip#read("gzpress -d")
  autocmd BufWritePost,FileWritePost *.gz call gzip#write("gzpress")
  autocmd FileAppendPre  *.gz let s:pm = &pm | set pm= | call gzip#appre("gzpress -d")
  autocmd FileAppendPost *.gz call gzip#write("gzpress") | let &pm = s:pm
augroup END
EOF
  edit() {  # vim with the configuration, no terminal, these commands
    args=
    for command; do args="$args -c '$command'"; done
    eval "timeout 60 vim --not-a-term -X -n -N -i NONE -u vimrc $args" \
      </dev/null >/dev/null 2>&1 || fail "vim $* failed"
  }
  printf 'first line\n' | gzip -9 >notes.gz
  chmod 600 notes.gz
  # Read, changed, written back: still gzip, at the level it had (-9, from
  # the header), still private; with 'patchmode' set.
  edit 'set patchmode=.orig' 'edit notes.gz' \
    'if getline(1) !=# "first line" | cquit | endif' \
    'call append("$", "added line")' 'wq'
  [ "$(gzip -dc notes.gz)" = "$(printf 'first line\nadded line')" ] ||
    fail "notes.gz does not hold the edited text"
  [ "$(stat -c %a notes.gz)" = 600 ] || fail "notes.gz is no longer private"
  grep -q '^gzpress -d ' calls || fail "gzpress -d was not run"
  called -9 -- notes
  # Appended to, with 'patchmode' set.
  edit 'set patchmode=.orig' 'call setline(1, "appended")' \
    'write >> notes.gz' 'quit!'
  [ "$(gzip -dc notes.gz | tail -n 1)" = appended ] || fail "the append is lost"
  [ "$(gzip -dc notes.gz | wc -l)" = 3 ] || fail "the appended file is not whole"
  ;;
keep)  # what gzip's -c and -k do, with redirections that keep privacy
  needs gzip
  umask 022
  cp src/numbers notes.txt
  chmod 600 notes.txt
  (umask 077 && set -C && gzpress < notes.txt > notes.txt.gz)
  gzip -dc notes.txt.gz | cmp - src/numbers
  [ "$(stat -c %a notes.txt.gz)" = 600 ] || fail "the copy of a private file is not private"
  mv notes.txt notes.orig
  (umask 077 && set -C && gzpress -d < notes.txt.gz > notes.txt)
  cmp notes.txt src/numbers
  [ "$(stat -c %a notes.txt)" = 600 ] || fail "the decompressed copy is not private"
  [ -f notes.orig ] && [ -f notes.txt.gz ] || fail "a source went"
  # An existing file, which would keep its own bits, is not written into.
  chmod 644 notes.txt
  if (umask 077 && set -C && gzpress -d < notes.txt.gz > notes.txt) 2>/dev/null; then
    fail "an existing output was written into"
  fi
  cmp notes.txt src/numbers
  # A script's call, for any name.
  file=-notes
  printf 'dash\n' >"$file"
  gzpress -- "$file"
  gzpress -d -- "$file.gz"
  [ "$(cat -- -notes)" = dash ] || fail "-notes did not come back"
  ;;
guide)  # every command line of the guide's recipes is one run above
  guide=$3
  lines=$(awk '/^## Using gzpress from other programs/ { on = 1; next }
               /^## / { on = 0 }
               on && /^```/ { code = !code; next }
               on && code' "$guide" |
    sed 's/[[:space:]]*# gzip -d*k$//' | grep -v '^[[:space:]]*#' |
    grep -v '^[[:space:]]*$')
  [ -n "$lines" ] || fail "no recipes found in $guide"
  printf '%s\n' "$lines" | while IFS= read -r line; do
    grep -qF -- "$line" "$script" || fail "not run here: $line"
  done
  ;;
*)
  echo "no recipe $recipe" >&2
  exit 2
  ;;
esac
echo "recipe $recipe: ok"
