#!/usr/bin/env python3
"""Links handed to a running Orvane from outside, timed until its history file
says every one of them is "Completed".

    handoff_to_end.py wait-listener
        returns once 127.0.0.1:61111 accepts (an empty connection, which
        Orvane ignores); exit 1 after 30 s.
    handoff_to_end.py run URL_LIST HISTORY_FILE
        one connection per link, then polls the file; prints
        "all_ms=... sent_ms=... saves_seen=..." (sent_ms: until the last link
        was taken; saves_seen: how many times the file was replaced
        meanwhile). Exit 1 when 120 s pass first.

The newest records lead the file, so only its head is read at each change:
the file is tens of megabytes and the poller must not compete with Orvane.
"""
import json
import os
import re
import socket
import sys
import time

PORT = 61111


def wait_listener():
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", PORT), timeout=0.5):
                return 0
        except OSError:
            time.sleep(0.01)
    return 1


RECORD = re.compile(rb'"url": "([^"]*)",.*?"status": "([^"]*)"', re.S)


def completed_in_head(path, urls, head_bytes):
    try:
        with open(path, "rb") as f:
            head = f.read(head_bytes)
    except OSError:
        return 0
    done = 0
    for m in RECORD.finditer(head):
        if m.group(2) == b"Completed" and m.group(1) in urls:
            done += 1
    return done


def run(url_list, history):
    with open(url_list) as f:
        links = [line.strip() for line in f if line.strip()]
    urls = {u.encode() for u in links}
    # Each record takes a few hundred bytes; generous, still a small read.
    head_bytes = 1024 * len(links) + 65536
    start = time.monotonic()
    for link in links:
        with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
            s.sendall(json.dumps({"url": link}).encode())
            # Open until the listener has read it and closes (its answer, if
            # any, is read and dropped): a sender gone too soon leaves a
            # connection the listener cannot tell the owner of.
            try:
                s.shutdown(socket.SHUT_WR)
                while s.recv(4096):
                    pass
            except OSError:
                pass  # closed already: read and taken
    sent_ms = (time.monotonic() - start) * 1000
    last = None
    saves = 0
    deadline = start + 120
    while time.monotonic() < deadline:
        try:
            st = os.stat(history)
            stamp = (st.st_ino, st.st_mtime_ns, st.st_size)
        except OSError:
            stamp = None
        if stamp != last:
            last = stamp
            saves += 1
            done = completed_in_head(history, urls, head_bytes)
            if os.environ.get("HANDOFF_TRACE"):
                print(f"{(time.monotonic() - start) * 1000:.0f} ms: {done} completed {stamp}", file=sys.stderr)
            if done == len(urls):
                print(f"all_ms={(time.monotonic() - start) * 1000:.0f} sent_ms={sent_ms:.0f} saves_seen={saves}")
                return 0
        time.sleep(0.005)
    now = os.stat(history)
    print(f"all_ms=timeout last_stamp={last} now={(now.st_ino, now.st_mtime_ns, now.st_size)} "
          f"completed_now={completed_in_head(history, urls, head_bytes)}")
    return 1


if __name__ == "__main__":
    if sys.argv[1:2] == ["wait-listener"]:
        sys.exit(wait_listener())
    if sys.argv[1:2] == ["run"] and len(sys.argv) == 4:
        sys.exit(run(sys.argv[2], sys.argv[3]))
    print(__doc__, file=sys.stderr)
    sys.exit(2)
