#!/usr/bin/env python3
"""The browser road timed from the extension's call to Orvane's row, in a real
headless Chromium with our extension and navolet: for a running Orvane and for
one navolet has to start. Prints the median and the spread of each.

    bench/browser_handoff.py BUILD_DIR [RUNS]   (inside a network namespace: bench/browser_handoff.sh)

The clock starts when the DevTools command that makes the extension hand a
link over is written, and stops when the link's record is in Orvane's history
file: each link points at a closed port, so its download fails at once, and
that failure saves the list. (The row itself exists a few milliseconds
earlier.) The extension's own entry point is used, whichever the build has.
"""
import json
import os
import pathlib
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

CHROMIUM = "/usr/lib/chromium/chromium"
EXTENSION_ID = "jfioncineiehabodnbciejkkjpalgalf"
HOST = "com.halcyra.orvane"


class DevTools:
    def __init__(self, to_fd, from_fd):
        self.to_fd, self.from_fd, self.next_id, self.buffer = to_fd, from_fd, 0, b""

    def send(self, method, params=None, session=None):
        self.next_id += 1
        command = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            command["sessionId"] = session
        os.write(self.to_fd, json.dumps(command).encode() + b"\0")
        return self.next_id

    def answer(self, wanted, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            end = self.buffer.find(b"\0")
            if end >= 0:
                message = json.loads(self.buffer[:end])
                self.buffer = self.buffer[end + 1 :]
                if message.get("id") == wanted:
                    return message
                continue
            self.buffer += os.read(self.from_fd, 65536)
        raise TimeoutError("no DevTools answer")

    def call(self, method, params=None, session=None):
        return self.answer(self.send(method, params, session))

    def evaluate(self, session, expression):
        answer = self.call(
            "Runtime.evaluate", {"expression": expression, "awaitPromise": True, "returnByValue": True}, session
        )
        return answer.get("result", {}).get("result", {}).get("value")


def port_answers(port=61111):
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", port)) == 0


def history_urls(path):
    try:
        return [r.get("url") for r in json.loads(path.read_text())]
    except (OSError, ValueError):
        return []


def orvane_pids(orvane, appdata):
    found = []
    marker = ("APPDATA=" + appdata).encode()
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if os.readlink(entry / "exe") != orvane:
                continue
            if marker in (entry / "environ").read_bytes().split(b"\0"):
                found.append(int(entry.name))
        except OSError:
            pass
    return found


def main():
    build = pathlib.Path(sys.argv[1]).resolve()
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    orvane = str(build / "bin" / "orvane")
    navolet = str(build / "lib" / "orvane" / "navolet")
    extension = str(pathlib.Path(__file__).resolve().parent.parent / "browser" / "extension")
    work = pathlib.Path(tempfile.mkdtemp())
    appdata, home, profile = work / "appdata", work / "home", work / "profile"
    for d in (appdata / "Ferrowind", home, profile / "NativeMessagingHosts", work / "runtime"):
        d.mkdir(parents=True)
    (work / "runtime").chmod(0o700)
    (profile / "NativeMessagingHosts" / (HOST + ".json")).write_text(
        json.dumps(
            {
                "name": HOST,
                "description": "Orvane",
                "path": navolet,
                "type": "stdio",
                "allowed_origins": [f"chrome-extension://{EXTENSION_ID}/"],
            }
        )
    )
    env = dict(os.environ, APPDATA=str(appdata), HOME=str(home), QT_QPA_PLATFORM="offscreen",
               XDG_RUNTIME_DIR=str(work / "runtime"))
    history = appdata / "Ferrowind" / "downloads.json"

    to_r, to_w = os.pipe()
    from_r, from_w = os.pipe()

    # Descriptors 3 and 4 are the only ones the browser inherits (the pipe ends
    # are not inheritable; dup2 makes its copies so).
    def child_fds():
        reads, writes = os.dup(to_r), os.dup(from_w)  # above 4, whatever the pipes got
        os.dup2(reads, 3)
        os.dup2(writes, 4)

    chromium = subprocess.Popen(
        [CHROMIUM, "--headless=new", "--no-sandbox", f"--user-data-dir={profile}", f"--load-extension={extension}",
         f"--disable-extensions-except={extension}", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--disable-gpu", "--remote-debugging-pipe", "about:blank"],
        env=env, preexec_fn=child_fds, close_fds=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    os.close(to_r)
    os.close(from_w)
    devtools = DevTools(to_w, from_r)
    worker = None
    deadline = time.monotonic() + 20
    while worker is None and time.monotonic() < deadline:
        for t in devtools.call("Target.getTargets")["result"]["targetInfos"]:
            if t["type"] == "service_worker" and t["url"].startswith(f"chrome-extension://{EXTENSION_ID}/"):
                worker = t["targetId"]
        time.sleep(0.05)
    session = devtools.call("Target.attachToTarget", {"targetId": worker, "flatten": True})["result"]["sessionId"]
    while devtools.evaluate(session, "typeof handOverLink + typeof sendToOrvane") not in (
        "functionfunction", "undefinedfunction"):
        time.sleep(0.05)
    new_api = devtools.evaluate(session, "typeof handOverLink") == "function"

    closed_port = 9  # nothing listens: each download fails at once and saves the list
    counter = [0]

    def one(start_orvane_first):
        counter[0] += 1
        link = f"http://127.0.0.1:{closed_port}/bench-{counter[0]}.bin"
        call = f"handOverLink({json.dumps(link)}, '')" if new_api else f"sendToOrvane({json.dumps(link)})"
        started = time.monotonic()
        wanted = devtools.send("Runtime.evaluate", {"expression": call, "awaitPromise": True}, session)
        while link not in history_urls(history):
            if time.monotonic() - started > 20:
                raise TimeoutError("no row for " + link)
            time.sleep(0.001)
        elapsed = (time.monotonic() - started) * 1000
        devtools.answer(wanted)
        return elapsed

    figures = {}
    # A running Orvane.
    running = subprocess.Popen([orvane, "--tray"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not port_answers():
        time.sleep(0.02)
    one(False)  # the worker's first message starts slower
    figures["running"] = [one(False) for _ in range(runs)]
    running.terminate()
    running.wait(15)

    # One navolet starts each time.
    started_runs = []
    for _ in range(max(5, runs // 2)):
        while port_answers():
            time.sleep(0.02)
        started_runs.append(one(True))
        for pid in orvane_pids(orvane, str(appdata)):
            os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + 15
        while orvane_pids(orvane, str(appdata)) and time.monotonic() < deadline:
            time.sleep(0.02)
    figures["started"] = started_runs

    os.close(to_w)
    chromium.wait(10)
    for name, values in figures.items():
        values.sort()
        print(f"{name}: sendNativeMessage_to_row_ms median={statistics.median(values):.1f} "
              f"min={values[0]:.1f} max={values[-1]:.1f} runs={len(values)}")


if __name__ == "__main__":
    main()
