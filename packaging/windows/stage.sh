#!/bin/bash
# Lays out a runnable Windows tree from a mingw-w64 build and the dependency bundle:
#
#   bash packaging/windows/stage.sh BUILD_DIR DEPS_DIR STAGE_DIR
#
# BUILD_DIR: a cross-build (cmake/mingw-w64-x86_64.cmake) with the targets orvane, orvane-get and
# navolet built; DEPS_DIR: the unpacked dependency bundle; STAGE_DIR: made anew (emptied first).
# The result is the tree make_installer.sh packs, as its header describes, and runs as it is.
# Only the DLLs the programs and plugins import are copied, found by reading their import tables.
set -euo pipefail

if [ $# -ne 3 ]; then
    echo "usage: $0 BUILD_DIR DEPS_DIR STAGE_DIR" >&2
    exit 2
fi
build=$(realpath "$1")
deps=$(realpath "$2")
stage=$3
src=$(cd "$(dirname "$0")/../.." && pwd)
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}

fail() {
    echo "stage.sh: $*" >&2
    exit 1
}
command -v "$objdump" >/dev/null || fail "$objdump not found (Debian: binutils-mingw-w64-x86-64)"
for f in "$build/bin/orvane.exe" "$build/bin/orvane-get.exe" "$build/lib/orvane/navolet.exe"; do
    [ -f "$f" ] || fail "$f is missing: build the targets orvane, orvane-get and navolet first"
done
[ -d "$deps/bin" ] && [ -d "$deps/plugins" ] || fail "$deps is not an unpacked dependency bundle"

rm -rf "$stage"
mkdir -p "$stage"/navolet "$stage"/platforms "$stage"/styles "$stage"/imageformats "$stage"/resources/themes
stage=$(realpath "$stage")

install -m 0755 "$build/bin/orvane.exe" "$stage/Orvane.exe"
install -m 0755 "$build/bin/orvane-get.exe" "$stage/orvane-get.exe"
install -m 0755 "$build/lib/orvane/navolet.exe" "$stage/navolet/navolet.exe"
install -m 0644 "$deps/plugins/platforms/qwindows.dll" "$stage/platforms/"
install -m 0644 "$deps/plugins/styles/qwindowsvistastyle.dll" "$stage/styles/"
# The window and tray icon is an .ico.
install -m 0644 "$deps/plugins/imageformats/qico.dll" "$stage/imageformats/"
install -m 0644 "$src/resources/app.ico" "$stage/resources/"
install -m 0644 "$src"/resources/themes/*.qss "$stage/resources/themes/"
# Qt's own texts (buttons, standard dialogs) in Orvane's languages: Orvane looks for them in
# "translations" beside itself. The .qm files are the same on every system; Debian's
# qt6-translations-l10n has them for this Qt version. Hindi has none.
qm=${QT_TRANSLATIONS_DIR:-/usr/share/qt6/translations}
mkdir -p "$stage/translations"
for lang in tr de fr es pt_BR ru ja it nl zh_CN ko; do
    [ -f "$qm/qtbase_$lang.qm" ] || fail "$qm/qtbase_$lang.qm is missing (Debian: qt6-translations-l10n)"
    install -m 0644 "$qm/qtbase_$lang.qm" "$stage/translations/"
done
mkdir -p "$stage/licenses"
cp -r "$deps/share/doc/." "$stage/licenses/"

# Copies into FOLDER every DLL of the bundle that the given files import, and what those import in
# turn. A DLL the bundle lacks is the system's (KERNEL32, USER32, ...).
copy_imports() {
    local folder=$1
    shift
    local -a todo=("$@")
    local -A seen=()
    while [ ${#todo[@]} -gt 0 ]; do
        local file=${todo[0]}
        todo=("${todo[@]:1}")
        local dll
        while read -r dll; do
            local key=${dll,,}
            [ -n "${seen[$key]:-}" ] && continue
            seen[$key]=1
            local found
            found=$(find "$deps/bin" -maxdepth 1 -iname "$dll" -print -quit)
            [ -n "$found" ] || continue
            install -m 0644 "$found" "$folder/"
            todo+=("$found")
        done < <("$objdump" -p "$file" | sed -n 's/^\s*DLL Name: //p')
    done
}
copy_imports "$stage" "$stage/Orvane.exe" "$stage/orvane-get.exe" "$stage"/platforms/*.dll \
    "$stage"/styles/*.dll "$stage"/imageformats/*.dll
# Windows looks for a program's DLLs in its own folder, not its parent's.
copy_imports "$stage/navolet" "$stage/navolet/navolet.exe"

for f in Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll libcurl.dll; do
    [ -f "$stage/$f" ] || fail "$f did not reach $stage: the import tables are not what they were"
done
echo "staged $(find "$stage" -type f | wc -l) files, $(du -sh "$stage" | cut -f1), in $stage"
