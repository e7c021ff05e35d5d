#!/bin/sh
# The program carries the hardening a distribution expects:
#   hardening_test.sh BINARY
# position-independent, full RELRO (bind now, then read-only relocations),
# the stack protector, fortified library calls, and on x86-64 the
# control-flow protection's landing pads at the start of main (when the
# binary still has its symbols).
#   hardening_test.sh BINARY [COMPILER]
# COMPILER is CMake's id of the compiler that built it. Fortified calls are
# looked for only in GNU builds: clang can't fortify the one call of the
# program's that glibc fortifies (open with a variable argument list), so
# a clang build, fortified, still calls none.
set -eu
binary=$1
compiler=${2:-GNU}
fail() { echo "$binary: $*" >&2; exit 1; }

readelf -h "$binary" | grep -q 'Type: *DYN' || fail "is not position-independent"
readelf -d "$binary" | grep -q 'FLAGS_1.*PIE' || fail "is not marked PIE"
readelf -lW "$binary" | grep -q GNU_RELRO || fail "has no RELRO segment"
readelf -d "$binary" | grep -Eq 'BIND_NOW|FLAGS_1.* NOW' ||
  fail "binds lazily (partial RELRO only)"
symbols=$(readelf --dyn-syms -W "$binary")
echo "$symbols" | grep -q ' __stack_chk_fail' || fail "has no stack protector"
fortified="fortified calls"
if [ "$compiler" = GNU ]; then
  echo "$symbols" | grep -Eq ' __[a-z0-9_]+_(chk|2)(@|$| )' ||
    fail "calls no fortified function"
else
  fortified="fortified calls not looked for ($compiler)"
fi
if readelf -h "$binary" | grep -q 'Machine: *Advanced Micro Devices X86-64'; then
  if readelf -sW "$binary" | grep -q ' FUNC .* main$'; then
    objdump -d --disassemble=main "$binary" | grep -A1 '<main>:' |
      grep -q endbr64 || fail "main does not start with endbr64 (no -fcf-protection)"
  fi
fi
echo "$binary: PIE, full RELRO, stack protector, $fortified"
