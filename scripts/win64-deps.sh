#!/usr/bin/env bash
# win64-deps.sh [DEST]: prints the folder of an unpacked Windows dependency
# bundle (Qt, libcurl, OpenSSL, nlohmann-json for x86_64-w64-mingw32), made
# ready first. Taken from, in this order:
#   1. $ORVANE_WIN64_DEPS: an unpacked bundle (used where it is) or a .tar.xz;
#   2. <repo>/../shared/win64/orvane-win64-deps.tar.xz;
#   3. /work/shared/win64/orvane-win64-deps.tar.xz;
#   4. our own build, cached in ~/.cache/orvane/win64-deps-<recipe hash>/;
#   5. else that build is made now from Debian's sources by
#      scripts/win64-deps-build.sh (about 6 minutes on 15 cores).
# A tarball is unpacked into DEST (default <repo>/build-windows/deps), once per
# tarball. Everything but the path goes to standard error.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dest=$(realpath -m "${1:-$root/build-windows/deps}")
name=orvane-win64-deps

is_bundle() { [ -f "$1/lib/cmake/Qt6/Qt6Config.cmake" ] && [ -f "$1/lib/cmake/CURL/CURLConfig.cmake" ]; }

tarball=""
if [ -n "${ORVANE_WIN64_DEPS:-}" ]; then
  if [ -d "$ORVANE_WIN64_DEPS" ]; then
    is_bundle "$ORVANE_WIN64_DEPS" || { echo "ORVANE_WIN64_DEPS=$ORVANE_WIN64_DEPS holds no bundle" >&2; exit 1; }
    realpath "$ORVANE_WIN64_DEPS"
    exit 0
  fi
  [ -f "$ORVANE_WIN64_DEPS" ] || { echo "ORVANE_WIN64_DEPS=$ORVANE_WIN64_DEPS does not exist" >&2; exit 1; }
  tarball=$(realpath "$ORVANE_WIN64_DEPS")
fi
for candidate in "$root/../shared/win64/$name.tar.xz" "/work/shared/win64/$name.tar.xz"; do
  if [ -z "$tarball" ] && [ -f "$candidate" ]; then tarball=$(realpath "$candidate"); fi
done
if [ -z "$tarball" ]; then
  # Our own build, keyed by the recipe: a changed recipe builds anew.
  recipe_hash=$(sha256sum "$root/scripts/win64-deps-build.sh" | cut -c1-16)
  cache="${XDG_CACHE_HOME:-$HOME/.cache}/orvane/win64-deps-$recipe_hash"
  if [ ! -f "$cache/$name.tar.xz" ]; then
    echo "No Windows dependency bundle found: building one from Debian's sources into $cache" >&2
    bash "$root/scripts/win64-deps-build.sh" "$cache" "$cache/work" >&2
    rm -rf "$cache/work"
  fi
  tarball="$cache/$name.tar.xz"
fi

# Unpacked once per tarball (its size and time stand for it).
stamp="$(stat -c '%s %Y' "$tarball") $tarball"
if [ "$(cat "$dest/.unpacked-from" 2>/dev/null)" != "$stamp" ] || ! is_bundle "$dest/$name"; then
  echo "Unpacking $tarball into $dest" >&2
  rm -rf "$dest/$name" "$dest/.unpacked-from"
  mkdir -p "$dest"
  tar -C "$dest" -xJf "$tarball"
  is_bundle "$dest/$name" || { echo "$tarball holds no $name/ bundle" >&2; exit 1; }
  echo "$stamp" >"$dest/.unpacked-from"
fi
echo "$dest/$name"
