#!/usr/bin/python3
"""The panel server's connection rules, tokens and session, from the host with Python's http.client and raw
sockets, against `quorvin --sim serve` or, on Windows, `quorvin.exe --sim serve` under Wine:

    endpoint_test.py GROUP -- SERVER-COMMAND...

GROUP is rules (refusals, hidden requests behind them, one framing rule for every route, strict parsing, HEAD,
JSON types and depth, a stalled body, tokens and the token file, both loopbacks of localhost, a second server
on the port), floods (connections without the token that never let go, slow and idle clients beside normal
requests, SIGTERM under them) or session (SIGHUP, SIGQUIT and kill -9 after a change, what a killed server left
behind, a second run on the same state). What the virtual instrument was sent is read from its state file,
which the server saves after every acknowledged change.

Another account, where a case needs one: uid 65534 through setpriv (root only; the case is skipped with its
reason otherwise).
"""
import http.client
import json
import os
import re
import resource
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import panel_url

COMMAND = []
WINE = False
PATIENCE = 120  # seconds: a guard against a hang, not a measure (a fresh Wine prefix starts slowly)
FLOOD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "flood.py")
HIDDEN = b'{"name": "DSOSetTimeBase", "args": [0, 3]}'
HIDDEN_SET = re.compile(rb"^slot 0 set 28 0 3$", re.M)


class Server:
    """The server on a free loopback port; its URL and port read from the line it prints, and its token got for
    the one-time code in it, as the page gets it."""

    def __init__(self, folder, options=(), state="instrument.state", env=None, listen="127.0.0.1:0"):
        self.state = os.path.join(folder, state)
        arguments = COMMAND + ["--sim", "--sim-state", self.state, "serve", "--listen", listen] + list(options)
        # A group of its own: under Wine the server runs below a launcher, and the whole group is stopped.
        self.process = subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=dict(os.environ, **(env or {})), start_new_session=True)
        self.line = self.process.stdout.readline().decode(errors="replace")
        printed = panel_url.parse(self.line)
        self.host, self.port, self.code = printed if printed else ("", 0, "")
        self.token = panel_url.exchange("127.0.0.1", self.port, self.code, PATIENCE)[1] if self.code else ""

    def stop(self, how=signal.SIGTERM):
        """Sends `how` (on Windows under Wine, which has no signals to pass on, the end is a kill) and waits."""
        if WINE:
            how = signal.SIGKILL
        if self.process.poll() is None:
            os.killpg(self.process.pid, how) if how == signal.SIGKILL else self.process.send_signal(how)
        try:
            self.process.wait(PATIENCE)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("the server did not end after signal %d" % how)
        return self.process.returncode if not WINE else 0

    def kill(self):
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()

    def errors(self):
        return self.process.stderr.read().decode(errors="replace") if self.process.poll() is not None else ""

    def saved(self):
        try:
            with open(self.state, "rb") as file:
                return file.read()
        except FileNotFoundError:
            return b""

    def headers(self, extra=None):
        headers = {"Authorization": "Bearer " + self.token} if self.token else {}
        headers.update(extra or {})
        return headers

    def request(self, method, path, body=None, headers=None, auth=True):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=PATIENCE)
        try:
            connection.request(method, path, body=body, headers=self.headers(headers) if auth else (headers or {}))
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def control(self, name, args, **extra):
        body = json.dumps(dict({"name": name, "args": args}, **extra))
        return self.request("POST", "/api/control", body, {"Content-Type": "application/json"})


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=PATIENCE)


def exchange(port, data):
    """Sends `data` as it stands and reads until the server closes the connection."""
    with connect(port) as sock:
        sock.sendall(data)
        received = b""
        while True:
            try:
                piece = sock.recv(65536)
            except ConnectionResetError:
                break
            if not piece:
                break
            received += piece
        return received


def hidden_request(token):
    bearer = b"Authorization: Bearer " + token.encode() + b"\r\n" if token else b""
    return (b"POST /api/control HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + bearer +
            b"Content-Length: %d\r\n\r\n" % len(HIDDEN) + HIDDEN)


def as_other_account():
    """The command prefix that runs a program as uid 65534, [] when this test may not become it."""
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if os.geteuid() == 0 else []


def hold_port(family, address):
    """A listening socket on a free port of `address`, held by a process of another account where possible;
    (process, port)."""
    script = ("import socket, sys\ns = socket.socket(%d)\ns.bind((%r, 0))\ns.listen()\n"
              "print(s.getsockname()[1], flush=True)\nsys.stdin.read()\n" % (family, address))
    holder = subprocess.Popen(as_other_account() + [sys.executable, "-c", script], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
    return holder, int(holder.stdout.readline())


class Case(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="quorvin_endpoints_")
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            server.kill()
            server.process.stdout.close()
            server.process.stderr.close()
        subprocess.run(["rm", "-rf", self.folder], check=False)

    def start(self, *args, **kwargs):
        server = Server(self.folder, *args, **kwargs)
        self.servers.append(server)
        self.assertTrue(server.port, "no URL: %r %r" % (server.line, server.errors()))
        return server


class Rules(Case):
    def test_nothing_hidden_behind_a_refusal_is_read(self):
        """Every refusal closes the connection: a request hidden in its body, or after it, never runs."""
        server = self.start()
        free = self.start(["--no-token"], state="free.state")
        hidden, hidden_free = hidden_request(server.token), hidden_request("")
        bearer = b"Authorization: Bearer " + server.token.encode() + b"\r\n"

        def post(headers, body, extra=b""):
            return (b"POST /api/control HTTP/1.1\r\n" + headers + b"Content-Length: %d\r\n\r\n" % len(body) + body +
                    extra)

        json_type = b"Content-Type: application/json\r\n"
        host = b"Host: 127.0.0.1\r\n"
        cases = [
            ("text/plain", server, post(host + bearer + b"Content-Type: text/plain\r\n", hidden), 415),
            ("application/jsonx", server, post(host + bearer + b"Content-Type: application/jsonx\r\n", hidden), 415),
            ("same-site page", server, post(host + bearer + json_type + b"Sec-Fetch-Site: same-site\r\n", hidden), 403),
            ("cross-origin", server, post(host + bearer + json_type + b"Origin: http://evil.example\r\n", hidden), 403),
            ("no token", server, post(host + json_type, hidden), 401),
            ("wrong token", server, post(host + json_type + b"Authorization: Bearer 0123456789abcdef0\r\n", hidden), 401),
            ("rebound host name", free, post(b"Host: evil.example\r\n" + json_type, hidden_free), 403),
            ("chunked", server, b"POST /api/control HTTP/1.1\r\n" + host + bearer + json_type +
             b"Transfer-Encoding: chunked\r\n\r\n%x\r\n" % len(hidden) + hidden + b"\r\n0\r\n\r\n", 411),
            ("two lengths", server, b"POST /api/control HTTP/1.1\r\n" + host + bearer + json_type +
             b"Content-Length: 2\r\nContent-Length: %d\r\n\r\n{}" % (len(hidden) + 2) + hidden, 400),
            ("two hosts", server, post(host + b"Host: evil.example\r\n" + bearer + json_type, hidden), 400),
            ("no host", server, post(bearer + json_type, hidden), 400),
            ("a wrong method", server, b"PUT /api/control HTTP/1.1\r\n" + host + bearer + json_type +
             b"Content-Length: %d\r\n\r\n" % len(hidden) + hidden, 405),
            ("no such page", server, b"POST /api/nothing HTTP/1.1\r\n" + host + bearer + json_type +
             b"Content-Length: %d\r\n\r\n" % len(hidden) + hidden, 404),
            ("a GET with a body", server, b"GET /api/meter HTTP/1.1\r\n" + host + bearer +
             b"Content-Length: %d\r\n\r\n" % len(hidden) + hidden, 413),
            # One framing rule for every route: the page and the code's exchange too.
            ("the page with a body", server, b"GET /?token=" + server.token.encode() + b" HTTP/1.1\r\n" + host +
             b"Content-Length: %d\r\n\r\n" % len(hidden) + hidden, 413),
            ("the page's HEAD with a body", server, b"HEAD /?token=" + server.token.encode() + b" HTTP/1.1\r\n" +
             host + b"Content-Length: %d\r\n\r\n" % len(hidden) + hidden, 413),
            ("the exchange with a short body", server, b"POST /api/token HTTP/1.1\r\n" + host + json_type +
             b"Content-Length: 2\r\n\r\n{}" + hidden, 400),
            ("the exchange too long", server, b"POST /api/token HTTP/1.1\r\n" + host + json_type +
             b"Content-Length: 9999999\r\n\r\n" + hidden, 413),
            ("too long", server, b"POST /api/control HTTP/1.1\r\n" + host + bearer + json_type +
             b"Content-Length: 9999999\r\n\r\n" + hidden, 413),
            ("pipelined after a refusal", server, post(host + json_type, b"{}") + hidden, 401),
            ("malformed JSON", server, post(host + bearer + json_type, b"{") + hidden, 400),
            ("confirm as a number", server, post(host + bearer + json_type,
                                                 b'{"name": "ZRShutDown", "args": [1], "confirm": 1}') + hidden, 400),
        ]
        for what, target, data, status in cases:
            with self.subTest(what):
                answer = exchange(target.port, data)
                self.assertTrue(answer.startswith(b"HTTP/1.1 %d " % status), answer[:200])
                self.assertEqual(answer.count(b"HTTP/1.1 "), 1, answer)  # one answer, then the end
                head = answer.split(b"\r\n\r\n")[0].lower()
                self.assertIn(b"connection: close", head)
                self.assertNotIn(b"keep-alive", head)
                if not answer.startswith(b"HTTP/1.1 413 ") or not data.startswith(b"HEAD "):
                    self.assertIn(b'{"error":', answer)
        self.assertIsNone(HIDDEN_SET.search(server.saved()))
        self.assertIsNone(HIDDEN_SET.search(free.saved()))
        # The same request in the open is taken: the tests above hid a working one.
        self.assertEqual(server.control("DSOSetTimeBase", [0, 3])[0], 200)
        self.assertIsNotNone(HIDDEN_SET.search(server.saved()))

    def test_head_for_every_get_and_json_types(self):
        server = self.start()
        for path in ("/", "/panel.js", "/panel.css", "/api/info", "/api/meter", "/api/screen.png", "/api/screen.bmp",
                     "/api/instruments"):
            with self.subTest(path):
                status, headers, body = server.request("HEAD", path)
                self.assertEqual(status, 200)
                self.assertEqual(body, b"")
                got, got_headers, whole = server.request("GET", path)
                self.assertEqual(got, 200)
                if path in ("/", "/panel.js", "/panel.css", "/api/screen.bmp"):
                    self.assertEqual(int(headers["Content-Length"]), len(whole))
        status, headers, _ = server.request("HEAD", "/api/meter/stream")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "text/event-stream")
        json_type = {"Content-Type": "application/json"}
        for body in ('{"name": "ZRShutDown", "args": [1], "confirm": 1}', '{"name": 5, "args": [0, 1]}',
                     '{"name": "DSOSetTimeBase", "args": "0, 1"}', '{"name": "DSOSetTimeBase", "args": [0, true]}',
                     '{"name": "DSOSetTimeBase", "args": [0, null]}'):
            with self.subTest(body):
                status, _, answer = server.request("POST", "/api/control", body, json_type)
                self.assertEqual(status, 400, answer)
                self.assertIsInstance(json.loads(answer)["error"], str)
        for path, body in (("/api/generator/frequency", '{"hz": true}'), ("/api/generator/frequency", '{"hz": [1]}'),
                           ("/api/generator/waveform", '{"samples": [true]}'),
                           ("/api/generator/waveform", '{"samples": {"a": 1}}')):
            with self.subTest(body):
                self.assertEqual(server.request("POST", path, body, json_type)[0], 400)
        self.assertEqual(server.request("POST", "/api/control", HIDDEN, {"Content-Type": "application/json; charset=utf-8"})[0], 200)

    def test_tokens(self):
        """No token in a URL or a cookie: the printed URL's one-time code is void once exchanged, the page's own
        files need nothing, every other request carries the token as a bearer, the scheme in any case."""
        server = self.start()
        self.assertEqual(len(server.token), 32, server.line)
        self.assertNotIn(server.token, server.line)
        self.assertEqual(panel_url.exchange("127.0.0.1", server.port, server.code)[0], 403)  # void now
        for path in ("/", "/panel.js", "/panel.css"):
            status, headers, _ = server.request("GET", path, auth=False)
            self.assertEqual(status, 200, path)
            self.assertNotIn("Set-Cookie", headers)
        for path in ("/api/info", "/metrics"):
            with self.subTest(path):
                status, headers, _ = server.request("GET", path, auth=False)
                self.assertEqual(status, 401)
                self.assertEqual(headers["WWW-Authenticate"], 'Bearer realm="quorvin serve"')
                status, headers, body = server.request("GET", path, headers={"Authorization": "Bearer " + "9" * 32},
                                                       auth=False)
                self.assertEqual(status, 401)
                self.assertEqual(headers["WWW-Authenticate"], 'Bearer realm="quorvin serve", error="invalid_token"')
                self.assertEqual(json.loads(body)["error"], "wrong token")
        for scheme in ("Bearer ", "bearer ", "BEARER  ", "beaRER "):
            self.assertEqual(server.request("GET", "/api/info", headers={"Authorization": scheme + server.token},
                                            auth=False)[0], 200, scheme)
        self.assertEqual(server.request("GET", "/api/info?token=" + server.token, auth=False)[0], 401)
        cookie = "quorvin-token-%d=%s" % (server.port, server.token)
        self.assertEqual(server.request("GET", "/api/info", headers={"Cookie": cookie}, auth=False)[0], 401)
        self.assertEqual(server.control("DSOSetTimeBase", [0, 3])[0], 200)
        # Another panel's one-time URL, from a panel that is in.
        status, _, body = server.request("POST", "/api/code", "{}", {"Content-Type": "application/json"})
        self.assertEqual(status, 200, body)
        code = json.loads(body)["code"]
        self.assertEqual(json.loads(body)["url"], "http://127.0.0.1:%d/#code=%s" % (server.port, code))
        self.assertEqual(panel_url.exchange("127.0.0.1", server.port, code), (200, server.token))
        self.assertEqual(panel_url.exchange("127.0.0.1", server.port, code)[0], 403)
        if not WINE:
            # On Linux, SIGUSR1 prints one more one-time URL where the first was printed.
            server.process.send_signal(signal.SIGUSR1)
            line = server.process.stdout.readline().decode(errors="replace")
            self.assertIn("another panel at http://127.0.0.1:%d/#code=" % server.port, line)
            self.assertEqual(panel_url.token_of(line)[2], server.token)
        # Chosen by the user, from a file or the environment, never from the command line.
        token_file = os.path.join(self.folder, "token")
        with open(os.open(token_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as file:
            file.write("a-token-of-our-own\n")
        from_file = self.start(["--token-file", token_file], state="file.state")
        self.assertEqual(from_file.token, "a-token-of-our-own")
        from_environment = self.start(state="env.state", env={"QUORVIN_TOKEN": "another-token-of-ours"})
        self.assertEqual(from_environment.token, "another-token-of-ours")
        refused = subprocess.run(COMMAND + ["--sim", "serve", "--listen", "127.0.0.1:0", "--token",
                                            "a-token-on-the-command-line"], capture_output=True, timeout=PATIENCE)
        self.assertEqual(refused.returncode, 2)
        self.assertIn(b"--token-file", refused.stderr)

    def test_the_token_file_as_ssh_treats_keys(self):
        """Refused when other accounts may read or write it, when another account owns it, when it is no regular
        file; only its first line counts, and no more than 129 bytes are read of it."""
        good = "a-token-of-our-own-0123456789"

        def token_file(name, content=good + "\n", mode=0o600):
            path = os.path.join(self.folder, name)
            with open(path, "wb") as out:
                out.write(content.encode() if isinstance(content, str) else content)
            os.chmod(path, mode)
            return path

        def serve(path):
            return subprocess.run(COMMAND + ["--sim", "serve", "--listen", "127.0.0.1:0", "--token-file", path],
                                  capture_output=True, timeout=PATIENCE, stdin=subprocess.DEVNULL)

        # A file of a gigabyte of zeros (sparse: it costs no disk) and a first line of 129 characters.
        huge = token_file("huge.token", b"")
        with open(huge, "r+b") as out:
            out.truncate(1 << 30)
        refusals = [("a gigabyte without a line", huge, b"16 to 128 characters"),
                    ("129 characters", token_file("long.token", "a" * 129 + "\n"), b"16 to 128 characters")]
        if not WINE:  # Windows has no such modes; who may read a file is its folder's ACL there
            for mode in (0o644, 0o640, 0o604, 0o660, 0o666, 0o622, 0o700 | 0o020):
                refusals.append(("mode %o" % mode, token_file("mode-%o.token" % mode, mode=mode), b"chmod 600"))
            fifo = os.path.join(self.folder, "fifo.token")
            os.mkfifo(fifo, 0o600)
            refusals.append(("a FIFO", fifo, b"not a regular file"))
            refusals.append(("/dev/zero", "/dev/zero", b"token file /dev/zero"))
            if os.geteuid() == 0:
                other = token_file("other.token")
                os.chown(other, 65534, 65534)
                refusals.append(("owned by uid 65534", other, b"belongs to uid 65534"))
            else:
                with self.subTest("owned by another account"):
                    self.skipTest("a file of another account's takes root to make (chown)")
        for what, path, words in refusals:
            with self.subTest(what):
                started = serve(path)
                self.assertEqual(started.returncode, 2, started)
                self.assertIn(words, started.stderr)
                self.assertNotIn(b"http://", started.stdout)
        # Taken: the first line alone (a second line, a carriage return, trailing blanks), 128 characters.
        for what, content, token in (("two lines", good + "\nsomething else\n", good),
                                     ("CRLF", good + "\r\n", good), ("no newline", good + "  ", good),
                                     ("128 characters", "b" * 128 + "\r\n", "b" * 128)):
            with self.subTest(what):
                server = self.start(["--token-file", token_file(what.replace(" ", "-") + ".token", content)],
                                    state=what.replace(" ", "-") + ".state")
                self.assertEqual(server.token, token)
                server.stop()
        if not WINE and os.geteuid() == 0:
            # What the rule keeps out: another account reads a file of mode 0644 as it stands.
            readable = token_file("readable.token", mode=0o644)
            os.chmod(self.folder, 0o755)
            seen = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "cat", readable],
                                  capture_output=True, timeout=PATIENCE)
            self.assertEqual(seen.stdout.decode().strip(), good)

    def test_a_stalled_body_is_told_408(self):
        """A body that stops coming is answered 408 (and the connection closed), not cut without a word."""
        server = self.start()
        with connect(server.port) as sock:
            sock.sendall(b"POST /api/control HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                         server.token.encode() + b"\r\nContent-Type: application/json\r\nContent-Length: 100\r\n"
                         b"\r\n" + HIDDEN[:10])
            answer = b""
            while True:
                piece = sock.recv(65536)
                if not piece:
                    break
                answer += piece
        self.assertTrue(answer.startswith(b"HTTP/1.1 408 "), answer[:200])
        self.assertIn(b"connection: close", answer.lower())

    def test_deep_json_costs_little(self):
        """A body of 500,000 nested arrays is refused before it is parsed, its memory a small multiple of its
        length (it cost 150 MB before)."""
        server = self.start()
        status_file = "/proc/%d/status" % server.process.pid
        body = b"[" * 500000 + b"]" * 500000
        status, _, answer = server.request("POST", "/api/generator/waveform", body,
                                           {"Content-Type": "application/json"})
        self.assertEqual(status, 400)
        self.assertIn("nests deeper than", json.loads(answer)["error"])
        wide = b"[" + b"0," * 400000 + b"0]"
        status, _, answer = server.request("POST", "/api/generator/waveform", b'{"samples": ' + wide + b"}",
                                           {"Content-Type": "application/json"})
        self.assertEqual(status, 400)
        self.assertIn("more than", json.loads(answer)["error"])
        if not WINE:
            with open(status_file) as status_text:
                peak = int(re.search(r"VmHWM:\s+(\d+) kB", status_text.read()).group(1)) * 1024
            # Under the sanitizers the server's own baseline is larger; the body's cost is what counts.
            baseline = 256 << 20 if os.environ.get("ASAN_OPTIONS") or os.environ.get("TSAN_OPTIONS") else 48 << 20
            self.assertLess(peak, baseline, "the server's peak resident memory")
        self.assertEqual(server.request("GET", "/api/meter")[0], 200)

    def test_localhost_is_both_loopbacks(self):
        """--listen localhost:PORT listens on 127.0.0.1 and [::1] (where there is IPv6), names the literal
        address, and fails when another account holds either."""
        try:
            probe = socket.socket(socket.AF_INET6)
            probe.bind(("::1", 0))
            probe.close()
        except OSError as error:
            self.skipTest("this machine has no IPv6 loopback (%s)" % error)
        server = self.start(listen="localhost:0")
        self.assertEqual(server.host, "127.0.0.1", server.line)
        for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            with self.subTest(address), socket.socket(family) as sock:
                sock.settimeout(PATIENCE)
                sock.connect((address, server.port))
                sock.sendall(b"GET /api/version HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                             b"Authorization: Bearer " + server.token.encode() + b"\r\n\r\n")
                self.assertTrue(sock.recv(100).startswith(b"HTTP/1.1 200 "))
        # Another account takes [::1]:PORT first (uid 65534 where the test may become it): the server refuses to
        # start rather than let it receive the browser and the printed code.
        for family, address in ((socket.AF_INET6, "::1"), (socket.AF_INET, "127.0.0.1")):
            with self.subTest("taken: " + address):
                holder, port = hold_port(family, address)
                try:
                    started = subprocess.run(COMMAND + ["--sim", "serve", "--listen", "localhost:%d" % port],
                                             capture_output=True, timeout=PATIENCE, stdin=subprocess.DEVNULL)
                finally:
                    holder.kill()
                    holder.wait()
                self.assertEqual(started.returncode, 1, started)
                self.assertIn(b"address already in use", started.stderr)
                self.assertNotIn(b"http://", started.stdout)

    def test_a_second_server_on_the_port_is_refused(self):
        first = self.start()
        second = subprocess.run(COMMAND + ["--sim", "serve", "--listen", "127.0.0.1:%d" % first.port],
                                capture_output=True, timeout=PATIENCE)
        self.assertEqual(second.returncode, 1, second)
        self.assertIn(b"address already in use", second.stderr)
        self.assertIn(b"port %d" % first.port, second.stderr)
        self.assertEqual(first.request("GET", "/api/info")[0], 200)  # the first goes on


class Floods(Case):
    def normal_request_answered(self, server):
        status, _, body = server.request("GET", "/api/meter")
        self.assertEqual(status, 200, body)

    def raise_file_limit(self, needed):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < needed:
            self.skipTest("the open-file limit (%d) is below %d and cannot be raised" % (hard, needed))
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard if hard != resource.RLIM_INFINITY else needed, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))

    def test_a_flood_without_the_token_leaves_the_owner_served(self):
        """256, 512 and 2000 connections of another account (uid 65534 where the test may become it), each sending
        a request without the token, holding on to its 401 with a byte every 100 ms and connecting again when
        closed: a normal request with the token, on a new connection each time, never fails, nor one on a
        connection kept alive (100 of each; under Wine, where each waits seconds behind the larger floods and the
        whole test runs alone, 30 beside 256 and 10 beside the others)."""
        self.raise_file_limit(2100)
        server = self.start()
        # A connection kept alive that has shown the token (as a browser keeps its own): no guest takes its place.
        kept = http.client.HTTPConnection("127.0.0.1", server.port, timeout=PATIENCE)
        self.addCleanup(kept.close)

        def on_the_kept_connection():
            kept.request("GET", "/api/meter", headers=server.headers())
            answer = kept.getresponse()
            answer.read()
            return answer.status

        self.assertEqual(on_the_kept_connection(), 200)
        for count in (256, 512, 2000):
            with self.subTest(count=count):
                flood = subprocess.Popen(as_other_account() + [sys.executable, FLOOD, str(server.port), str(count)],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                failures = []
                try:
                    self.assertEqual(flood.stdout.readline().strip(), b"ready")
                    # Under Wine a new connection waits seconds behind a large flood: fewer of them there.
                    for _ in range(100 if not WINE else 30 if count == 256 else 10):
                        try:
                            status, _, body = server.request("GET", "/api/meter")
                            if status != 200:
                                failures.append((status, body[:100]))
                            if on_the_kept_connection() != 200:  # (used often: an idle one ends after 10 s)
                                failures.append("the kept connection")
                        except (OSError, http.client.HTTPException) as error:
                            failures.append(repr(error))
                finally:
                    flood.stdin.close()
                    figures = json.loads(flood.stdout.readline() or b"{}")
                    flood.wait(PATIENCE)
                self.assertEqual(failures, [], figures)
                # The flood was one: every connection made (and again), and the guests' places full of refusals.
                self.assertGreaterEqual(figures["connects"], count, figures)
                self.assertGreaterEqual(figures["refusals"], 256, figures)
        self.assertEqual(server.stop(), 0, server.errors())

    def test_slow_clients(self):
        """64 clients sending their headers a byte at a time: a normal request is answered while they are
        connected, and SIGTERM ends the server with them still there."""
        server = self.start()
        slow = [connect(server.port) for _ in range(64)]
        request = b"GET /api/meter HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + server.token.encode()
        stop = threading.Event()

        def trickle():
            for index in range(len(request)):
                if stop.is_set():
                    return
                for sock in slow:
                    try:
                        sock.send(request[index:index + 1])
                    except OSError:
                        pass
                stop.wait(0.2)

        feeder = threading.Thread(target=trickle)
        feeder.start()
        try:
            time.sleep(0.5)
            self.normal_request_answered(server)
            # The slow ones are still connected: nothing has come back to them.
            readable, _, _ = select.select(slow, [], [], 0)
            self.assertEqual(readable, [])
            self.assertEqual(server.stop(), 0, server.errors())
        finally:
            stop.set()
            feeder.join()
            for sock in slow:
                sock.close()

    def test_meter_streams_cannot_be_held(self):
        """Eight streams that are never read cannot keep a ninth out: it takes the place of the oldest, which is
        told so and ended; and a stream whose client takes nothing is cut once what it has not taken fills the
        buffers between (the client's kept small here), rather than held for its five minutes."""
        server = self.start(["--meter-interval", "0.05"])
        request = (b"GET /api/meter/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                   server.token.encode() + b"\r\n\r\n")

        def stream(receive_buffer=None):
            sock = socket.socket()
            if receive_buffer:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
            sock.settimeout(PATIENCE)
            sock.connect(("127.0.0.1", server.port))
            sock.sendall(request)
            self.assertTrue(sock.recv(12).startswith(b"HTTP/1.1 200"))
            return sock

        def open_streams():
            _, _, scrape = server.request("GET", "/metrics")
            return int(float(re.search(rb"^quorvin_meter_streams (\S+)$", scrape, re.M).group(1)))

        held = [stream() for _ in range(8)]
        try:
            ninth = stream()
            rest = b""
            while not rest.endswith(b"\r\n0\r\n\r\n"):
                piece = held[0].recv(65536)
                if not piece:
                    break
                rest += piece
            self.assertIn(b"event: replaced", rest)
            self.assertTrue(rest.endswith(b"\r\n0\r\n\r\n"), rest[-200:])
            self.assertEqual(open_streams(), 8)
            ninth.close()
            for sock in held:
                sock.close()
            deadline = time.monotonic() + PATIENCE
            while open_streams() and time.monotonic() < deadline:
                time.sleep(0.2)
            stalled = stream(receive_buffer=4096)  # and never read again
            deadline = time.monotonic() + PATIENCE
            while open_streams() and time.monotonic() < deadline:
                time.sleep(0.5)
            self.assertEqual(open_streams(), 0, "a stream whose client takes nothing was not cut")
            stalled.close()
        finally:
            for sock in held:
                sock.close()

    def test_idle_connections(self):
        """2000 connections that send nothing: a normal request is answered, and SIGTERM ends the server."""
        self.raise_file_limit(2100)
        server = self.start()
        idle = []
        try:
            for _ in range(2000):
                idle.append(connect(server.port))
            self.normal_request_answered(server)
            self.assertEqual(server.stop(), 0, server.errors())
        finally:
            for sock in idle:
                sock.close()


class Session(Case):
    def test_hang_up_and_kill_keep_what_was_acknowledged(self):
        ends = [("SIGHUP", signal.SIGHUP), ("SIGQUIT", signal.SIGQUIT)] if not WINE else []
        ends.append(("kill -9", signal.SIGKILL))
        for what, how in ends:
            with self.subTest(what):
                server = self.start(state=what + ".state")
                self.assertEqual(server.control("DSOSetTimeBase", [0, 3])[0], 200)
                code = server.stop(how)
                if how != signal.SIGKILL and not WINE:
                    self.assertEqual(code, 0, server.errors())
                self.assertIsNotNone(HIDDEN_SET.search(server.saved()), server.saved())
                # And a new server takes up where it ended.
                again = self.start(state=what + ".state")
                self.assertEqual(again.control("DSOSetTimeBase", [1, 4])[0], 200)
                again.stop(signal.SIGKILL)
                self.assertIsNotNone(HIDDEN_SET.search(again.saved()))
                self.assertIn(b"slot 0 set 28 1 4", again.saved())

    def test_what_a_killed_server_left_is_removed_at_the_next_start(self):
        """kill -9 leaves the server's capture folder and, killed while saving, a temporary file beside the
        state; the next server removes both (and nobody else's)."""
        temporary = os.path.join(self.folder, "tmp")
        os.mkdir(temporary, 0o700)
        env = {"TMPDIR": temporary}
        first = self.start(env=env)
        self.assertEqual(first.request("GET", "/api/screen.bmp")[0], 200)
        first.stop(signal.SIGKILL)
        # What a kill in the middle of a save leaves: the save's temporary file, under the name it makes.
        partial = first.state + ".partial-k1ll3d"
        with open(partial, "wb") as out:
            out.write(b"half a state")
        others = [os.path.join(self.folder, "instrument.state.partial-of-mine-not"),
                  os.path.join(self.folder, "other.state.partial-abcdef")]
        for other in others:
            open(other, "wb").close()
        if WINE:
            left = []  # the capture folder is in Wine's own temporary folder, the process id Windows' own
        else:
            left = [name for name in os.listdir(temporary) if name.startswith("quorvin-serve-%d-" % first.process.pid)]
            self.assertEqual(len(left), 1, os.listdir(temporary))
            alive = os.path.join(temporary, "quorvin-serve-%d-stillrunning" % os.getpid())  # this test's own pid
            os.mkdir(alive, 0o700)
        second = self.start(env=env)
        self.assertEqual(second.control("DSOSetTimeBase", [0, 3])[0], 200)
        self.assertFalse(os.path.exists(partial))
        for other in others:
            self.assertTrue(os.path.exists(other), other)
        if not WINE:
            now = os.listdir(temporary)
            self.assertNotIn(left[0], now)
            self.assertIn(os.path.basename(alive), now)  # a server whose process runs keeps its folder
            self.assertEqual(len([name for name in now if name.startswith("quorvin-serve-%d-" % second.process.pid)]), 1)
        self.assertEqual(second.stop(), 0, second.errors())

    def test_another_run_on_the_state_waits(self):
        server = self.start()
        other = subprocess.Popen(COMMAND + ["--sim-state", server.state, "status", "--json"], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, start_new_session=True)
        try:
            time.sleep(2)
            self.assertIsNone(other.poll(), "a second run on the state did not wait for the server")
            self.assertEqual(server.control("DSOSetTimeBase", [0, 3])[0], 200)
            server.stop()
            out, errors = other.communicate(timeout=PATIENCE)
            self.assertEqual(other.returncode, 0)
            self.assertIn(b"waiting for ", errors)
            self.assertIn(b"instrument.state.lock, held by process", errors)
            self.assertEqual(json.loads(out)["time_div"], 3)  # it read the state after the server's change
        finally:
            if other.poll() is None:
                os.killpg(other.pid, signal.SIGKILL)
                other.wait()


def main():
    global COMMAND, WINE
    separator = sys.argv.index("--")
    group, COMMAND = sys.argv[1], sys.argv[separator + 1:]
    WINE = COMMAND[-1].endswith(".exe")
    suite = unittest.TestLoader().loadTestsFromTestCase({"rules": Rules, "floods": Floods, "session": Session}[group])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
