#!/usr/bin/python3
"""Connections without the token that never let go, as a hostile local account floods the panel server:

    flood.py PORT COUNT

COUNT connections to 127.0.0.1:PORT, each sending a request without the token, reading its 401, then sending a
byte every 100 ms for as long as the server takes them (the end of the server's answer is no reason to stop),
and connecting again as soon as a byte is refused. Prints
"ready" once COUNT connections have been made; at the end of its input (or SIGTERM) prints what it did as JSON:
{"connects", "refusals", "resets"}.
"""
import errno
import json
import selectors
import signal
import socket
import sys
import time

REQUEST = b"GET /api/meter HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    selector = selectors.DefaultSelector()
    figures = {"connects": 0, "refusals": 0, "resets": 0}
    ready = False
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    selector.register(sys.stdin, selectors.EVENT_READ, "stdin")

    def open_one():
        sock = socket.socket()
        sock.setblocking(False)
        error = sock.connect_ex(("127.0.0.1", port))
        if error not in (0, errno.EINPROGRESS):
            sock.close()
            figures["resets"] += 1
            return False
        selector.register(sock, selectors.EVENT_WRITE, "connecting")
        return True

    holding = set()  # read to their end: bytes still go out, nothing comes in

    def close_one(sock):
        if sock in holding:
            holding.discard(sock)
        else:
            selector.unregister(sock)
        sock.close()

    pending = count  # connections still to open (again)
    next_trickle = time.monotonic() + 0.1
    while not stop:
        while pending:
            if not open_one():
                break
            pending -= 1
        timeout = max(0.0, next_trickle - time.monotonic())
        for key, events in selector.select(timeout):
            if key.data == "stdin":
                if not sys.stdin.buffer.read1(4096):
                    stop.append(True)
                continue
            sock = key.fileobj
            try:
                if key.data == "connecting":
                    sock.send(REQUEST)
                    figures["connects"] += 1
                    selector.modify(sock, selectors.EVENT_READ, "open")
                    continue
                data = sock.recv(65536)
                if data.startswith(b"HTTP/1.1 401"):
                    figures["refusals"] += 1
                if not data:  # the server's end of its answer: hold on, sending
                    selector.unregister(sock)
                    holding.add(sock)
                continue
            except OSError:
                figures["resets"] += 1
            close_one(sock)
            pending += 1
        if not ready and figures["connects"] >= count:
            ready = True
            print("ready", flush=True)
        if time.monotonic() >= next_trickle:
            next_trickle = time.monotonic() + 0.1
            trickled = [key.fileobj for key in selector.get_map().values() if key.data == "open"]
            for sock in trickled + list(holding):
                try:
                    sock.send(b"x")
                except OSError:
                    figures["resets"] += 1
                    close_one(sock)
                    pending += 1
    print(json.dumps(figures), flush=True)


if __name__ == "__main__":
    main()
