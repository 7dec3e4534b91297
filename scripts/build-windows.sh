#!/usr/bin/env bash
# build-windows.sh [OUTDIR]: the Windows release, made on Debian.
# Cross-builds Orvane.exe, navolet.exe and orvane-get.exe with mingw-w64
# (cmake/mingw-w64-x86_64.cmake) against the dependency bundle of
# scripts/win64-deps.sh, gathers a tree that runs as it is on Windows, and packs
# the installer from it when packaging/windows/make_installer.sh is there.
# OUTDIR (default build-windows/) holds:
#   deps/                         the unpacked bundle (unless ORVANE_WIN64_DEPS names one)
#   build/                        the CMake build
#   build/stage/                  the program as installed: Orvane.exe and its DLLs,
#                                 navolet\navolet.exe, orvane-get.exe, plugins, resources\
#   Orvane-Setup-<version>.exe    the installer
# ORVANE_WINDOWS_TESTS=1 also builds the test programs (for tests under Wine);
# ORVANE_WERROR=ON treats warnings as errors; JOBS sets the parallel jobs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$(realpath -m "${1:-$root/build-windows}")"
jobs="${JOBS:-$(nproc)}"
bash "$root/scripts/install-deps.sh" --windows
deps="$(bash "$root/scripts/win64-deps.sh" "$out/deps")"
build="$out/build"
stage="$build/stage"

tests=OFF
[ "${ORVANE_WINDOWS_TESTS:-0}" = 1 ] && tests=ON
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DORVANE_WIN64_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_TESTS=$tests \
  -DORVANE_WERROR="${ORVANE_WERROR:-OFF}"
if [ $tests = ON ]; then
  cmake --build "$build" -j "$jobs"
else
  cmake --build "$build" -j "$jobs" --target orvane orvane-get navolet
fi
strip=x86_64-w64-mingw32-strip

# The installed layout: navolet.exe in a folder of its own below Orvane.exe
# (where navolet looks for Orvane), the resources folder beside Orvane.exe,
# Qt's plugins and translations beside it too (qt.conf says so).
rm -rf "$stage"
mkdir -p "$stage/navolet" "$stage/platforms" "$stage/styles" "$stage/imageformats" \
  "$stage/resources/themes" "$stage/translations" "$stage/licenses"
cp "$build/bin/Orvane.exe" "$build/bin/orvane-get.exe" "$stage/"
cp "$build/lib/orvane/navolet.exe" "$stage/navolet/"
for dll in Qt6Core Qt6Gui Qt6Widgets libcurl libssl-3-x64 libcrypto-3-x64 \
  libstdc++-6 libgcc_s_seh-1 libwinpthread-1; do
  cp "$deps/bin/$dll.dll" "$stage/"
done
cp "$deps/plugins/platforms/qwindows.dll" "$stage/platforms/"
cp "$deps/plugins/styles/qwindowsvistastyle.dll" "$stage/styles/"
cp "$deps/plugins/imageformats/qico.dll" "$stage/imageformats/" # the window and tray icon
cp "$root/resources/app.ico" "$stage/resources/"
cp "$root/resources/themes/"*.qss "$stage/resources/themes/"
# Qt's own button texts: Debian's translations are of the same Qt 6.4.
cp /usr/share/qt6/translations/qtbase_*.qm "$stage/translations/" 2>/dev/null ||
  echo "warning: no Qt translations (qt6-translations-l10n): Qt's own texts stay English" >&2
printf '[Paths]\r\nPrefix = .\r\nPlugins = .\r\nTranslations = translations\r\n' >"$stage/qt.conf"
cp -r "$deps/share/doc/." "$stage/licenses/"
find "$stage" \( -name '*.exe' -o -name '*.dll' \) -exec $strip --strip-unneeded {} +

# Every DLL a program or plugin names must be in the tree or be one of Windows'
# own (Wine's list of them stands in for Windows).
wine_dlls=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows
missing=""
while IFS= read -r -d '' binary; do
  dir="$(dirname "$binary")"
  for dll in $(x86_64-w64-mingw32-objdump -p "$binary" | sed -n 's/^\s*DLL Name: //p'); do
    lower="${dll,,}"
    if [ -e "$stage/$dll" ] || [ -e "$dir/$dll" ] || [ -e "$wine_dlls/$lower" ]; then continue; fi
    case "$lower" in api-ms-win-*) continue ;; esac
    missing+=" ${binary#$stage/}:$dll"
  done
done < <(find "$stage" \( -name '*.exe' -o -name '*.dll' \) -print0)
if [ -n "$missing" ]; then
  echo "DLLs missing from the Windows tree:$missing" >&2
  exit 1
fi
echo "Windows program tree: $stage"

version="$(sed -n 's/^project(Orvane VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
if [ -f "$root/packaging/windows/make_installer.sh" ]; then
  ORVANE_WINDOWS_STAGE="$stage" bash "$root/packaging/windows/make_installer.sh" "$build" "$out"
  echo "Installer: $out/Orvane-Setup-$version.exe"
else
  echo "No installer: packaging/windows/make_installer.sh is not there"
fi
