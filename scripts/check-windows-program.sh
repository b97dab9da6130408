#!/usr/bin/env bash
# Checks a cross-built program: GUI subsystem, only system DLLs imported,
# version 3.0.0.0 and the manifest (common controls 6, asInvoker) embedded.
set -euo pipefail
exe=$1
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
allowed='^(kernel32|user32|gdi32|gdiplus|comctl32|ole32|oleaut32|shell32|advapi32|wininet|winhttp|ws2_32|msvcrt|shlwapi|uxtheme|msimg32|windowscodecs|bcrypt|crypt32|secur32|ntdll)\.dll$'
status=0
headers=$("$objdump" -p "$exe")
grep -q 'Subsystem.*(Windows GUI)' <<<"$headers" || { echo "$exe: not a GUI-subsystem program"; status=1; }
while read -r dll; do
  if ! grep -Eq "$allowed" <<<"${dll,,}"; then
    echo "$exe: imports $dll, which is no system DLL"; status=1
  fi
done < <(sed -n 's/.*DLL Name: //p' <<<"$headers")
wide=$(strings -el "$exe")
grep -qx 'FileVersion' <<<"$wide" && grep -qx '3.0.0.0' <<<"$wide" || { echo "$exe: no version 3.0.0.0"; status=1; }
plain=$(strings "$exe")
grep -q 'Microsoft.Windows.Common-Controls' <<<"$plain" || { echo "$exe: manifest without common controls"; status=1; }
grep -q 'level="asInvoker"' <<<"$plain" || { echo "$exe: manifest without asInvoker"; status=1; }
[ $status = 0 ] && echo "$exe: GUI program, system DLLs only, version 3.0.0.0, manifest present"
exit $status
