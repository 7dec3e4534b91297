#!/bin/bash
# Gives a Wine prefix a real sans face where Windows has Segoe UI and Tahoma:
#
#   WINEPREFIX=DIR bash tests/windows/wine_fonts.sh
#
# Wine ships neither face (Debian's wine leaves out even its own Tahoma), so Qt's "Segoe UI" and
# Windows' dialog font fell back to a serif. Liberation Sans (fonts-liberation2) has Arial's
# metrics; the files go into the prefix's Fonts folder and every Windows UI face name is replaced
# by it for this prefix only. Run it after `wineboot -i`, inside the network namespace whose
# wineserver the programs will use, before they start.
set -euo pipefail

: "${WINEPREFIX:?set WINEPREFIX to the prefix to set up}"
fonts=${ORVANE_SANS_DIR:-/usr/share/fonts/truetype/liberation2}
face="Liberation Sans"
target="$WINEPREFIX/drive_c/windows/Fonts"

if [ ! -f "$fonts/LiberationSans-Regular.ttf" ]; then
    echo "wine_fonts.sh: $fonts/LiberationSans-Regular.ttf is missing (Debian: fonts-liberation2)" >&2
    exit 1
fi
[ -d "$target" ] || {
    echo "wine_fonts.sh: $target is missing: run wineboot -i first" >&2
    exit 1
}
for style in Regular Bold Italic BoldItalic; do
    install -m 0644 "$fonts/LiberationSans-$style.ttf" "$target/"
done

reg=$(mktemp --suffix=.reg)
trap 'rm -f "$reg"' EXIT
{
    printf 'Windows Registry Editor Version 5.00\r\n\r\n'
    # Wine's own replacement table: a face that is asked for by name and not installed.
    printf '[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]\r\n'
    for name in "Segoe UI" "Tahoma" "MS Shell Dlg" "MS Shell Dlg 2" "Microsoft Sans Serif" "Arial" \
        "Verdana"; do
        printf '"%s"="%s"\r\n' "$name" "$face"
    done
    printf '\r\n'
    # What GDI and the shell read for the dialog faces.
    printf '[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes]\r\n'
    for name in "MS Shell Dlg" "MS Shell Dlg 2" "Segoe UI" "Tahoma"; do
        printf '"%s"="%s"\r\n' "$name" "$face"
    done
    printf '\r\n'
    # Smoothed text, as a Windows desktop has by default (Wine's default is none for small sizes).
    printf '[HKEY_CURRENT_USER\\Control Panel\\Desktop]\r\n'
    printf '"FontSmoothing"="2"\r\n"FontSmoothingType"=dword:00000001\r\n'
    printf '"FontSmoothingGamma"=dword:00000578\r\n"FontSmoothingOrientation"=dword:00000001\r\n\r\n'
} >"$reg"
wine regedit /S "$(winepath -w "$reg")" >/dev/null 2>&1
# regedit returns before wineserver has written the hives; programs started next read the live
# registry, so nothing has to wait here.
