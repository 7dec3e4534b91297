#!/bin/bash
# Packs a staged Windows tree into Orvane's installer with Debian's makensis (package nsis):
#
#   bash packaging/windows/make_installer.sh STAGE_DIR OUTDIR
#
# writes OUTDIR/Orvane-Setup-<version>.exe, the version being the CMake project version (the
# environment variable ORVANE_VERSION overrides it). STAGE_DIR is what packaging/windows/stage.sh
# lays out, and is installed as it is into %LOCALAPPDATA%\Programs\Orvane:
#
#   Orvane.exe, orvane-get.exe       the programs
#   *.dll                            every DLL they and the plugins import (Qt6Core, Qt6Gui,
#                                    Qt6Widgets, libcurl, libssl-3-x64, libcrypto-3-x64,
#                                    libstdc++-6, libgcc_s_seh-1, libwinpthread-1)
#   platforms\qwindows.dll           Qt's platform plugin (found beside the program, no qt.conf)
#   styles\qwindowsvistastyle.dll    the native widget style
#   imageformats\qico.dll            reads resources\app.ico
#   resources\app.ico                the resources folder (Orvane looks for "resources" beside
#   resources\themes\*.qss           itself when there is no ..\share\orvane)
#   navolet\navolet.exe              the browser host; it starts ..\Orvane.exe
#   navolet\*.dll                    the DLLs navolet.exe imports (Windows looks in its folder)
#   translations\qtbase_*.qm         Qt's own texts in Orvane's languages (stage.sh takes them
#                                    from Debian's qt6-translations-l10n)
#   licenses\...                     the dependencies' licence texts
#
# scripts/build-windows.sh calls it as `ORVANE_WINDOWS_STAGE=STAGE_DIR make_installer.sh BUILD_DIR
# OUTDIR`: the variable, when set, names the tree and the first argument is not used.
#
# Anything else in STAGE_DIR is installed too, and removed again by the uninstaller. The
# installer adds uninstall.exe and language.txt beside Orvane.exe.
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 STAGE_DIR OUTDIR" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
fail() {
    echo "make_installer.sh: $*" >&2
    exit 1
}
stage=${ORVANE_WINDOWS_STAGE:-$1}
[ -d "$stage" ] || fail "$stage is not a folder"
stage=$(realpath "$stage")
for f in Orvane.exe orvane-get.exe navolet/navolet.exe platforms/qwindows.dll resources/app.ico \
    resources/themes/light_theme.qss resources/themes/dark_theme.qss; do
    [ -f "$stage/$f" ] || fail "$stage/$f is missing (make the tree with packaging/windows/stage.sh)"
done
command -v makensis >/dev/null || fail "makensis not found (Debian: nsis)"
mkdir -p "$2"
out=$(realpath "$2")

version=${ORVANE_VERSION:-$(sed -n 's/^project(Orvane VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")}
[[ "$version" =~ ^[0-9]+(\.[0-9]+){0,3}$ ]] || fail "version '$version' is not dotted whole numbers"
# Windows' file version has four parts.
version4=$version
while [ "$(tr -cd . <<<"$version4" | wc -c)" -lt 3 ]; do version4+=.0; done
host_name=$(sed -n 's/^set(ORVANE_HOST_NAME \([^ ]*\) .*/\1/p' "$src/browser/CMakeLists.txt")
[ -n "$host_name" ] || fail "no ORVANE_HOST_NAME in browser/CMakeLists.txt"

generated=$(mktemp -d)
trap 'rm -rf "$generated"' EXIT
# What is installed, and what the uninstaller removes: the same list, files first, then the
# folders deepest first (each only when empty).
(
    cd "$stage"
    find . -mindepth 1 -type d | sed 's|^\./||' | sort | while read -r d; do
        printf 'SetOutPath "$INSTDIR\\%s"\n' "${d//\//\\}"
        find "$d" -maxdepth 1 -type f | sort | while read -r f; do
            printf 'File "%s"\n' "$stage/$f"
        done
    done
    printf 'SetOutPath "$INSTDIR"\n'
    find . -maxdepth 1 -type f | sed 's|^\./||' | sort | while read -r f; do
        printf 'File "%s"\n' "$stage/$f"
    done
) >"$generated/files.nsh"
(
    cd "$stage"
    find . -type f | sed 's|^\./||' | sort | while read -r f; do
        printf 'Delete "$INSTDIR\\%s"\n' "${f//\//\\}"
    done
    find . -mindepth 1 -type d | sed 's|^\./||' | sort -r | while read -r d; do
        printf 'RMDir "$INSTDIR\\%s"\n' "${d//\//\\}"
    done
) >"$generated/unfiles.nsh"
if grep -q '["$]' <(cd "$stage" && find . -mindepth 1); then
    fail "a staged name holds a quote or a dollar sign, which the installer script cannot carry"
fi

setup="$out/Orvane-Setup-$version.exe"
makensis -V2 -NOCD -DVERSION="$version" -DVERSION4="$version4" -DSTAGE="$stage" \
    -DOUTFILE="$setup" -DGENERATED="$generated" -DHOST_NAME="$host_name" -DPUBLISHER="Halcyra" \
    "$here/orvane.nsi"
echo "$setup ($(du -h "$setup" | cut -f1))"
