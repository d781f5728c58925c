#!/usr/bin/python3
"""Another account's web server on this machine, for the browser test: two ports on 127.0.0.1 that record every
request they receive, as a thief of the panel's token would.

    hostile_site.py

Prints [PORT1, PORT2] first, then, for every request, one JSON line {"port", "path", "headers"}; and for a
report that its own page posts (/report), {"report": what the page's script could read}. Ends at the end of its
input.

  /                a page with a link to the other port's /by-link, whose script reports what it can read of
                   cookies and storage
  /redirect        302 to the other port's /by-redirect
  anything else    a small page, which reports as / does
"""
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORTS = []
LOCK = threading.Lock()

PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>elsewhere</title></head><body>
<a id="link" href="http://127.0.0.1:%d/by-link">a link</a>
<script>
const seen = {cookie: document.cookie, session: Object.entries(sessionStorage), local: Object.entries(localStorage),
              url: location.href, referrer: document.referrer};
fetch('/report', {method: 'POST', body: JSON.stringify(seen)}).then(() => { document.title = 'reported'; });
</script></body></html>
"""


def say(record):
    with LOCK:
        print(json.dumps(record), flush=True)


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def other(self):
        return PORTS[1] if self.server.server_address[1] == PORTS[0] else PORTS[0]

    def record(self):
        say({"port": self.server.server_address[1], "path": self.path, "headers": dict(self.headers.items())})

    def do_GET(self):
        self.record()
        if self.path == "/redirect":
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:%d/by-redirect" % self.other())
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = (PAGE % self.other()).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        self.record()
        length = int(self.headers.get("Content-Length", "0"))
        say({"report": json.loads(self.rfile.read(length) or b"{}")})
        self.send_response(204)
        self.end_headers()


def main():
    servers = [ThreadingHTTPServer(("127.0.0.1", 0), Handler) for _ in range(2)]
    PORTS.extend(server.server_address[1] for server in servers)
    say(PORTS)
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
