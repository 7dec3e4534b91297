#!/usr/bin/env python3
"""The time from an extension's sendNativeMessage to Orvane's first request for
the link, in headless Chromium and in headless Firefox, with Orvane running.
Also the time until sendNativeMessage settles (navolet's whole round).

    browser_first_request.py BUILD_DIR WORK_DIR RUNS   (from bench/browser_first_request.sh)

Each link points at a local listener that notes when a request for it arrives
and answers with a 4-byte file, so Orvane's rows finish at once. The first message of each
browser starts its host machinery and is shown on its own.
"""
import base64
import fcntl
import json
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

HOST_NAME = "com.halcyra.orvane"


class Listener:
    """Accepts, reads the request line, notes the wall time of its arrival, and
    answers with a 4-byte file."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.first = {}
        self.lock = threading.Lock()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            conn, _ = self.sock.accept()
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        data = b""
        while b"\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
        now = time.time() * 1000
        method, path = data.split(b" ")[:2]
        path = path.decode("latin-1")
        with self.lock:
            self.first.setdefault(path, now)
        # A tiny whole file: the row completes and frees its place in the queue.
        try:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\n" +
                         (b"" if method == b"HEAD" else b"data"))
        finally:
            conn.close()

    def wait_for(self, path, timeout=10):
        end = time.time() + timeout
        while time.time() < end:
            with self.lock:
                if path in self.first:
                    return self.first[path]
            time.sleep(0.002)
        return None


def sum_up(name, firsts, rests):
    def ms(v):
        return f"{v:.0f} ms" if v is not None else "none"
    lat = [r[0] for r in rests if r[0] is not None]
    rnd = [r[1] for r in rests]
    lat.sort()
    rnd.sort()
    print(f"{name}: first message: request after {ms(firsts[0])}, settled after {ms(firsts[1])}")
    if lat:
        p90 = lat[min(len(lat) - 1, int(0.9 * len(lat)))]
        print(f"{name}: next {len(rests)}: request after median {statistics.median(lat):.1f} ms "
              f"(min {lat[0]:.1f}, p90 {p90:.1f}, max {lat[-1]:.1f}); "
              f"settled after median {statistics.median(rnd):.1f} ms")
    if len(lat) < len(rests):
        print(f"{name}: {len(rests) - len(lat)} links never reached the listener")


def measure(name, send, listener, runs):
    results = []
    for i in range(runs + 1):
        path = f"/{name.lower()}-{i}.bin"
        started, settled = send(f"http://127.0.0.1:{listener.port}{path}")
        seen = listener.wait_for(path)
        results.append((None if seen is None else seen - started, settled - started))
    sum_up(name, results[0], results[1:])


# --- Chromium over its DevTools pipe -------------------------------------------------------------

def chromium(build, work, listener, runs):
    program = "/usr/lib/chromium/chromium"
    if not os.access(program, os.X_OK):
        print("Chromium: not installed")
        return
    profile = os.path.join(work, "chromium")
    os.makedirs(os.path.join(profile, "NativeMessagingHosts"))
    extension = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", "browser", "extension"))
    manifest = json.load(open(os.path.join(extension, "manifest.json")))
    digest = __import__("hashlib").sha256(base64.b64decode(manifest["key"])).hexdigest()[:32]
    ext_id = "".join(chr(ord("a") + int(c, 16)) for c in digest)
    with open(os.path.join(profile, "NativeMessagingHosts", HOST_NAME + ".json"), "w") as f:
        json.dump({"name": HOST_NAME, "description": "bench", "type": "stdio",
                   "path": os.path.join(build, "lib", "orvane", "navolet"),
                   "allowed_origins": [f"chrome-extension://{ext_id}/"]}, f)
    r1, w1 = os.pipe()
    r2, w2 = os.pipe()
    r1, w1, r2, w2 = [fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 20) for fd in (r1, w1, r2, w2)]

    def child():
        os.dup2(r1, 3)
        os.dup2(w2, 4)
    proc = subprocess.Popen(
        [program, "--headless=new", "--no-sandbox", "--user-data-dir=" + profile,
         "--load-extension=" + extension, "--disable-extensions-except=" + extension, "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync", "--disable-gpu",
         "--remote-debugging-pipe", "about:blank"],
        preexec_fn=child, close_fds=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(r1)
    os.close(w2)
    state = {"buf": b"", "id": 0}

    def call(method, params=None, session=None):
        state["id"] += 1
        message = {"id": state["id"], "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(w1, json.dumps(message).encode() + b"\0")
        while True:
            while b"\0" not in state["buf"]:
                state["buf"] += os.read(r2, 65536)
            end = state["buf"].index(b"\0")
            answer = json.loads(state["buf"][:end])
            state["buf"] = state["buf"][end + 1:]
            if answer.get("id") == state["id"]:
                return answer

    def evaluate(session, expression):
        answer = call("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                           "returnByValue": True}, session)
        return answer.get("result", {}).get("result", {}).get("value")
    try:
        worker = None
        end = time.time() + 20
        while worker is None and time.time() < end:
            for t in call("Target.getTargets")["result"]["targetInfos"]:
                if t["type"] == "service_worker" and t["url"].startswith(f"chrome-extension://{ext_id}/"):
                    worker = t["targetId"]
            time.sleep(0.05)
        session = call("Target.attachToTarget", {"targetId": worker, "flatten": True})["result"]["sessionId"]
        while evaluate(session, "typeof chrome.runtime.sendNativeMessage") != "function":
            time.sleep(0.05)
        measure("Chromium", lambda url: send_in(evaluate, session, url), listener, runs)
    finally:
        os.close(w1)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def send_in(evaluate, target, url, prefix="chrome"):
    value = evaluate(target, "(async () => { const t = Date.now(); try { await %s.runtime.sendNativeMessage(%s, "
                             "{url: %s}); } catch (e) { console.log('bench: ' + e); } return JSON.stringify([t, Date.now()]); })()"
                     % (prefix, json.dumps(HOST_NAME), json.dumps(url)))
    started, settled = json.loads(value)
    return started, settled


# --- Firefox over WebDriver BiDi ---------------------------------------------------------------

class WebSocket:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(f"GET /session HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                          f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n"
                          .encode())
        data = b""
        while b"\r\n\r\n" not in data:
            data += self.sock.recv(4096)
        _, self.buf = data.split(b"\r\n\r\n", 1)
        self.next_id = 0

    def _need(self, n):
        while len(self.buf) < n:
            self.buf += self.sock.recv(65536)

    def _frame(self):
        self._need(2)
        n, off = self.buf[1] & 127, 2
        if n == 126:
            self._need(4)
            n, off = struct.unpack(">H", self.buf[2:4])[0], 4
        elif n == 127:
            self._need(10)
            n, off = struct.unpack(">Q", self.buf[2:10])[0], 10
        self._need(off + n)
        data, self.buf = self.buf[off:off + n], self.buf[off + n:]
        return data

    def call(self, method, params=None):
        self.next_id += 1
        data = json.dumps({"id": self.next_id, "method": method, "params": params or {}}).encode()
        header = bytes([0x81])
        if len(data) < 126:
            header += bytes([0x80 | len(data)])
        elif len(data) < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", len(data))
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", len(data))
        mask = os.urandom(4)
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))
        while True:
            message = json.loads(self._frame())
            if message.get("id") == self.next_id:
                return message


def firefox(build, work, listener, runs):
    program = shutil.which("firefox-esr")
    if not program:
        print("Firefox: not installed")
        return
    xpi = os.path.join(build, "share", "orvane", "orvane-firefox.xpi")
    gecko_id = json.loads(__import__("zipfile").ZipFile(xpi).read("manifest.json"))[
        "browser_specific_settings"]["gecko"]["id"]
    uuid = "6f0c3e0a-93b5-4c9e-a7f4-0d2b8e51c7a4"
    home = os.path.join(work, "firefox-home")
    profile = os.path.join(work, "firefox-profile")
    os.makedirs(os.path.join(home, ".mozilla", "native-messaging-hosts"))
    os.makedirs(os.path.join(profile, "extensions"))
    with open(os.path.join(home, ".mozilla", "native-messaging-hosts", HOST_NAME + ".json"), "w") as f:
        json.dump({"name": HOST_NAME, "description": "bench", "type": "stdio",
                   "path": os.path.join(build, "lib", "orvane", "navolet"), "allowed_extensions": [gecko_id]}, f)
    shutil.copy(xpi, os.path.join(profile, "extensions", gecko_id + ".xpi"))
    prefs = {"xpinstall.signatures.required": False, "extensions.autoDisableScopes": 0,
             "extensions.enabledScopes": 15, "extensions.webextensions.uuids": json.dumps({gecko_id: uuid}),
             "browser.shell.checkDefaultBrowser": False, "datareporting.policy.dataSubmissionEnabled": False}
    with open(os.path.join(profile, "user.js"), "w") as f:
        for name, value in prefs.items():
            f.write(f"user_pref({json.dumps(name)}, {json.dumps(value)});\n")
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    proc = subprocess.Popen([program, "--headless", "--no-remote", "-profile", profile,
                             f"--remote-debugging-port={port}", "--remote-allow-system-access", "about:blank"],
                            env=dict(os.environ, HOME=home), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        end = time.time() + 30
        while True:
            try:
                ws = WebSocket(port)
                break
            except OSError:
                if time.time() > end:
                    raise
                time.sleep(0.05)
        ws.call("session.new", {"capabilities": {}})
        window = ws.call("browsingContext.getTree", {"moz:scope": "chrome"})["result"]["contexts"][0]["context"]

        def evaluate(context, expression):
            answer = ws.call("script.evaluate", {"expression": expression, "target": {"context": context},
                                                 "awaitPromise": True})
            return answer.get("result", {}).get("result", {}).get("value")
        evaluate(window, "gBrowser.addTab('moz-extension://%s/options.html', {triggeringPrincipal: "
                         "Services.scriptSecurityManager.getSystemPrincipal()}); 'ok'" % uuid)
        page = None
        while page is None:
            for c in ws.call("browsingContext.getTree")["result"]["contexts"]:
                if c["url"].startswith(f"moz-extension://{uuid}/"):
                    page = c["context"]
            time.sleep(0.05)
        # The background's own chrome object, as the add-on's code calls it.
        while evaluate(page, "chrome.runtime.getBackgroundPage().then(bg => typeof bg.chrome.runtime"
                             ".sendNativeMessage)") != "function":
            time.sleep(0.05)
        evaluate(page, "chrome.runtime.getBackgroundPage().then(bg => { window.bg = bg; return 'ok'; })")
        measure("Firefox", lambda url: send_in(evaluate, page, url, "bg.chrome"), listener, runs)
        ws.call("browser.close")
    finally:
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    build, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    listener = Listener()
    orvane = subprocess.Popen([os.path.join(build, "bin", "orvane")], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        end = time.time() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", 61111), 0.2).close()
                break
            except OSError:
                if time.time() > end:
                    sys.exit("Orvane did not start listening")
                time.sleep(0.05)
        chromium(build, work, listener, runs)
        firefox(build, work, listener, runs)
    finally:
        orvane.terminate()
        orvane.wait(15)


if __name__ == "__main__":
    main()
