#!/usr/bin/env bash
# wine_prefix.sh start|stop DIR: a fresh Wine prefix with a persistent
# wineserver (its handles on /dev/null), or that server stopped.
set -euo pipefail
export WINEPREFIX="$2" WINEDEBUG=-all
case "$1" in
start)
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  # The server first (it puts itself in the background), then the prefix:
  # the services wineboot starts stay up under that server, with wineboot's
  # handles. Started later by a test's wine, they would hold its pipes. It
  # outlives the tests' gaps, and ends by itself 10 minutes after the last
  # program when a run is cut short before "stop".
  wineserver -p600 </dev/null >/dev/null 2>&1
  wineboot -i </dev/null >/dev/null 2>&1
  ;;
stop)
  wineserver -k </dev/null >/dev/null 2>&1 || true
  ;;
esac
