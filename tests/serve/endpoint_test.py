#!/usr/bin/python3
"""The panel server's connection rules, tokens and session, from the host with Python's http.client and raw
sockets, against `quorvin --sim serve` or, on Windows, `quorvin.exe --sim serve` under Wine:

    endpoint_test.py GROUP -- SERVER-COMMAND...

GROUP is rules (refusals, hidden requests behind them, strict parsing, HEAD, JSON types, tokens, a second
server on the port), floods (slow and idle clients beside a normal request, SIGTERM under both) or session
(SIGHUP, SIGQUIT and kill -9 after a change, a second run on the same state). What the virtual instrument was
sent is read from its state file, which the server saves after every acknowledged change.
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

COMMAND = []
WINE = False
PATIENCE = 120  # seconds: a guard against a hang, not a measure (a fresh Wine prefix starts slowly)
HIDDEN = b'{"name": "DSOSetTimeBase", "args": [0, 3]}'
HIDDEN_SET = re.compile(rb"^slot 0 set 28 0 3$", re.M)


class Server:
    """The server on a free loopback port; its URL, port and token read from the line it prints."""

    def __init__(self, folder, options=(), state="instrument.state", env=None, listen="127.0.0.1:0"):
        self.state = os.path.join(folder, state)
        arguments = COMMAND + ["--sim", "--sim-state", self.state, "serve", "--listen", listen] + list(options)
        # A group of its own: under Wine the server runs below a launcher, and the whole group is stopped.
        self.process = subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=dict(os.environ, **(env or {})), start_new_session=True)
        self.line = self.process.stdout.readline().decode(errors="replace")
        match = re.search(r"http://([^:/\s]+|\[[^\]]+\]):(\d+)/(?:\?token=(\S+))?", self.line)
        self.port = int(match.group(2)) if match else 0
        self.token = match.group(3) if match and match.group(3) else ""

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
            ("wrong token", server, post(host + json_type + b"Authorization: Bearer 0123456789abcdef0\r\n", hidden), 403),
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
        server = self.start()
        self.assertEqual(len(server.token), 32, server.line)
        self.assertEqual(server.request("GET", "/api/info", auth=False)[0], 401)
        self.assertEqual(server.request("GET", "/panel.js", auth=False)[0], 401)
        status, headers, _ = server.request("GET", "/?token=" + server.token, auth=False)
        self.assertEqual(status, 303)
        cookie = headers["Set-Cookie"]
        self.assertIn("HttpOnly", cookie)
        self.assertIn("SameSite=Strict", cookie)
        pair = cookie.split(";")[0]
        for path in ("/", "/panel.js", "/panel.css"):
            self.assertEqual(server.request("GET", path, headers={"Cookie": pair}, auth=False)[0], 200)
        self.assertEqual(server.request("GET", "/api/info")[0], 200)
        self.assertEqual(server.control("DSOSetTimeBase", [0, 3])[0], 200)
        # Chosen by the user, from a file or the environment, never from the command line.
        token_file = os.path.join(self.folder, "token")
        with open(token_file, "w") as file:
            file.write("a-token-of-our-own\n")
        from_file = self.start(["--token-file", token_file], state="file.state")
        self.assertEqual(from_file.token, "a-token-of-our-own")
        from_environment = self.start(state="env.state", env={"QUORVIN_TOKEN": "another-token-of-ours"})
        self.assertEqual(from_environment.token, "another-token-of-ours")
        refused = subprocess.run(COMMAND + ["--sim", "serve", "--listen", "127.0.0.1:0", "--token",
                                            "a-token-on-the-command-line"], capture_output=True, timeout=PATIENCE)
        self.assertEqual(refused.returncode, 2)
        self.assertIn(b"--token-file", refused.stderr)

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

    def test_idle_connections(self):
        """2000 connections that send nothing: a normal request is answered, and SIGTERM ends the server."""
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 2100:
            self.skipTest("the open-file limit (%d) is below 2100 and cannot be raised" % hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard if hard != resource.RLIM_INFINITY else 4096, hard))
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
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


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
