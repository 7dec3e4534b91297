#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: in a normal
# build, under AddressSanitizer and UndefinedBehaviorSanitizer, and the transfer
# tests once more under ThreadSanitizer. As root the tests run in a network
# namespace of their own, so the fixed hand-off port is theirs alone. Beside
# these, the Windows stage (scripts/test-windows.sh) cross-builds the program
# and runs its tests and its installer under Wine.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh" --test
jobs="$(nproc)"
# isolated CMD...: runs CMD in a private network namespace with loopback up,
# where that can be made (root); otherwise as it is.
isolated() {
  if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
    unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
  else
    "$@"
  fi
}
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# The Windows stage side by side with the Linux ones; its log is shown when it fails.
mkdir -p "$root/build-windows"
windows_log="$root/build-windows/stage.log"
setsid bash "$root/scripts/test-windows.sh" "$root/build-windows" >"$windows_log" 2>&1 &
windows_stage=$!
# Should a Linux stage fail, the Windows one ends with the script.
trap 'kill -- -"$windows_stage" 2>/dev/null || true' EXIT
windows_stage_result() {
  if wait "$windows_stage"; then
    tail -1 "$windows_log"
  else
    echo "The Windows stage failed; its log ($windows_log):"
    cat "$windows_log"
    return 1
  fi
}

bash "$root/scripts/build.sh" "$root/build-test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_WERROR=ON
isolated ctest --test-dir "$root/build-test" --output-on-failure --timeout 300 -j "$jobs"
# The Debian package from that build: made, installed, used and removed again.
bash "$root/packaging/check_package.sh" "$root/build-test"

bash "$root/scripts/build.sh" "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON
isolated ctest --test-dir "$root/build-asan" --output-on-failure --timeout 600 -j "$jobs"

# The threaded transfer code once more under ThreadSanitizer.
transfer_tests="test_transfer_names test_engine test_engine_faults test_download_thread test_orvane_get test_http_fetch
  test_request_credentials
  test_update_workers test_extractor_command test_video_download_thread test_ffmpeg_provisioning
  test_history_writer test_json_read test_queue test_claimed_move"
cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_TSAN=ON
# shellcheck disable=SC2086
cmake --build "$root/build-tsan" -j "$jobs" --target orvane-get $transfer_tests
isolated ctest --test-dir "$root/build-tsan" --output-on-failure --timeout 600 -j "$jobs" \
  -R "^($(echo $transfer_tests | tr ' ' '|'))\$"

# Every fuzz target for a short while from its committed corpus.
bash "$root/scripts/fuzz.sh" ci 20

windows_stage_result
