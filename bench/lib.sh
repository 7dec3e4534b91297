# shellcheck shell=bash
# Sourced by the bench scripts: the set-ups they share.

# offscreen_work BUILD_DIR: $bin, the build's programs; a throwaway folder
# $work (removed on exit) with an app data folder and a runtime folder, and the
# environment of an offscreen Orvane that uses them; $history, its download list.
offscreen_work() {
    # shellcheck disable=SC2034  # the caller's
    bin="$1/bin"
    work="$(mktemp -d)"
    trap 'rm -rf "$work"' EXIT
    mkdir -p "$work/appdata/Ferrowind" "$work/runtime"
    chmod 700 "$work/runtime"
    export APPDATA="$work/appdata" HOME="$work" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=offscreen
    # shellcheck disable=SC2034  # the caller's
    history="$work/appdata/Ferrowind/downloads.json"
}

# Our own nginx under $work/nginx. nginx_work: its folders, and on exit nginx
# stopped and $work removed (unless KEEP=1). free_port: $port, a free port of
# 127.0.0.1. start_nginx WORKERS CONNECTIONS: the server's own lines of the
# http block come on standard input; returns once the port accepts.
nginx_work() {
    mkdir -p "$work"/{nginx/logs,nginx/tmp}
    nginx_pid=
    trap nginx_cleanup EXIT
}

# shellcheck disable=SC2317  # called by the trap
nginx_cleanup() {
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
    [ "${KEEP:-0}" = 1 ] || rm -rf "$work"
}

free_port() {
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
        echo $((20000 + RANDOM % 30000)))
}

start_nginx() {
    local user_line=
    [ "$(id -u)" = 0 ] && user_line="user root root;"
    {
        cat <<CONF
daemon off;
worker_processes $1;
$user_line
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections $2; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
CONF
        cat
        echo "}"
    } >"$work/nginx/nginx.conf"
    nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
    nginx_pid=$!
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
        sleep 0.05
    done
    echo "nginx did not start" >&2
    cat "$work/nginx/logs/error.log" >&2
    exit 1
}

# An X server of our own with a tray on it, for the programs started after:
# DISPLAY exported, both added to the caller's pids array (stopped on exit).
xvfb_with_tray() {
    exec 3>"$work/display"
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
    pids+=($!)
    for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
    DISPLAY=":$(tr -d '\n' <"$work/display")"
    export DISPLAY
    trayer --edge top --align right --widthtype request --height 32 >/dev/null 2>&1 &
    pids+=($!)
    sleep 1
}
