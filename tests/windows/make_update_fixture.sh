#!/bin/bash
# Builds what installer_e2e.sh needs for the update flow, beside the installer:
#
#   bash tests/windows/make_update_fixture.sh DEPS_DIR OUTDIR
#
# A release Orvane.exe asks no service (its default lies under .invalid), so the test swaps the
# installed one for a build that asks a local service and trusts a throwaway key made here:
#   OUTDIR/e2e-update/Orvane.exe     Orvane with -DORVANE_SERVICE_URL=https://localhost:61443 and
#                                    -DORVANE_UPDATE_PUBLIC_KEY=<the key below>
#   OUTDIR/e2e-update/update.key     the key's private half (PEM), to sign the installer it serves
#   OUTDIR/e2e-update/service_url    the URL built in
# The build tree stays in OUTDIR/e2e-update/build, so a second run only rebuilds what changed; a
# new key is made only when there is none.
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 DEPS_DIR OUTDIR" >&2
    exit 2
fi
src=$(cd "$(dirname "$0")/../.." && pwd)
deps=$(realpath "$1")
mkdir -p "$2/e2e-update"
dir=$(realpath "$2/e2e-update")
# localhost, not 127.0.0.1: libcurl's Schannel backend checks DNS names only.
url=https://localhost:61443

if [ ! -f "$dir/update.key" ]; then
    openssl genpkey -algorithm ed25519 -out "$dir/update.key.part" 2>/dev/null
    mv "$dir/update.key.part" "$dir/update.key"
fi
public=$(openssl pkey -in "$dir/update.key" -pubout -outform DER | tail -c 32 | base64 -w0)

cmake -S "$src" -B "$dir/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake" \
    -DORVANE_WIN64_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_TESTS=OFF \
    -DORVANE_SERVICE_URL="$url" -DORVANE_UPDATE_PUBLIC_KEY="$public" >"$dir/configure.log" ||
    { cat "$dir/configure.log" >&2; exit 1; }
cmake --build "$dir/build" --target orvane -j "${ORVANE_JOBS:-6}"
install -m 0755 "$dir/build/bin/Orvane.exe" "$dir/Orvane.exe"
echo "$url" >"$dir/service_url"
echo "update fixture in $dir"
