#!/usr/bin/env bash
# check_package.sh BUILD_DIR: makes the Debian package from a built tree, has
# lintian look at it, installs it as a user would, uses what it installed,
# then removes and purges it and checks that the user's files outlived it and
# that the machine holds the same files as before. Needs root: apt-get, and a
# network namespace of its own for the servers and the fixed hand-off port.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

fail() {
  echo "check_package: $*" >&2
  exit 1
}

# use WORK VERSION [ORIGIN]: runs inside the private network namespace, as
# root; with the extension's ORIGIN, Navolet is used too.
use() {
  local work="$1" version="$2" origin="${3:-}"
  ip link set lo up
  mkdir -p "$work/www" "$work/nginx/tmp" "$work/run" "$work/home"
  chmod 0700 "$work/run"
  head -c 3000007 /dev/urandom >"$work/www/data.bin"
  cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
user root root;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  default_type application/octet-stream;
  gzip off;
  server { listen 127.0.0.1:8080; root $work/www; }
}
EOF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  nginx_pid=$! orvane_pid="" tracer_pid=""
  # shellcheck disable=SC2317  # called by the trap
  stop() {
    if [ -n "$orvane_pid" ]; then kill "$orvane_pid" 2>/dev/null || true; fi
    if [ -n "$tracer_pid" ]; then wait "$tracer_pid" 2>/dev/null || true; fi
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  }
  trap stop EXIT
  # poll SECONDS COMMAND...: true once COMMAND succeeds, false after SECONDS.
  poll() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
      [ "$SECONDS" -lt "$deadline" ] || return 1
      sleep 0.1
    done
  }
  poll 10 bash -c 'exec 3<>/dev/tcp/127.0.0.1/8080' 2>/dev/null || fail "nginx did not start"
  local user_env=(env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
    QT_QPA_PLATFORM=offscreen)

  [ "$("${user_env[@]}" orvane-get --version)" = "orvane-get $version" ] || fail "orvane-get --version"
  local saved
  saved="$(cd "$work/home" && "${user_env[@]}" orvane-get -n 4 http://127.0.0.1:8080/data.bin)"
  [ "$saved" = "./data.bin" ] || fail "orvane-get printed '$saved'"
  cmp "$work/www/data.bin" "$work/home/data.bin" || fail "orvane-get saved another file"

  # A tray start with a link downloads it into ~/Downloads and writes the
  # history; the trace shows where the icon and the themes were read from.
  # shellcheck disable=SC2016  # $$ and $0 are the inner shell's
  "${user_env[@]}" strace -f -qq -e trace=openat -o "$work/open.log" \
    sh -c 'echo $$ >"$0"; exec /usr/bin/orvane --tray http://127.0.0.1:8080/data.bin' \
    "$work/orvane.pid" >"$work/orvane.out" 2>&1 &
  tracer_pid=$!
  poll 10 test -s "$work/orvane.pid" || fail "orvane did not start"
  orvane_pid="$(cat "$work/orvane.pid")"
  local history="$work/home/.local/share/Ferrowind/downloads.json"
  # shellcheck disable=SC2317  # called through poll
  completed() { [ "$(grep -Ec '"status": *"Completed"' "$history" 2>/dev/null)" = "$1" ]; }
  poll 60 completed 1 || fail "no completed download in the history: $(cat "$work/orvane.out")"
  cmp "$work/www/data.bin" "$work/home/Downloads/data.bin" || fail "orvane saved another file"
  # A second start, as the menu entry makes one, hands its link over and ends.
  cp "$work/www/data.bin" "$work/www/second.bin"
  timeout 20 "${user_env[@]}" /usr/bin/orvane http://127.0.0.1:8080/second.bin ||
    fail "a second orvane did not hand its link over"
  poll 60 completed 2 || fail "the handed-over link was not downloaded: $(cat "$work/orvane.out")"
  cmp "$work/www/data.bin" "$work/home/Downloads/second.bin" || fail "orvane saved another second file"
  kill "$orvane_pid"
  wait "$tracer_pid" || true
  orvane_pid="" tracer_pid=""
  for file in app.ico themes/light_theme.qss themes/dark_theme.qss; do
    # With other threads at work strace splits a call: "<unfinished ...>", then its result
    # on a line of its own. A theme that failed to open also prints a line (below).
    grep -Eq "openat\(.*\"/usr/share/orvane/$file\", O_RDONLY.*(\) = [0-9]+| <unfinished \.\.\.>)$" "$work/open.log" ||
      fail "installed orvane did not read /usr/share/orvane/$file"
  done
  if grep -q Stylesheet "$work/orvane.out"; then fail "$(cat "$work/orvane.out")"; fi
  [ -n "$origin" ] || return 0

  # The browser's road: Navolet, started as the browser starts it, finds no
  # Orvane running and starts the installed one with the link.
  cp "$work/www/data.bin" "$work/www/third.bin"
  python3 -c 'import json, struct, sys
message = json.dumps({"url": sys.argv[1]}).encode()
sys.stdout.buffer.write(struct.pack("<i", len(message)) + message)' http://127.0.0.1:8080/third.bin |
    timeout 20 "${user_env[@]}" /usr/lib/orvane/navolet "$origin" || fail "navolet failed"
  poll 60 completed 3 ||
    fail "the link given to navolet was not downloaded: $(cat "$work/home/.local/share/Ferrowind/native_host.log")"
  cmp "$work/www/data.bin" "$work/home/Downloads/third.bin" || fail "orvane saved another third file"
  # Navolet's Orvane is the one listener on the hand-off port of this namespace.
  orvane_pid="$(ss -ltnpH 'sport = :61111' | sed -n 's/.*pid=\([0-9]*\),.*/\1/p' | head -n 1)"
  [ -n "$orvane_pid" ] || fail "no orvane listens on the hand-off port"
  kill "$orvane_pid"
  # shellcheck disable=SC2317  # called through poll
  gone() { ! kill -0 "$1" 2>/dev/null; }
  poll 10 gone "$orvane_pid" || fail "navolet's orvane did not end"
  orvane_pid=""
  echo "check_package: the host manifests name the installed navolet, which started the installed orvane"
}

if [ "${1:-}" = "--use" ]; then
  use "$2" "$3" "${4:-}"
  exit 0
fi

build="$(cd "${1:?usage: check_package.sh BUILD_DIR}" && pwd)"
if [ "$(id -u)" -ne 0 ] || ! unshare -n true 2>/dev/null; then
  echo "check_package: skipped (needs root and a network namespace)"
  exit 0
fi
if dpkg-query -W -f='${db:Status-Status}' orvane 2>/dev/null | grep -qv '^not-installed$'; then
  fail "the package orvane is on this machine already; this check would remove it"
fi
started=$SECONDS
work="$(mktemp -d)"
chmod 0755 "$work"
installed=0
apt_get() {
  DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=120 "$@" >"$work/apt.log" 2>&1 ||
    fail "apt-get $*: $(cat "$work/apt.log")"
}
cleanup() {
  if [ "$installed" -eq 1 ]; then dpkg --purge orvane >/dev/null 2>&1 || true; fi
  if declare -F put_back >/dev/null; then put_back; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

version="$("$build/bin/orvane-get" --version)"
version="${version#orvane-get }"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$work/cpack.log")"
deb="$work/package/orvane_${version}_amd64.deb"
[ -f "$deb" ] || fail "no $(basename "$deb"); cpack made: $(ls "$work/package")"
depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libc6 libcurl4 libqt6widgets6 qt6-translations-l10n; do
  [[ "$depends, " == *"$lib"[\ ,]* ]] || fail "Depends lacks $lib: $depends"
done
[ "$(dpkg-deb -f "$deb" Recommends)" = \
  "yt-dlp, ffmpeg, fonts-noto-cjk, fonts-noto-core | fonts-lohit-deva, fonts-noto-color-emoji" ] || fail "Recommends: $(dpkg-deb -f "$deb" Recommends)"

# (lintian's note that it runs as root goes to stderr and is dropped)
lintian --fail-on error --display-info "$deb" >"$work/lintian.log" 2>/dev/null ||
  fail "lintian: $(cat "$work/lintian.log")"
echo "check_package: lintian found no error; its remarks:"
sed 's/^/  /' "$work/lintian.log"

# The metadata with the files it names (the desktop entry), as a tree.
dpkg-deb -x "$deb" "$work/contents"
appstreamcli validate-tree --no-net --pedantic "$work/contents" >"$work/as.log" ||
  fail "appstreamcli validate-tree: $(cat "$work/as.log")"

machine_files() { find /usr /etc /opt -xdev 2>/dev/null | sort; }
machine_files >"$work/files.before"

# The package's files may be here already without a package (a test that
# installed into / leaves such files): dpkg would take them over, or ask about
# them where they are conffiles, and a purge would delete them. They are moved
# aside and put back after the purge, and so are the package's folders that
# were here, empty and no package's (such as /etc/opt), which a purge removes.
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\.||' -e 's|/$||' | grep . >"$work/package.paths"
present_dirs=() aside=()
while read -r path; do
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    present_dirs+=("$path")
  elif [ -e "$path" ] || [ -L "$path" ]; then
    echo "check_package: $path is here already; kept aside until the package is purged"
    mkdir -p "$work/aside$(dirname "$path")"
    mv "$path" "$work/aside$path"
    aside+=("$path")
  fi
done <"$work/package.paths"
unowned_dirs=()
while read -r path; do
  unowned_dirs+=("$path:$(stat -c %a "$path")")
done < <(dpkg -S "${present_dirs[@]}" 2>&1 >/dev/null | sed -n 's/^dpkg-query: no path found matching pattern //p')
put_back() {
  for entry in "${unowned_dirs[@]}"; do
    [ -d "${entry%:*}" ] || mkdir -m "${entry##*:}" "${entry%:*}"
  done
  for path in "${aside[@]}"; do
    [ -e "$work/aside$path" ] || [ -L "$work/aside$path" ] || continue
    mkdir -p "$(dirname "$path")"
    mv "$work/aside$path" "$path"
  done
}

installed=1
apt_get install "$deb"
[ "$(command -v orvane)" = /usr/bin/orvane ] || fail "orvane is not /usr/bin/orvane"
desktop-file-validate /usr/share/applications/orvane.desktop
appstreamcli validate --no-net --pedantic /usr/share/metainfo/com.halcyra.orvane.metainfo.xml >"$work/as.log" ||
  fail "appstreamcli: $(cat "$work/as.log")"
exec_line="$(grep '^Exec=' /usr/share/applications/orvane.desktop)"
exec_program="${exec_line#Exec=}"
[ "$(command -v "${exec_program%% *}")" = /usr/bin/orvane ] || fail "the menu entry starts '$exec_line'"
icon="$(sed -n 's/^Icon=//p' /usr/share/applications/orvane.desktop)"
for png in /usr/share/icons/hicolor/*/apps/"$icon".png; do
  size="$(basename "$(dirname "$(dirname "$png")")")"
  file -b "$png" | grep -q "PNG image data, ${size/x/ x }," || fail "$png is not $size: $(file -b "$png")"
done
[ -e "/usr/share/icons/hicolor/48x48/apps/$icon.png" ] || fail "no 48x48 icon named '$icon'"
for page in orvane orvane-get; do
  [ "$(man -w "$page")" = "/usr/share/man/man1/$page.1.gz" ] || fail "man -w $page: $(man -w "$page" 2>&1)"
done
MANWIDTH=80 man -P cat orvane-get 2>/dev/null | grep -q -- '--version' || fail "man orvane-get shows no --version"

# Once the browser host exists, the package carries it and registers it with
# each browser, for our extension only.
origin=""
if [ -d "$here/../navolet" ]; then
  origin="$(python3 - <<'EOF'
import base64, hashlib, json, os, sys, zipfile

def fail(text):
    sys.exit("check_package: " + text)

extension = json.load(open("/usr/share/orvane/browser-extension/manifest.json", encoding="utf-8"))
digest = hashlib.sha256(base64.b64decode(extension["key"])).hexdigest()[:32]
origin = "chrome-extension://" + "".join(chr(ord("a") + int(c, 16)) for c in digest) + "/"
# Firefox names the add-on by the id in its own package's manifest.
with zipfile.ZipFile("/usr/share/orvane/orvane-firefox.xpi") as xpi:
    gecko_id = json.loads(xpi.read("manifest.json"))["browser_specific_settings"]["gecko"]["id"]
navolet = "/usr/lib/orvane/navolet"
if not os.access(navolet, os.X_OK):
    fail(navolet + " is not an installed program")
for folder, allowed in (("/etc/chromium/native-messaging-hosts", "allowed_origins"),
                        ("/etc/opt/chrome/native-messaging-hosts", "allowed_origins"),
                        ("/usr/lib/mozilla/native-messaging-hosts", "allowed_extensions")):
    path = folder + "/com.halcyra.orvane.json"
    manifest = json.load(open(path, encoding="utf-8"))
    wanted = {"name": "com.halcyra.orvane", "path": navolet, "type": "stdio"}
    wanted[allowed] = [origin] if allowed == "allowed_origins" else [gecko_id]
    for key, value in wanted.items():
        if manifest.get(key) != value:
            fail(f"{path}: {key} is {manifest.get(key)!r}, not {value!r}")
    if not manifest.get(allowed):
        fail(f"{path} allows no extension")
print(origin)
EOF
)"
fi
unshare -n bash "$here/check_package.sh" --use "$work" "$version" "$origin"
# The user's app data folder (history, settings) and downloads, as Orvane left them.
find "$work/home/.local/share/Ferrowind" "$work/home/Downloads" -type f -exec sha256sum {} + >"$work/user.sums"
grep -q '/downloads.json$' "$work/user.sums" || fail "the installed Orvane wrote no history"

apt_get remove orvane
[ ! -e /usr/bin/orvane ] || fail "remove left /usr/bin/orvane"
sha256sum --quiet -c "$work/user.sums" || fail "removing the package changed the user's files"
# apt-get no longer knows a package that left no conffiles behind; dpkg does.
dpkg --purge orvane >"$work/dpkg.log" 2>&1 || fail "dpkg --purge: $(cat "$work/dpkg.log")"
installed=0
[ "$(dpkg-query -W -f='${db:Status-Status}' orvane 2>/dev/null || echo not-installed)" = not-installed ] ||
  fail "orvane is still known to dpkg after purge"
sha256sum --quiet -c "$work/user.sums" || fail "purging the package changed the user's files"
put_back
machine_files >"$work/files.after"
diff -u "$work/files.before" "$work/files.after" || fail "purge left the machine with other files than before"
echo "check_package: $(basename "$deb") made, checked, installed, used and removed in $((SECONDS - started)) s"
