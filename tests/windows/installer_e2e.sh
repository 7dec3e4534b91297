#!/bin/bash
# Orvane's Windows installer end to end under Wine, as root:
#
#   bash tests/windows/installer_e2e.sh OUTDIR
#
# Builds nothing. OUTDIR holds Orvane-Setup-<version>.exe (packaging/windows/make_installer.sh) and
# e2e-update/ (tests/windows/make_update_fixture.sh). The run has a network namespace of its own
# (wineserver and every server inside it), a fresh Wine prefix, an Xvfb display and a native nginx
# on 127.0.0.1 with a test CA made here. It
#   1. installs with /SILENT: no window shows; the files, the Start-menu entry, the Uninstall key,
#      the browser host's manifests and keys are there; no language.txt is written; then installs
#      over it by keyboard, picking Deutsch: language.txt says de;
#   2. starts the installed Orvane.exe, then a second Orvane.exe with a link to nginx: the second
#      hands the link over 127.0.0.1:61111 and exits 0 once the first acknowledged it; the file
#      lands byte-exact in the Windows download folder and downloads.json records it "Completed".
#      A hand-off from a peer of another Unix user (a Windows user of its own under Wine) is
#      refused;
#   3. runs the update: a build that asks the local HTTPS service (the fixture) is offered a newer
#      version, "Update Now" is pressed, the installer arrives with its Ed25519 signature, is started
#      with /SILENT and Orvane quits; the installer replaces the program, keeps language.txt and
#      starts the new Orvane;
#   4. uninstalls silently: nothing is left of the program, its Start-menu entry or its keys, and
#      the user's settings, history and downloads stay.
# ORVANE_E2E_KEEP=1 keeps the work folder (prefix, logs, screens) for a look afterwards.
set -uo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 OUTDIR" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
fail() {
    echo "installer_e2e: FAIL: $*" >&2
    # The Windows programs still running (Wine's processes show their .exe to ps).
    declare -F prefix_processes >/dev/null && prefix_processes | sed 's/^/installer_e2e:   running: /' >&2
    ss -ltnp 2>/dev/null | sed 's/^/installer_e2e:   listening: /' >&2
    # What the screen showed, for a look at the kept work folder.
    if [ -n "${work:-}" ] && [ -n "${DISPLAY:-}" ] && command -v ffmpeg >/dev/null; then
        ffmpeg -loglevel error -y -f x11grab -video_size 1280x800 -i "$DISPLAY" -frames:v 1 \
            "$work/failure.png" 2>/dev/null && echo "installer_e2e: the screen at the failure: $work/failure.png" >&2
    fi
    exit 1
}

# Everything runs in a network namespace of its own: port 61111 and wineserver's sockets included.
if [ "${ORVANE_E2E_NETNS:-}" != 1 ]; then
    [ "$(id -u)" -eq 0 ] || fail "run as root (the test makes its own network namespace)"
    exec unshare -n env ORVANE_E2E_NETNS=1 bash "$0" "$@"
fi
ip link set lo up || fail "cannot bring up loopback in the test's namespace"

out=$(realpath "$1")
shopt -s nullglob
setups=("$out"/Orvane-Setup-*.exe)
shopt -u nullglob
[ ${#setups[@]} -eq 1 ] || fail "expected exactly one $out/Orvane-Setup-<version>.exe, found ${#setups[@]}"
setup=${setups[0]}
version=$(basename "$setup" .exe)
version=${version#Orvane-Setup-}
fixture=$out/e2e-update
for f in "$fixture/Orvane.exe" "$fixture/update.key" "$fixture/service_url"; do
    [ -f "$f" ] || fail "$f is missing: run tests/windows/make_update_fixture.sh DEPS_DIR $out first"
done
for tool in wine wineserver wineboot winepath Xvfb xdotool xdpyinfo nginx openssl python3 cmp ss setpriv; do
    command -v "$tool" >/dev/null || fail "$tool not found (bash scripts/install-deps.sh --test)"
done

work=$(mktemp -d /tmp/orvane-e2e.XXXXXX)
chmod 0755 "$work" # nginx's workers are not root
pids=()
cleanup() {
    WINEPREFIX=$work/prefix wineserver -k >/dev/null 2>&1
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    if [ "${ORVANE_E2E_KEEP:-}" = 1 ]; then echo "installer_e2e: work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { print b - a }'; }
t_start=$(date +%s.%N)
t_phase=$t_start
phase() {
    local now
    now=$(date +%s.%N)
    printf 'installer_e2e: %-58s %6.1f s\n' "$1" "$(elapsed "$t_phase" "$now")"
    t_phase=$now
}
# wait_until SECONDS WHAT COMMAND...: polls COMMAND every 0.2 s.
wait_until() {
    local limit=$1 what=$2
    shift 2
    local deadline=$(($(date +%s) + limit))
    until "$@" >/dev/null 2>&1; do
        [ "$(date +%s)" -lt "$deadline" ] || fail "$what: not within ${limit} s"
        sleep 0.2
    done
}

# --- the display, the prefix, the servers -----------------------------------------------------
exec 3<> <(:)
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
display=
for _ in $(seq 50); do
    read -r -t 0.2 display <&3 && break
done
exec 3<&-
[ -n "$display" ] || fail "Xvfb did not start ($(tail -1 "$work/xvfb.log"))"
export DISPLAY=:$display
wait_until 10 "Xvfb answering" xdpyinfo

# A new prefix links Desktop, Documents, Downloads... to the folders of $HOME: a home of its own
# keeps the test's files out of the real one.
export HOME=$work/home
mkdir -p "$HOME"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_DOWNLOAD_DIR
# No Linux menu entries for the Start-menu entry (winemenubuilder), no Mono or Gecko prompts.
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
wineboot -i >"$work/wineboot.log" 2>&1 || fail "wineboot -i failed: $(tail -3 "$work/wineboot.log")"
bash "$here/wine_fonts.sh" || fail "font setup failed"
user_dir=$WINEPREFIX/drive_c/users/$(id -un)
# Folders of their own, as on Windows.
for link in "$user_dir"/*; do
    [ -L "$link" ] || continue
    rm "$link" && mkdir "$link"
done
install_dir=$user_dir/AppData/Local/Programs/Orvane
app_data=$user_dir/AppData/Roaming/Ferrowind
downloads=$user_dir/Downloads
shortcut="$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Orvane.lnk"
phase "Xvfb :$display, Wine prefix, fonts"

# The test CA and a server certificate for localhost and 127.0.0.1.
tls=$work/tls
mkdir -p "$tls"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Orvane e2e CA" -keyout "$tls/ca.key" \
    -out "$tls/ca.pem" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign" 2>/dev/null || fail "cannot make the test CA"
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$tls/server.key" \
    -out "$tls/server.csr" 2>/dev/null || fail "cannot make the server key"
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$tls/ext"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
    -days 2 -extfile "$tls/ext" -out "$tls/server.pem" 2>/dev/null || fail "cannot sign the server certificate"

service_url=$(cat "$fixture/service_url")
service_port=${service_url##*:}
http_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
www=$work/www
mkdir -p "$www/files" "$www/service/orvane" "$work/nginx"
payload=e2e-payload.bin
head -c $((24 * 1024 * 1024 + 12345)) /dev/urandom >"$www/files/$payload"
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
worker_processes 1;
events { worker_connections 64; }
http {
    access_log $work/nginx/access.log;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    types { application/json json; application/octet-stream bin exe; }
    gzip off;
    server {
        listen 127.0.0.1:$http_port;
        root $www/files;
    }
    server {
        listen 127.0.0.1:$service_port ssl;
        server_name localhost;
        ssl_certificate $tls/server.pem;
        ssl_certificate_key $tls/server.key;
        root $www/service;
        location = /wp-json/orvane/v1/ping { return 204; }
    }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" >"$work/nginx/stdout.log" 2>&1 &
pids+=($!)
wait_until 10 "nginx listening" sh -c "ss -ltn | grep -q '127.0.0.1:$http_port '"
phase "test CA, nginx on 127.0.0.1:$http_port and https://localhost:$service_port"

# Processes of this prefix (Wine's processes show their Windows command line to ps).
prefix_processes() {
    local pid
    for pid in $(pgrep -f "${1:-[.]exe}"); do
        (tr '\0' '\n' <"/proc/$pid/environ") 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" &&
            echo "$pid $(tr '\0' ' ' <"/proc/$pid/cmdline")"
    done
}
orvane_listening() { ss -ltn | grep -q '127.0.0.1:61111 '; }
orvane_gone() { [ -z "$(prefix_processes 'Orvane[.]exe')" ] && ! ss -ltn | grep -q '127.0.0.1:61111 '; }
# As a crash would (Wine's taskkill /F missed an Orvane.exe that owned a console): the history
# was saved when the download completed. Wine may show a program as two processes for a moment,
# so every look kills what it finds.
kill_orvane() {
    local pid
    for pid in $(prefix_processes 'Orvane[.]exe' | cut -d' ' -f1); do kill -KILL "$pid" 2>/dev/null; done
    orvane_gone
}
end_orvane() { wait_until 20 "Orvane ended" kill_orvane; }

# --- 1. the silent install ----------------------------------------------------------------------
visible_windows() { xdotool search --onlyvisible --name '.' 2>/dev/null | wc -l; }
no_window() { [ "$(visible_windows)" -eq 0 ]; }
# wineboot's progress box may still be closing.
wait_until 15 "no window showing before the install" no_window
t_install=$(date +%s.%N)
wine "$setup" /SILENT >"$work/install.log" 2>&1 &
installer=$!
shown=0
while kill -0 "$installer" 2>/dev/null; do
    no_window || shown=1
    sleep 0.05
done
wait "$installer"
rc=$?
t_install=$(elapsed "$t_install" "$(date +%s.%N)")
[ $rc -eq 0 ] || fail "the silent install exited $rc"
[ $shown -eq 0 ] || fail "the silent install showed a window"
for f in Orvane.exe orvane-get.exe uninstall.exe navolet/navolet.exe Qt6Core.dll platforms/qwindows.dll \
    resources/app.ico resources/themes/light_theme.qss resources/themes/dark_theme.qss; do
    [ -f "$install_dir/$f" ] || fail "the install lacks $f"
done
[ ! -e "$install_dir/language.txt" ] || fail "a silent install wrote language.txt where there was none"
[ -f "$shortcut" ] || fail "no Start-menu entry at $shortcut"
win_install_dir=$(winepath -w "$install_dir")
reg_value() { wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"; }
reg_default() { wine reg query "$1" /ve 2>/dev/null | tr -d '\r' | sed -n 's/^ *(Default) *REG_SZ *//p'; }
reg_exists() { wine reg query "$1" >/dev/null 2>&1; }
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Orvane'
[ "$(reg_value "$uninstall_key" DisplayName)" = Orvane ] || fail "no DisplayName under $uninstall_key"
[ "$(reg_value "$uninstall_key" DisplayVersion)" = "$version" ] || fail "DisplayVersion is not $version"
[ "$(reg_value "$uninstall_key" InstallLocation)" = "$win_install_dir" ] ||
    fail "InstallLocation is not $win_install_dir"
quiet_uninstall=$(reg_value "$uninstall_key" QuietUninstallString)
[ -n "$quiet_uninstall" ] || fail "no QuietUninstallString"
host_keys=('HKCU\Software\Google\Chrome\NativeMessagingHosts\com.halcyra.orvane'
    'HKCU\Software\Chromium\NativeMessagingHosts\com.halcyra.orvane'
    'HKCU\Software\Microsoft\Edge\NativeMessagingHosts\com.halcyra.orvane'
    'HKCU\Software\Mozilla\NativeMessagingHosts\com.halcyra.orvane')
for key in "${host_keys[@]}"; do
    manifest=$(reg_default "$key")
    [ -n "$manifest" ] || fail "the browser host is not registered under $key"
    unix_manifest=$(winepath -u "$manifest")
    python3 - "$unix_manifest" "$win_install_dir\\navolet\\navolet.exe" <<'EOF' || fail "$key names a wrong manifest $manifest"
import json, sys
m = json.load(open(sys.argv[1], encoding="utf-8"))
assert m["name"] == "com.halcyra.orvane" and m["path"] == sys.argv[2] and m["type"] == "stdio", m
assert m.get("allowed_origins") or m.get("allowed_extensions"), m
EOF
done
cp "$install_dir/Orvane.exe" "$work/release-Orvane.exe"
phase "1. silent install of $(basename "$setup") ($(printf %.1f "$t_install") s): files, keys, no window"

# An interactive install over it, by keyboard as a user would: the language picked in the first
# question ("d": Deutsch) is the one written into language.txt.
wine "$setup" >"$work/install-ui.log" 2>&1 &
installer=$!
language_box() { xdotool search --onlyvisible --name '^Orvane$' | head -1 | grep .; }
wait_until 30 "the installer's language question" language_box
xdotool windowfocus "$(language_box)" 2>/dev/null
# Pick, OK, then Next on the welcome page and Install on the folder page: each key waits in the
# installer's queue for the page before it.
xdotool key --delay 300 d Return Return Return
language_written() { [ -f "$install_dir/language.txt" ]; }
wait_until 60 "the interactive install writing language.txt" language_written
# The finish page, with "Run Orvane" ticked: its Finish button (where the install page has a
# disabled Next) until the installer ends.
wizard=$(xdotool search --onlyvisible --name "Orvane" | head -1)
[ -n "$wizard" ] || fail "the installer's window went away before its finish page"
eval "$(xdotool getwindowgeometry --shell "$wizard")"
press_finish() {
    kill -0 "$installer" 2>/dev/null || return 0
    xdotool mousemove $((X + 361)) $((Y + 312)) click 1
    return 1
}
wait_until 30 "the interactive installer ending at Finish" press_finish
[ "$(tr -d '\r\n' <"$install_dir/language.txt")" = de ] ||
    fail "language.txt holds '$(cat "$install_dir/language.txt")', not the de picked"
wait_until 60 "Orvane started from the finish page" orvane_listening
end_orvane
phase "1. interactive install over it: Deutsch picked, language.txt de"

# --- 2. a download handed over by a second start ------------------------------------------------
(cd "$user_dir" && exec wine "$install_dir/Orvane.exe") >"$work/orvane-1.log" 2>&1 &
wait_until 60 "the installed Orvane.exe listening on 127.0.0.1:61111" orvane_listening
url=http://127.0.0.1:$http_port/$payload
# record_status URL: the status of the newest record of URL in downloads.json.
record_status() {
    python3 - "$app_data/downloads.json" "$1" <<'EOF'
import json, sys
try:
    records = json.load(open(sys.argv[1], encoding="utf-8"))
except (OSError, ValueError):
    sys.exit(1)
for r in records:
    if r.get("url") == sys.argv[2]:
        print(r.get("status"), r.get("filepath"), sep="\t")
        sys.exit(0)
sys.exit(1)
EOF
}
completed() { record_status "$url" | grep -q '^Completed	'; }

# A peer of another Unix user first (with the system's python3: one under root's home is not theirs
# to run): the listener drops it unread and acknowledges nothing. It is over before the second
# start connects, so its link would be in the history before that one's.
refused_url=http://127.0.0.1:$http_port/refused.bin
setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 - "$refused_url" <<'EOF'
import json, socket, sys
s = socket.create_connection(("127.0.0.1", 61111), timeout=10)
reply = b""
try:
    s.sendall(json.dumps({"url": sys.argv[1]}).encode())
    while True:
        chunk = s.recv(64)
        if not chunk:
            break
        reply += chunk
except OSError:
    pass
s.close()
sys.exit(3 if reply else 0)
EOF
rc=$?
[ $rc -ne 3 ] || fail "the listener acknowledged a hand-off from another user's peer"
[ $rc -eq 0 ] || fail "another user's peer could not reach the listener (exit $rc)"

# The second start: it exits 0 only once the listener has acknowledged the link.
t_second=$(date +%s.%N)
(cd "$user_dir" && exec timeout 60 wine "$install_dir/Orvane.exe" "$url") >"$work/orvane-second.log" 2>&1
rc=$?
t_second=$(elapsed "$t_second" "$(date +%s.%N)")
[ $rc -eq 0 ] || fail "the second Orvane.exe exited $rc: $(tr -d '\r' <"$work/orvane-second.log" | tail -3)"
# Its exit status is the program's own: a link too long for one hand-off is refused with 1.
long_url=$url?$(head -c 5000 /dev/zero | tr '\0' a)
(cd "$user_dir" && exec timeout 60 wine "$install_dir/Orvane.exe" "$long_url") >"$work/orvane-long.log" 2>&1
rc=$?
[ $rc -eq 1 ] && grep -q "Could not hand the link over" "$work/orvane-long.log" ||
    fail "a second start with a link over the hand-off limit exited $rc: $(tr -d '\r' <"$work/orvane-long.log" | tail -3)"
wait_until 120 "the handed-over download recorded Completed in downloads.json" completed
! record_status "$long_url" >/dev/null || fail "the link over the hand-off limit was taken"
! record_status "$refused_url" >/dev/null || fail "the listener took the link of another user's peer"
saved=$(record_status "$url" | cut -f2)
[ "$saved" = "$(winepath -w "$downloads")\\$payload" ] || fail "recorded path $saved is not in the Windows download folder"
cmp -s "$www/files/$payload" "$downloads/$payload" || fail "the downloaded file differs from the served one"
grep -q "\"HEAD /$payload " "$work/nginx/access.log" || fail "no HEAD probe reached nginx"
ranges=$(grep -c "\"GET /$payload .* 206 " "$work/nginx/access.log")
phase "2. another user's peer refused; a second start's link ($(printf %.1f "$t_second") s): $(du -h "$downloads/$payload" | cut -f1), $ranges ranges"

# --- 3. the update ------------------------------------------------------------------------------
end_orvane
cp "$fixture/Orvane.exe" "$install_dir/Orvane.exe"
newer=$(echo "$version" | awk -F. -v OFS=. '{ $NF = $NF + 1; print }')
cp "$setup" "$www/service/Orvane-Setup-$newer.exe"
signature=$(openssl pkeyutl -sign -rawin -inkey "$fixture/update.key" -in "$setup" | base64 -w0)
python3 - "$www/service/orvane/version.json" "$newer" "$service_url/Orvane-Setup-$newer.exe" "$signature" <<'EOF'
import json, sys
json.dump({"version": sys.argv[2], "download_url": sys.argv[3], "notes": "End-to-end test",
           "signature": sys.argv[4]}, open(sys.argv[1], "w"))
EOF
ca_win=$(winepath -w "$tls/ca.pem")
(cd "$user_dir" && CURL_CA_BUNDLE=$ca_win exec wine "$install_dir/Orvane.exe") >"$work/orvane-2.log" 2>&1 &
wait_until 60 "the service's Orvane.exe listening" orvane_listening
update_box() { xdotool search --onlyvisible --name '^Update Available$' | head -1 | grep .; }
wait_until 60 "the update offer (GET /orvane/version.json, then its box)" update_box
grep -q '"GET /orvane/version.json HTTP/1.1" 200' "$work/nginx/access.log" || fail "the manifest was not fetched"
box=$(update_box)
# Wine gives a window the keyboard when asked through XSetInputFocus; the default button is
# "Update Now".
xdotool windowfocus --sync "$box" 2>/dev/null || xdotool windowfocus "$box"
xdotool key --delay 50 Return
fetched() { grep -q "\"GET /Orvane-Setup-$newer.exe HTTP/1.1\" 200" "$work/nginx/access.log"; }
wait_until 60 "the installer downloaded after Update Now" fetched
phase "3. update offered, accepted, installer fetched over https"
# Orvane quits once the installer runs; the installer waits for it, replaces the program and
# starts the new one.
replaced() { cmp -s "$install_dir/Orvane.exe" "$work/release-Orvane.exe"; }
wait_until 90 "the silent update replacing Orvane.exe" replaced
wait_until 60 "the updated Orvane started and listening" orvane_listening
[ "$(tr -d '\r\n' <"$install_dir/language.txt")" = de ] || fail "the silent update changed language.txt"
completed || fail "the history lost the completed download over the update"
[ "$(reg_value "$uninstall_key" DisplayVersion)" = "$version" ] || fail "the Uninstall key went wrong in the update"
phase "3. installed silently over the quitting Orvane, new one started"

# --- 4. the silent uninstall --------------------------------------------------------------------
end_orvane
uninstaller=$(sed 's/^"\([^"]*\)".*/\1/' <<<"$quiet_uninstall")
wine "$uninstaller" /S >"$work/uninstall.log" 2>&1 || fail "the silent uninstall exited $?"
# The uninstaller runs on from a copy of itself in the temporary folder.
wait_until 60 "the uninstall removing $install_dir" sh -c "[ ! -e '$install_dir' ]"
wait_until 30 "the uninstall removing its key" sh -c "! wine reg query '$uninstall_key' >/dev/null 2>&1"
[ ! -e "$shortcut" ] || fail "the Start-menu entry is left"
for key in "${host_keys[@]}"; do
    ! reg_exists "$key" || fail "$key is left"
done
[ ! -e "$app_data/native-messaging" ] || fail "the browser host's manifests are left in $app_data/native-messaging"
for f in settings.json downloads.json; do
    [ -f "$app_data/$f" ] || fail "the uninstall took the user's $f"
done
completed || fail "the history lost the completed download in the uninstall"
cmp -s "$www/files/$payload" "$downloads/$payload" || fail "the uninstall touched the downloaded file"
wine reg export HKCU "$(winepath -w "$work/hkcu.reg")" >/dev/null 2>&1 || fail "cannot export HKCU"
# Wine's own caches of programs that ran are not ours (nor are they on Windows).
left=$(iconv -f UTF-16LE -t UTF-8 "$work/hkcu.reg" | tr -d '\r' |
    awk '/^\[/ { key = $0 } tolower($0) ~ /orvane|halcyra/ { print key " " $0 }' |
    grep -v -i 'MuiCache\|\\Wine\\' || true)
[ -z "$left" ] || fail "HKCU still names Orvane: $left"
phase "4. silent uninstall: program, entry and keys gone, user data kept"
printf 'installer_e2e: passed in %.0f s\n' "$(elapsed "$t_start" "$(date +%s.%N)")"
