#!/bin/sh
# gzpress.exe must run alone: it may import system DLLs only, never zlib's
# or the compiler's runtime (Wine brings a zlib of its own and would hide a
# missing one).
#   imports.sh OBJDUMP EXE
set -eu
dlls=$("$1" -p "$2" | sed -n 's/^[[:space:]]*DLL Name: //p')
echo "imports: $(echo $dlls)"
[ -n "$dlls" ] || { echo "no imports found" >&2; exit 1; }
for dll in $dlls; do
  case $(echo "$dll" | tr 'A-Z' 'a-z') in
    kernel32.dll | msvcrt.dll | advapi32.dll | user32.dll | ntdll.dll) ;;
    *) echo "not a system DLL: $dll" >&2; exit 1 ;;
  esac
done
