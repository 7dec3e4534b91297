#!/usr/bin/env bash
# wine_test.sh [--timeout SECONDS] TEST.exe [ARGS...]: runs one Windows test
# program under Wine the way ctest runs a Linux one, and exits with its status
# (124 when it was stopped at the time limit).
# - As root, in a network namespace of its own (the fixed hand-off port is its
#   own), with a Wine prefix of its own (hard links into a template prefix made
#   once) whose wineserver starts inside that namespace: Wine's sockets are
#   made by wineserver.
# - Offscreen: Wine hides QT_* variables from Windows programs, WINEQT_* ones
#   reach them as QT_*.
# - Beside it, tests/windows/host_services.py starts the Linux programs it asks
#   for (nginx, openssl, mount) in the same namespace.
# - QTest's standard output is lost under Wine: the results go to a file,
#   printed at the end.
# Environment: ORVANE_WIN64_DEPS (the bundle: its bin/ holds the DLLs),
# ORVANE_WINE_TEMPLATE (where the template prefix lives).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
limit=0
if [ "${1:-}" = --timeout ]; then
  limit="$2"
  shift 2
fi
exe="$(realpath "$1")"
shift

if [ -z "${ORVANE_WINE_NAMESPACE:-}" ] && [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
  exec unshare -n env ORVANE_WINE_NAMESPACE=1 sh -c 'ip link set lo up && exec bash "$0" "$@"' "$0" \
    --timeout "$limit" "$exe" "$@"
fi

template="${ORVANE_WINE_TEMPLATE:-$(dirname "$exe")/../wine-template}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" # no Mono or Gecko prompts
# The template: made once per build tree, by whichever test comes first.
mkdir -p "$(dirname "$template")"
(
  flock 9
  if [ ! -f "$template/.ready" ]; then
    rm -rf "$template"
    mkdir -p "$template"
    WINEPREFIX="$template" wineboot -i </dev/null >/dev/null 2>&1
    WINEPREFIX="$template" wineserver -w </dev/null >/dev/null 2>&1
    touch "$template/.ready"
  fi
) 9>"$template.lock"

work="$(mktemp -d "${TMPDIR:-/tmp}/orvane-wine.XXXXXX")"
export WINEPREFIX="$work/prefix"
service_pid=""
cleanup() {
  wineserver -k </dev/null >/dev/null 2>&1 || true
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; fi
  # Whatever of this prefix outlived that (a server whose clients were killed
  # under it): only processes started with this very prefix.
  local pid
  for pid in $(grep -lsxF "WINEPREFIX=$WINEPREFIX" --null-data /proc/[0-9]*/environ | cut -d/ -f3); do
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# The DLLs and fonts of the template are shared (Wine only reads them); the
# registry and the rest are the prefix's own copies.
cp -al "$template/." "$WINEPREFIX/"
rm -f "$WINEPREFIX/.ready"
find "$WINEPREFIX" -type f ! \( -iname '*.dll' -o -iname '*.exe' -o -iname '*.drv' -o -iname '*.sys' \
  -o -iname '*.ttf' -o -iname '*.ttc' -o -iname '*.fon' -o -iname '*.nls' -o -iname '*.ocx' -o -iname '*.cpl' \
  -o -iname '*.acm' -o -iname '*.tlb' -o -iname '*.ax' -o -iname '*.mui' \) \
  -exec sh -c 'for f; do cp -p "$f" "$f.copy" && mv -f "$f.copy" "$f"; done' sh {} +

# Its handles on /dev/null: a server holding ctest's pipe would keep it open.
wineserver -p5 </dev/null >/dev/null 2>&1

python3 "$here/host_services.py" >"$work/service-port" 2>"$work/service.log" </dev/null &
service_pid=$!
for _ in $(seq 100); do [ -s "$work/service-port" ] && break; sleep 0.05; done
export ORVANE_HOST_SERVICES="$(head -1 "$work/service-port")"

for name in $(env | sed -n 's/^\(QT_[A-Za-z0-9_]*\)=.*/\1/p'); do export "WINE$name=${!name}"; done
: "${WINEQT_QPA_PLATFORM:=offscreen}"
export WINEQT_QPA_PLATFORM
# Wine's Z: is the Unix root.
if [ -n "${ORVANE_WIN64_DEPS:-}" ]; then
  deps_bin="$(realpath "$ORVANE_WIN64_DEPS/bin")"
  export WINEPATH="Z:${deps_bin//\//\\}"
fi

status=0
run=(wine "$exe" -o "$work/result.txt,txt" "$@")
if [ "$limit" -gt 0 ]; then run=(timeout -k 5 "$limit" "${run[@]}"); fi
"${run[@]}" </dev/null >"$work/output.txt" 2>&1 || status=$?
if [ "$status" = 124 ]; then echo "stopped after $limit s"; fi
cat "$work/result.txt" 2>/dev/null || echo "no test results from $exe (exit status $status)"
if [ -s "$work/output.txt" ]; then
  echo "--- its other output:"
  cat "$work/output.txt"
fi
exit "$status"
