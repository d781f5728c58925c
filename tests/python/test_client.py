"""quorvin.connect as lab scripts use it: an Instrument made once and used from forked workers and from many
short-lived threads, a deadline per call, and servers that misbehave (slow, lying, dying, foreign), against
`quorvin --sim serve` and against fake servers on loopback that emulate each fault. Every failure of the server
or the link is a QuorvinError, and nothing that changes the instrument is sent twice."""

import json
import multiprocessing
import os
import socket
import subprocess
import sys
import textwrap
import threading
import time
from contextlib import contextmanager

import pytest

import quorvin
from conftest import STAGED
from quorvin import remote

FREQUENCIES = [37.0 + 997.3 * k for k in range(400)]


# ---- A fake server: each request answered by a function of the test's ------------------------------------


def http(status, body, headers=()):
    """The bytes of an answer with `body` (bytes, or an object as JSON) and a Content-Length."""
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    head = f"HTTP/1.1 {status} X\r\nContent-Type: application/json\r\nContent-Length: {len(data)}\r\n"
    return (head + "".join(f"{h}\r\n" for h in headers) + "\r\n").encode() + data


def quorvin_answer(method, path, body):
    """What a quorvin serve of this package's version answers to the handshake and the connect's check."""
    if path.endswith("/api/version"):
        return http(200, {"quorvin": quorvin.__version__, "calls": 1, "virtual": True, "virtual_hooks": False})
    if path.endswith("/api/instruments"):
        return http(200, {"slot": 0, "instruments": [{"slot": 0, "model": "M", "serial": "S"}]})
    if body and body.get("name") in ("ZRUSBCheckConnect", "ZRGetFunction"):
        return http(200, {"name": body["name"], "result": 0})
    return None


class FakeServer:
    """An HTTP server on loopback; `answer(method, path, body)` gives the bytes to send (after the handshake's
    own answers, unless `handshake` is False), None to close the connection without a word, or a function that
    takes the socket."""

    def __init__(self, answer, handshake=True):
        self.answer = answer
        self.handshake = handshake
        self.requests = []  # (method, path, body) of every request, in order
        self.connections = 0
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                link, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._serve, args=(link,), daemon=True).start()

    def _serve(self, link):
        try:
            self._requests(link)
        except OSError:
            pass  # the client went away (or reset the connection): so much for this one

    def _requests(self, link):
        data = b""
        with link:
            while True:
                while b"\r\n\r\n" not in data:
                    chunk = link.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                head, _, data = data.partition(b"\r\n\r\n")
                lines = head.decode().split("\r\n")
                method, path, _ = lines[0].split(" ")
                length = next((int(line.split(":")[1]) for line in lines[1:]
                               if line.lower().startswith("content-length:")), 0)
                while len(data) < length:
                    data += link.recv(65536)
                body, data = data[:length], data[length:]
                request = json.loads(body) if body else None
                self.requests.append((method, path, request))
                reply = (quorvin_answer(method, path, request) if self.handshake else None) or \
                    self.answer(method, path, request)
                if reply is None:
                    return
                if callable(reply):
                    reply(link)
                    return
                link.sendall(reply)

    def calls(self, name):
        return sum(1 for _, _, body in self.requests if body and body.get("name") == name)

    def close(self):
        self.listener.close()


@contextmanager
def fake_server(answer, handshake=True):
    server = FakeServer(answer, handshake)
    try:
        yield server
    finally:
        server.close()


def reading_answer(data):
    """A read of DMMGetInfo answered with these bytes; every other call with a plain result."""
    def answer(method, path, body):
        if body and body.get("name") == "DMMGetInfo":
            return data
        return http(200, {"name": body.get("name") if body else None, "result": 0})
    return answer


METER = {"name": "DMMGetInfo", "result": 0, "out": ["00" * 36]}


# ---- Item 4: a foreign or broken server is a QuorvinError, whatever its bytes ---------------------------------

LIES = [
    ("not HTTP", b"HELLO\r\n\r\n", quorvin.QuorvinError, "not HTTP of a quorvin serve (the status line"),
    ("a status line too long", b"HTTP/1.1 200 " + b"x" * 70000 + b"\r\n\r\n", quorvin.QuorvinError,
     "is longer than"),
    ("more than 100 headers", b"HTTP/1.1 200 OK\r\n" + b"X-A: 1\r\n" * 101 + b"Content-Length: 0\r\n\r\n",
     quorvin.QuorvinError, "more than 100 headers"),
    ("a header without a colon", b"HTTP/1.1 200 OK\r\nnonsense\r\n\r\n", quorvin.QuorvinError, "the header line"),
    ("no hexadecimal", http(200, {"name": "DMMGetInfo", "result": 0, "out": ["zz" * 36]}), quorvin.QuorvinError,
     "gave no answer of the API to DMMGetInfo"),
    ("a record of the wrong size", http(200, {"name": "DMMGetInfo", "result": 0, "out": ["00" * 35]}),
     quorvin.QuorvinError, "gave no answer of the API to DMMGetInfo"),
    ("no result", http(200, {"name": "DMMGetInfo", "result": "0", "out": []}), quorvin.QuorvinError,
     "gave no answer of the API to DMMGetInfo"),
    ("a list", http(200, [1, 2, 3]), quorvin.QuorvinError, "gave no answer of the API to DMMGetInfo"),
    ("no JSON", http(200, b"<html>a router</html>"), quorvin.QuorvinError, "answered POST /api/call?slot=0 with 200"),
    ("a body cut short", lambda link: link.sendall(http(200, METER)[:-20]), quorvin.NotConnected,
     "closed the connection in the middle"),
    ("a Content-Length that is no number", b"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n1", quorvin.QuorvinError,
     "the Content-Length"),
    ("two Content-Lengths", b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
     quorvin.QuorvinError, "the Content-Length"),
    ("a negative Content-Length", b"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", quorvin.QuorvinError,
     "the Content-Length"),
    ("too large", b"HTTP/1.1 200 OK\r\nContent-Length: 999999999\r\n\r\n", quorvin.QuorvinError, "with more than"),
    ("a chunk size that is no number", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
     quorvin.QuorvinError, "not hexadecimal"),
    ("an unknown coding", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", quorvin.QuorvinError,
     "the Transfer-Encoding"),
    ("more than its length says", http(200, METER) + b"garbage", quorvin.QuorvinError, "more bytes came"),
    ("nothing at all", None, quorvin.NotConnected, "closed the connection before its answer"),
]


@pytest.mark.parametrize("case, data, error, words", LIES, ids=[lie[0] for lie in LIES])
def test_a_lying_server_is_a_quorvin_error(case, data, error, words):
    with fake_server(reading_answer(data)) as server:
        with quorvin.connect(server.url, timeout=30) as instrument:
            with pytest.raises(quorvin.QuorvinError) as caught:
                instrument.meter.read()
    assert type(caught.value) is error, repr(caught.value)
    assert words in str(caught.value)


def test_chunked_and_close_delimited_answers_are_read_whole():
    meter = json.dumps(METER).encode()
    chunked = (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + b"".join(
        b"%x\r\n%s\r\n" % (len(meter[i:i + 7]), meter[i:i + 7]) for i in range(0, len(meter), 7)) + b"0\r\n\r\n")
    for data in (chunked, b"HTTP/1.0 200 OK\r\n\r\n" + meter):
        with fake_server(reading_answer(lambda link, data=data: link.sendall(data))) as server:
            with quorvin.connect(server.url) as instrument:
                assert instrument.meter.read().unit == "V"  # a record of zeros, decoded


def test_a_json_server_that_is_not_quorvin_and_a_sub_path():
    with fake_server(lambda method, path, body: http(200, {"hello": 1}), handshake=False) as server:
        with pytest.raises(quorvin.QuorvinError, match="is not a quorvin serve .GET /api/version names no "
                                                       "version of quorvin"):
            quorvin.connect(server.url)
    # Behind a reverse proxy on a sub-path: every request keeps the path.
    with fake_server(reading_answer(http(200, METER))) as server:
        with quorvin.connect(server.url + "/bench-3/") as instrument:
            instrument.meter.read()
        assert server.requests and all(path.startswith("/bench-3/api/") for _, path, _ in server.requests)


def test_a_token_is_the_servers_kind_of_text():
    for token in ("é" * 20, "short", "x" * 129, "with space and more text"):
        with pytest.raises(quorvin.InputRefused, match="the token must be the text that quorvin serve printed"):
            quorvin.connect("http://127.0.0.1:9", token=token)


# ---- Item 3: a deadline per call ------------------------------------------------------------------------------


def trickle(data, pause):
    def send(link):
        for byte in data:
            try:
                link.send(bytes([byte]))
            except OSError:
                return
            time.sleep(pause)
    return send


def test_timeout_bounds_the_whole_call_against_a_server_that_trickles():
    # 0.1 s a byte: the whole answer would take about 20 s; the call gives up after 1 s.
    with fake_server(reading_answer(trickle(http(200, METER), 0.1))) as server:
        with quorvin.connect(server.url, timeout=1) as instrument:
            with pytest.raises(quorvin.NotConnected, match="did not answer within 1 s"):
                instrument.meter.read()
    with pytest.raises(quorvin.InputRefused, match="timeout must be a number of seconds above 0, not 0"):
        quorvin.connect("http://127.0.0.1:9", timeout=0)


# ---- Item 4: no change is ever sent twice; a read goes once more on a fresh connection ------------------------


def test_a_change_is_never_sent_twice():
    """A connection that drops after the request, before its answer: the download may or may not be done, so
    it is not sent again (it was, once more on a fresh connection)."""
    def answer(method, path, body):
        if body and body.get("name") == "DDSDownload":
            return None  # read, then the connection dropped without a word
        return http(200, {"name": body.get("name") if body else None, "result": 0})

    with fake_server(answer) as server:
        with quorvin.connect(server.url) as instrument:
            instrument.generator.set_power_on(1)  # a kept connection, on which the download goes
            with pytest.raises(quorvin.NotConnected, match=r"DDSDownload may or may not have been done"):
                instrument.generator.load([1, 2, 3])
        assert server.calls("DDSDownload") == 1


def test_a_read_survives_a_kept_connection_the_server_closed():
    """Every answer closes its connection without saying so (no Connection: close): each read goes on a fresh
    one, found so before it is sent or after the kept one gave nothing, and is sent once in all."""
    def answer(method, path, body):
        data = http(200, METER if body and body.get("name") == "DMMGetInfo" else {"name": None, "result": 0})
        return lambda link: link.sendall(data)

    with fake_server(answer) as server:
        with quorvin.connect(server.url) as instrument:
            for _ in range(5):
                instrument.meter.read()
        assert server.calls("DMMGetInfo") == 5
        assert server.connections >= 5


def test_confirm_travels_only_when_the_caller_gives_it():
    with fake_server(reading_answer(http(200, METER))) as server:
        with quorvin.connect(server.url) as instrument:
            instrument.scope.set_voltdiv(1, 5)
            instrument.shut_down(1, confirm=True)
            with pytest.raises(quorvin.InputRefused, match="pass confirm=True to do it"):
                instrument.scope.factory_setup()
        bodies = [body for _, _, body in server.requests if body and body.get("args") is not None]
        assert bodies == [{"name": "DSOSetVOLTDIV", "args": [1, 5]},
                          {"name": "ZRShutDown", "args": [1], "confirm": True}]


# ---- Item 1: fork --------------------------------------------------------------------------------------------

SHARED = None  # the module-level Instrument of a lab script, which forked workers inherit


def plan(hz):
    made = SHARED.generator.set_frequency(hz)
    return made.points, made.cycles, made.divider


def plans_of(instrument, frequencies):
    return [(p.points, p.cycles, p.divider) for p in map(instrument.generator.set_frequency, frequencies)]


@pytest.fixture
def planned(instrument):
    """The plans of FREQUENCIES, made one after the other by `instrument` before any fork."""
    return plans_of(instrument, FREQUENCIES)


def test_a_pool_of_forked_workers_shares_an_instrument_made_before(instrument, planned):
    global SHARED
    if not hasattr(os, "fork"):
        pytest.skip("no fork on this system")
    SHARED = instrument
    try:
        with multiprocessing.get_context("fork").Pool(4) as pool:
            assert pool.map(plan, FREQUENCIES, chunksize=5) == planned
    finally:
        SHARED = None


def test_a_fork_after_a_call_and_both_processes_calling_at_once(instrument, planned):
    if not hasattr(os, "fork"):
        pytest.skip("no fork on this system")
    instrument.meter.read()  # a kept connection, which the child must not touch
    first = FREQUENCIES[:300]
    reader, writer = os.pipe()
    child = os.fork()
    if child == 0:  # the child: its plans to the pipe, then gone without the parent's clean-ups
        code = 1
        try:
            os.close(reader)
            with os.fdopen(writer, "w") as out:
                json.dump(plans_of(instrument, first), out)
            code = 0
        finally:
            os._exit(code)
    os.close(writer)
    mine = plans_of(instrument, first)
    with os.fdopen(reader) as got:
        theirs = [tuple(item) for item in json.load(got)]
    assert os.waitpid(child, 0)[1] == 0
    assert mine == planned[:300] and theirs == planned[:300]
    instrument.meter.read()  # the parent's connections are as they were


# ---- Item 2: threads that come and go leave no connection behind ---------------------------------------------

CHURN = textwrap.dedent("""
    import json, os, resource, sys, threading
    import quorvin
    url, token = sys.argv[1:3]
    instrument = quorvin.connect(url, token=token)
    instrument.meter.read()
    def open_count():
        return len(os.listdir("/proc/self/fd"))
    before = open_count()
    resource.setrlimit(resource.RLIMIT_NOFILE, (before + 48, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    failures = []
    def work():
        try:
            instrument.meter.read()
        except Exception as error:
            failures.append(repr(error))
    for wave in range(30):  # 300 short-lived threads, ten at a time
        threads = [threading.Thread(target=work) for _ in range(10)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    after = open_count()
    # Then out of descriptors: a new connection says so, and blames no server.
    instrument.close()
    held = []
    try:
        while True:
            held.append(os.open("/dev/null", os.O_RDONLY))
    except OSError:
        pass
    try:
        quorvin.connect(url, token=token)
        exhausted = "connected"
    except quorvin.QuorvinError as error:
        exhausted = [type(error).__name__, str(error)]
    for descriptor in held:
        os.close(descriptor)
    print(json.dumps({"failures": failures[:3], "count": len(failures), "grew": after - before,
                      "exhausted": exhausted}))
    """)


def test_threads_that_come_and_go_leave_no_connection_and_running_out_is_said(server, library):
    if not os.path.isdir("/proc/self/fd"):
        pytest.skip("no /proc/self/fd to count the open files")
    done = subprocess.run([sys.executable, "-c", CHURN, server.url, server.token], capture_output=True, text=True,
                          timeout=300, env={**os.environ, "PYTHONPATH": str(STAGED.parent)})
    assert done.returncode == 0, done.stderr
    found = json.loads(done.stdout)
    assert (found["count"], found["failures"]) == (0, [])
    assert found["grew"] <= remote.MOST_CONNECTIONS, "at most the pool's bound stays open"
    kind, words = found["exhausted"]
    assert kind == "QuorvinError" and "this process has no file descriptor left" in words, words


def test_many_threads_share_a_bounded_pool(instrument, library):
    if instrument.library is not None:
        pytest.skip("remote backend only: the pool is the remote backend's")
    problems = []

    def work():
        try:
            for _ in range(20):
                assert instrument.meter.read().unit == "V"
        except Exception as error:  # reported below
            problems.append(repr(error))

    threads = [threading.Thread(target=work) for _ in range(16)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert problems == []
    assert instrument.backend._pool.open <= remote.MOST_CONNECTIONS
