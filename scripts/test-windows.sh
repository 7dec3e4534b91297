#!/usr/bin/env bash
# test-windows.sh [OUTDIR]: the Windows stage of scripts/test.sh, also run on
# its own. Cross-builds the program and its tests (Release, warnings as
# errors) into OUTDIR (default build-windows/), runs every test that means
# something on Windows as a Windows program under Wine (tests/windows/wine_test.sh:
# each in its own network namespace and Wine prefix, against the host's nginx
# and the tests' own servers on 127.0.0.1), then the installer's own run under
# Wine when tests/windows/installer_e2e.sh is there.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$(realpath -m "${1:-$root/build-windows}")"
jobs="${JOBS:-$(nproc)}"
bash "$root/scripts/install-deps.sh" --test
start=$(date +%s)
ORVANE_WINDOWS_TESTS=1 ORVANE_WERROR=ON JOBS="$jobs" bash "$root/scripts/build-windows.sh" "$out"
built=$(date +%s)
status=0
ctest --test-dir "$out/build" --output-on-failure --timeout 300 -j "$jobs" -LE wine_open || status=$?
# The ones listed as still open under Wine (tests/CMakeLists.txt, with what is open): run and
# reported, not deciding the stage.
ctest --test-dir "$out/build" --timeout 300 -j "$jobs" -L wine_open ||
  echo "Still open under Wine (listed in tests/CMakeLists.txt, ORVANE_WINE_OPEN_TESTS): see above"
tested=$(date +%s)
if [ -f "$root/tests/windows/installer_e2e.sh" ]; then
  e2e=0
  # The update's run needs an Orvane.exe that asks a local service and trusts a key made for it.
  deps="$(bash "$root/scripts/win64-deps.sh" "$out/deps")"
  ORVANE_JOBS="$jobs" bash "$root/tests/windows/make_update_fixture.sh" "$deps" "$out" || e2e=$?
  [ "$e2e" != 0 ] || bash "$root/tests/windows/installer_e2e.sh" "$out" || e2e=$?
  [ "$status" != 0 ] || status=$e2e
fi
echo "Windows stage: build $((built - start)) s, tests $((tested - built)) s, installer $(($(date +%s) - tested)) s"
exit "$status"
