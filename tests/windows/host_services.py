#!/usr/bin/env python3
"""Starts Linux programs for a Windows test program running under Wine.

Wine starts a Linux program from a Windows one, but hands back no process to
wait for or to stop, so the tests' servers (nginx), openssl and mount are run
from here instead. Listens on 127.0.0.1 (a free port, printed on the first
line of standard output) in the test's own network namespace; each connection
carries one JSON line and gets JSON lines back:

  {"argv": [...], "cwd": "..."}  -> {"pid": N} or {"error": "..."}, then, once it
      has ended, {"exit": CODE, "output": BASE64}. A line {"signal": "term"|"kill"}
      signals it; a connection that closes first kills it.
  {"which": NAME, "dirs": [...]}  -> {"path": "/usr/sbin/nginx"} ("" if missing)
  {"uid": true}                   -> {"uid": 0}

Exit codes: the program's own, or 128 + the signal that ended it.
"""
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading

children = set()
children_lock = threading.Lock()


def send(conn, obj):
    conn.sendall((json.dumps(obj) + "\n").encode())


def run(conn, reader, request):
    try:
        process = subprocess.Popen(
            request["argv"], cwd=request.get("cwd") or None, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    except (OSError, ValueError, TypeError) as e:
        send(conn, {"error": "%s: %s" % (request.get("argv"), e)})
        return
    with children_lock:
        children.add(process)
    send(conn, {"pid": process.pid})
    output = []
    collector = threading.Thread(target=lambda: output.append(process.stdout.read()), daemon=True)
    collector.start()

    def watch_client():
        # Signals from the test; its hang-up ends the program too.
        for line in reader:
            try:
                which = json.loads(line).get("signal")
            except ValueError:
                continue
            if process.poll() is None:
                process.send_signal(signal.SIGKILL if which == "kill" else signal.SIGTERM)
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()

    threading.Thread(target=watch_client, daemon=True).start()
    code = process.wait()
    collector.join()
    with children_lock:
        children.discard(process)
    try:
        send(conn, {"exit": code if code >= 0 else 128 - code,
                    "output": base64.b64encode(b"".join(output)).decode()})
    except OSError:
        pass


def serve(conn):
    with conn:
        reader = conn.makefile("r", encoding="utf-8", errors="replace")
        line = reader.readline()
        try:
            request = json.loads(line)
        except ValueError:
            return
        if "which" in request:
            name = request["which"]
            found = shutil.which(name) or shutil.which(name, path=os.pathsep.join(request.get("dirs", [])))
            send(conn, {"path": found or ""})
        elif "uid" in request:
            send(conn, {"uid": os.geteuid()})
        elif "argv" in request:
            run(conn, reader, request)


def stop(*_):
    with children_lock:
        for process in children:
            if process.poll() is None:
                process.kill()
    os._exit(0)


def main():
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)
    sys.stdout.close()
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
