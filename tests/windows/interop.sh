#!/bin/sh
# gzpress.exe against the Linux gzip: filter mode both ways on bytes that
# text streams translate (CR, LF, CRLF, 0x1A, NUL), byte for byte. Also the
# header's OS byte, which is zlib's for Windows (10), not 3 as on Linux.
#   interop.sh GZPRESS_EXE
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exe=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Every byte value, then the translated ones in runs, 40 times over.
i=0
while [ $i -lt 256 ]; do printf "\\$(printf %o $i)"; i=$((i + 1)); done >block
printf 'a\r\nb\nc\r\r\n\032\032x\000\000\nline\r\n\032' >>block
for _ in $(seq 40); do cat block; done >data
size=$(wc -c <data)

"$here/wine-run" "$exe" -9 <data >data.gz
gzip -dc data.gz | cmp - data
os=$(od -An -tu1 -j9 -N1 data.gz | tr -d ' ')
[ "$os" = 10 ] || { echo "OS byte $os, expected 10" >&2; exit 1; }

gzip -9 -c data >linux.gz
"$here/wine-run" "$exe" -d <linux.gz >back
cmp back data

# A Linux-made file in file mode, and several members.
cp linux.gz named.gz
"$here/wine-run" "$exe" -d named.gz
cmp named data
[ ! -e named.gz ]
cat linux.gz linux.gz | "$here/wine-run" "$exe" -d >twice
cat data data | cmp - twice
# A private file's twin is closed to others too: the output is born with
# the source's access control list, which Wine maps to and from the Linux
# mode bits.
printf 'private' >private
chmod 600 private
"$here/wine-run" "$exe" private
mode=$(stat -c %a private.gz)
[ $((0$mode & 07)) = 0 ] || { echo "private.gz is mode $mode" >&2; exit 1; }
"$here/wine-run" "$exe" -d private.gz
mode=$(stat -c %a private)
[ $((0$mode & 07)) = 0 ] || { echo "private is mode $mode" >&2; exit 1; }

echo "$size bytes: gzpress.exe and Linux gzip agree both ways"
