"""The instrument over the network: quorvin.connect() speaks to a `quorvin serve` through its HTTP API.

    import quorvin
    with quorvin.connect("http://bench-3:8080", token=...) as instrument:   # or QUORVIN_TOKEN
        print(instrument.meter.read())

The Instrument is the same class as quorvin.open() gives, with the same methods, input rules, results and
exceptions; only its calls travel: each is one POST /api/call, which the server answers with the library's own
result. This module uses nothing but Python's standard library (socket, ssl, json), so it runs on any Python on
any host: a 64-bit Python on Windows against the 32-bit `quorvin.exe serve`, for one.

The rules of the connections (docs/python.md says them for scripts):

- Processes: a connection belongs to the process that opened it. After ``fork`` (multiprocessing's default on
  Linux) the child never reads from or writes to a socket of its parent: it opens its own. So an Instrument
  made at module level serves every worker of a multiprocessing.Pool, each on its own connections.
- Threads: an Instrument may be shared between threads. A call takes a connection from the Instrument's pool
  (at most `connections` are open at once; a call waits for one within its deadline) and gives it back when
  it ends, so a thread holds none once its call is done, and nothing is left open by threads that end. A
  connection left idle for a few seconds is closed before the server's own idle limit; close() closes all.
- Deadline: `timeout` bounds each call as a whole, from the wait for a connection and the connect to the last
  byte of the answer (a server that trickles its answer does not stretch it); only the name lookup is the
  system's.
- Failures: every failure of the server or of the link is a QuorvinError: NotConnected for the link (no
  server answers, the connection dropped, the deadline passed), QuorvinError for an answer that is not the
  API's, whatever its bytes. A process out of file descriptors is told so (a QuorvinError naming them).
- Nothing that changes the instrument is ever sent twice: a call that reads is sent once more on a fresh
  connection when a kept one turns out closed by the server before any byte of the answer came; a call that
  changes the instrument is not, and its failure says that it may or may not have been done.
"""

from __future__ import annotations

import ctypes
import errno
import json
import os
import select
import socket
import ssl
import threading
import time
import urllib.parse
import weakref
from typing import Any, Dict, List, Optional, Tuple

from . import rules
from ._exports import VERSION
from .errors import NotConnected, QuorvinError
from .files import PathLike
from .instrument import Backend, Instrument
from .results import InstrumentEntry

__all__ = ["connect", "list_remote_instruments", "Remote", "CALL_INTERFACE"]

CALL_INTERFACE = 1  # the version of POST /api/call this package speaks (GET /api/version says the server's)
TOKEN_VARIABLE = "QUORVIN_TOKEN"
LARGEST_ANSWER = 4 << 20  # the largest answer of the API is a screen in hexadecimal (460 KB)
LARGEST_HEAD = 64 << 10  # the status line and the headers of an answer
MOST_HEADERS = 100
IDLE_SECONDS = 5.0  # a kept connection idle for longer is closed (the server closes its own after 10 s)
MOST_CONNECTIONS = 8
# The calls that only read: sent once more on a fresh connection when a kept one was found closed.
READING_CALLS = frozenset({"DMMGetInfo", "ZRGetDeviceInfo", "DSOGetStatus", "DSOUploadSetting",
                           "ZRReadWaveCalData", "ZRReadTDC", "ZRGetETSUpdate", "ZRUSBCheckConnect",
                           "ZRGetFunction", "ZRScreenShoot"})
READING_HOOKS = frozenset({"VirtualClock", "VirtualSetting", "VirtualWaveform", "VirtualFaultCount",
                           "VirtualFaultText"})


class _NoLock:
    def __enter__(self) -> None:
        return None

    def __exit__(self, *exc: Any) -> None:
        return None


class _Dropped(Exception):
    """The connection ended before any byte of the answer came (a kept one the server had closed)."""


class _Answer:
    def __init__(self, status: int, close: bool, body: bytes) -> None:
        self.status, self.close, self.body = status, close, body


class _Connection:
    """One HTTP/1.1 connection of this process to the server, used by one call at a time."""

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self.pid = os.getpid()
        self.used = time.monotonic()
        self.answered = 0  # answers read on it so far

    def close(self) -> None:
        try:
            self.sock.close()
        except OSError:
            pass

    def alive(self) -> bool:
        """Whether a kept connection can take a request: the server has not closed it, and it holds no bytes
        that nobody asked for (those would be read as the next answer)."""
        try:
            readable, _, _ = select.select([self.sock], [], [], 0)
        except (OSError, ValueError):
            return False
        return not readable


def _fail_head(url: str, why: str) -> QuorvinError:
    return QuorvinError(f"the server at {url} gave an answer that is not HTTP of a quorvin serve ({why})")


class _Pool:
    """The connections of one Remote in this process: at most `most` open, the idle ones kept for the next
    call. A process that forked starts afresh with none (the parent's sockets are never touched)."""

    def __init__(self, most: int) -> None:
        self.most = most
        self._reset()
        _POOLS.add(self)

    def _reset(self) -> None:
        self.pid = os.getpid()
        self.guard = threading.Condition(threading.Lock())
        self.idle: List[_Connection] = []
        self.open = 0
        self.closed = False

    def forked(self) -> None:
        """In a child after fork: the parent's connections are left to the parent (their sockets are only let go
        of here: closing a copied descriptor sends nothing), and the locks are new."""
        for connection in self.idle:
            connection.close()
        self._reset()

    def take(self, deadline: float) -> Optional[_Connection]:
        """A kept connection, or None when the caller may open a new one; waits for one while `most` are in use.
        Raises TimeoutError when the deadline passes first."""
        if self.pid != os.getpid():
            self.forked()
        now = time.monotonic()
        with self.guard:
            while True:
                while self.idle:
                    connection = self.idle.pop()
                    if now - connection.used < IDLE_SECONDS and connection.alive():
                        return connection
                    self.open -= 1
                    connection.close()
                if self.open < self.most:
                    self.open += 1
                    return None
                left = deadline - time.monotonic()
                if left <= 0 or not self.guard.wait(left):
                    raise TimeoutError
                now = time.monotonic()

    def give(self, connection: Optional[_Connection], keep: bool) -> None:
        """Back after a call: kept for the next one, or closed (`connection` None: one was never opened)."""
        if self.pid != os.getpid() or (connection is not None and connection.pid != os.getpid()):
            return  # taken before a fork: the parent's
        with self.guard:
            if connection is not None and keep and not self.closed:
                connection.used = time.monotonic()
                self.idle.append(connection)
            else:
                self.open -= 1
                if connection is not None:
                    connection.close()
            self.guard.notify()

    def close(self) -> None:
        if self.pid != os.getpid():
            self.forked()
            return
        with self.guard:
            for connection in self.idle:
                connection.close()
            self.open -= len(self.idle)
            self.idle = []
            self.closed = True


_POOLS: "weakref.WeakSet[_Pool]" = weakref.WeakSet()


def _after_fork() -> None:
    for pool in list(_POOLS):
        pool.forked()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork)


class Remote(Backend):
    """A `quorvin serve` at `url`. The server takes the instrument's calls one at a time under its own lock,
    so no lock is held here; see the module's text for the connections."""

    def __init__(self, url: str, token: Optional[str] = None, timeout: float = 30.0,
                 connections: int = MOST_CONNECTIONS) -> None:
        parts = urllib.parse.urlsplit(url if "//" in url else "http://" + url)
        if parts.scheme not in ("http", "https") or not parts.hostname:
            raise ValueError(f"{url!r} is not an http:// address of a quorvin serve")
        if token is None:  # the token in the URL that `quorvin serve` prints, else QUORVIN_TOKEN
            token = urllib.parse.parse_qs(parts.query).get("token", [""])[0] or os.environ.get(TOKEN_VARIABLE)
        if token is not None:
            rules.token(token)
        try:
            port = parts.port
        except ValueError:
            raise ValueError(f"{url!r} has no port that is a number from 0 to 65535") from None
        self._secure = parts.scheme == "https"
        self._host = parts.hostname
        self._port = port or (443 if self._secure else 80)
        # A server behind a reverse proxy on a sub-path keeps it: http://lab/bench-3/ asks /bench-3/api/...
        self._prefix = parts.path.rstrip("/")
        netloc = parts.netloc.rpartition("@")[2]
        self.url = f"{parts.scheme}://{netloc}{self._prefix}"
        self.token = token
        self._timeout = timeout
        self._context = ssl.create_default_context() if self._secure else None
        self._pool = _Pool(connections)
        host = f"[{self._host}]" if ":" in self._host else self._host
        head = f"Host: {host}" + ("" if parts.port is None else f":{parts.port}") + "\r\n"
        head += "Accept: application/json\r\n"
        if token:
            head += f"Authorization: Bearer {token}\r\n"
        self._head = head.encode("ascii")
        self.version: Dict[str, Any] = {}
        # The URL that `quorvin serve` prints carries a one-time code (#code=C), exchanged here for the token as
        # the panel's page exchanges it; the code is void from then on.
        code = urllib.parse.parse_qs(parts.fragment).get("code", [""])[0]
        if token is None and code:
            exchanged = self.request("POST", "/api/token", {"code": code}, reads=False).get("token")
            if exchanged:
                rules.token(exchanged)
                self.token = exchanged
                self._head += f"Authorization: Bearer {exchanged}\r\n".encode("ascii")

    # -- HTTP --

    def _open(self, deadline: float) -> _Connection:
        """A new connection, within the deadline."""
        try:
            addresses = socket.getaddrinfo(self._host, self._port, type=socket.SOCK_STREAM)
        except socket.gaierror as error:
            raise NotConnected(f"no quorvin server answers at {self.url} ({error.strerror or error})") from None
        failure: Optional[OSError] = None
        for family, kind, protocol, _, address in addresses:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            try:
                sock = socket.socket(family, kind, protocol)
            except OSError as error:
                if error.errno in (errno.EMFILE, errno.ENFILE):
                    raise QuorvinError(f"cannot open a connection to the quorvin server at {self.url}: this "
                                       f"process has no file descriptor left ({error.strerror}; see ulimit -n)") \
                        from None
                failure = error
                continue
            try:
                sock.settimeout(left)
                sock.connect(address)
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                if self._context is not None:
                    sock = self._context.wrap_socket(sock, server_hostname=self._host)
                return _Connection(sock)
            except ssl.SSLCertVerificationError as error:
                sock.close()
                raise QuorvinError(f"the server at {self.url} has a certificate this host does not trust "
                                   f"({error.verify_message})") from None
            except OSError as error:
                sock.close()
                failure = error
        if isinstance(failure, socket.timeout) or failure is None:
            raise self._late()
        raise NotConnected(f"no quorvin server answers at {self.url} ({failure.strerror or failure})") from None

    def _late(self) -> NotConnected:
        return NotConnected(f"the quorvin server at {self.url} did not answer within {self._timeout:g} s")

    def _exchange(self, connection: _Connection, request: bytes, what: str, deadline: float) -> _Answer:
        """Sends `request` and reads its answer. Raises _Dropped when the connection ended before any byte of
        the answer, socket.timeout past the deadline, QuorvinError for what is not HTTP."""
        sock = connection.sock
        view = memoryview(request)
        try:
            while view:
                sock.settimeout(max(deadline - time.monotonic(), 1e-3))
                sent = sock.send(view)
                view = view[sent:]
        except (BrokenPipeError, ConnectionResetError, ConnectionAbortedError):
            raise _Dropped from None
        buffer = bytearray(16384)
        got = 0
        head_end = -1
        while head_end < 0:
            if got == len(buffer):
                if got >= LARGEST_HEAD:
                    raise _fail_head(self.url, f"its head is longer than {LARGEST_HEAD} bytes")
                buffer.extend(bytes(len(buffer)))
            left = deadline - time.monotonic()
            if left <= 0:
                raise socket.timeout
            sock.settimeout(left)
            try:
                count = sock.recv_into(memoryview(buffer)[got:])
            except (ConnectionResetError, ConnectionAbortedError):
                if got == 0:
                    raise _Dropped from None
                raise
            if count == 0:
                if got == 0:
                    raise _Dropped
                raise NotConnected(f"the quorvin server at {self.url} closed the connection in the middle of "
                                   f"its answer to {what}")
            got += count
            head_end = buffer.find(b"\r\n\r\n", 0, got)
        status, close, length, chunked = self._head_of(bytes(buffer[:head_end]))
        start = head_end + 4
        if chunked:
            body = self._chunked(sock, bytes(buffer[start:got]), what, deadline)
        elif length is None:
            body = self._until_close(sock, bytes(buffer[start:got]), what, deadline)
            close = True
        else:
            if length > LARGEST_ANSWER:
                raise QuorvinError(f"the server at {self.url} answered {what} with more than {LARGEST_ANSWER} "
                                   "bytes")
            body = bytearray(length)
            have = min(got - start, length)
            body[:have] = buffer[start:start + have]
            if got - start > length:
                raise _fail_head(self.url, "more bytes came than its Content-Length says")
            self._fill(sock, memoryview(body)[have:], what, deadline)
        return _Answer(status, close, bytes(body))

    def _fill(self, sock: socket.socket, view: memoryview, what: str, deadline: float) -> None:
        while view:
            left = deadline - time.monotonic()
            if left <= 0:
                raise socket.timeout
            sock.settimeout(left)
            count = sock.recv_into(view)
            if count == 0:
                raise NotConnected(f"the quorvin server at {self.url} closed the connection in the middle of "
                                   f"its answer to {what}")
            view = view[count:]

    def _more(self, sock: socket.socket, what: str, deadline: float) -> bytes:
        left = deadline - time.monotonic()
        if left <= 0:
            raise socket.timeout
        sock.settimeout(left)
        return sock.recv(65536)

    def _until_close(self, sock: socket.socket, start: bytes, what: str, deadline: float) -> bytes:
        body = bytearray(start)
        while True:
            if len(body) > LARGEST_ANSWER:
                raise QuorvinError(f"the server at {self.url} answered {what} with more than {LARGEST_ANSWER} "
                                   "bytes")
            chunk = self._more(sock, what, deadline)
            if not chunk:
                return bytes(body)
            body += chunk

    def _chunked(self, sock: socket.socket, start: bytes, what: str, deadline: float) -> bytes:
        data = bytearray(start)
        body = bytearray()
        at = 0
        while True:
            end = data.find(b"\r\n", at)
            while end < 0:
                if len(data) - at > 1024:
                    raise _fail_head(self.url, "a chunk's size line is too long")
                chunk = self._more(sock, what, deadline)
                if not chunk:
                    raise NotConnected(f"the quorvin server at {self.url} closed the connection in the middle "
                                       f"of its answer to {what}")
                data += chunk
                end = data.find(b"\r\n", at)
            size_text = bytes(data[at:end]).split(b";", 1)[0].strip()
            if not size_text or any(c not in b"0123456789abcdefABCDEF" for c in size_text):
                raise _fail_head(self.url, "a chunk's size is not hexadecimal")
            size = int(size_text, 16)
            if len(body) + size > LARGEST_ANSWER:
                raise QuorvinError(f"the server at {self.url} answered {what} with more than {LARGEST_ANSWER} "
                                   "bytes")
            at = end + 2
            while len(data) < at + size + 2:
                chunk = self._more(sock, what, deadline)
                if not chunk:
                    raise NotConnected(f"the quorvin server at {self.url} closed the connection in the middle "
                                       f"of its answer to {what}")
                data += chunk
            if size == 0:
                return bytes(body)  # (trailers are not read: the connection is closed after a chunked answer)
            body += data[at:at + size]
            if data[at + size:at + size + 2] != b"\r\n":
                raise _fail_head(self.url, "a chunk does not end where its size says")
            at += size + 2

    def _head_of(self, head: bytes) -> Tuple[int, bool, Optional[int], bool]:
        """(status, whether the server closes, the Content-Length or None, whether chunked) of a head."""
        lines = head.split(b"\r\n")
        status_line = lines[0]
        if len(status_line) > 8192:
            raise _fail_head(self.url, "its status line is too long")
        parts = status_line.split(b" ", 2)
        if len(parts) < 2 or parts[0] not in (b"HTTP/1.1", b"HTTP/1.0") or len(parts[1]) != 3 or \
                not parts[1].isdigit():
            raise _fail_head(self.url, f"the status line {status_line[:80]!r}")
        if len(lines) - 1 > MOST_HEADERS:
            raise _fail_head(self.url, f"more than {MOST_HEADERS} headers")
        close = parts[0] == b"HTTP/1.0"
        length: Optional[int] = None
        chunked = False
        for line in lines[1:]:
            name, colon, value = line.partition(b":")
            if not colon or not name or name != name.strip() or len(line) > 8192:
                raise _fail_head(self.url, f"the header line {line[:80]!r}")
            key = name.lower()
            value = value.strip()
            if key == b"content-length":
                if not value.isdigit() or (length is not None and int(value) != length):
                    raise _fail_head(self.url, f"the Content-Length {value[:40]!r}")
                length = int(value)
            elif key == b"transfer-encoding":
                if value.lower() != b"chunked":
                    raise _fail_head(self.url, f"the Transfer-Encoding {value[:40]!r}")
                chunked = True
            elif key == b"connection":
                close = close or b"close" in value.lower()
        if chunked:
            close = True  # trailers are not read: the connection is not used again
            length = None
        return int(parts[1]), close, length, chunked

    def request(self, method: str, path: str, body: Optional[Dict[str, Any]] = None, *,
                reads: bool = True, name: Optional[str] = None) -> Any:
        """The JSON answer of `method path` (with `body` as JSON), within the deadline. `reads`: the request
        changes nothing, so that it may go once more on a fresh connection when a kept one was found closed.
        Raises NotConnected when the link fails, QuorvinError for a refused token and an answer that is not
        the API's, and InputRefused for a request the server's input rules refuse."""
        deadline = time.monotonic() + self._timeout
        what = f"{method} {path}"
        data = b"" if body is None else json.dumps(body, allow_nan=False).encode()
        request = b"".join([f"{method} {self._prefix}{path} HTTP/1.1\r\n".encode("ascii"), self._head,
                            b"Content-Type: application/json\r\n" if body is not None else b"",
                            f"Content-Length: {len(data)}\r\n\r\n".encode("ascii"), data])
        for attempt in (0, 1):
            try:
                connection = self._pool.take(deadline)
            except TimeoutError:
                raise self._late() from None
            fresh = connection is None
            keep = False
            try:
                if connection is None:
                    connection = self._open(deadline)
                answer = self._exchange(connection, request, what, deadline)
                keep = not answer.close
                break
            except _Dropped:
                if fresh or not reads or attempt:
                    maybe = "" if reads else f" ({name or what} may or may not have been done)"
                    raise NotConnected(f"the quorvin server at {self.url} closed the connection before its "
                                       f"answer{maybe}") from None
            except socket.timeout:
                raise self._late() from None
            except ssl.SSLError as error:
                raise NotConnected(f"the TLS link to the quorvin server at {self.url} failed ({error.reason})") \
                    from None
            except OSError as error:
                raise NotConnected(f"the link to the quorvin server at {self.url} failed "
                                   f"({error.strerror or error})") from None
            finally:
                self._pool.give(connection, keep)
        return self._decode(answer, what)

    def _decode(self, answer: _Answer, what: str) -> Any:
        try:
            found = json.loads(answer.body.decode("utf-8")) if answer.body else None
        except ValueError:
            found = None
        status = answer.status
        if status == 200 and found is not None:
            return found
        refusal = found.get("error") if isinstance(found, dict) else None
        refusal = refusal if isinstance(refusal, str) else None
        if status in (401, 403) and refusal == "wrong token":
            raise QuorvinError(f"the quorvin server at {self.url} refused the token (wrong token)")
        if status == 401:
            raise QuorvinError(f"the quorvin server at {self.url} needs its token: pass token=... or set "
                               f"{TOKEN_VARIABLE}")
        if status in (400, 413) and refusal:
            raise rules.InputRefused(refusal)
        raise QuorvinError(f"the quorvin server at {self.url} answered {what} with {status}"
                           + (f": {refusal}" if refusal else ""))

    def handshake(self) -> None:
        """Asks the server's version; refuses a server of another version or none at all."""
        try:
            version = self.request("GET", "/api/version")
        except QuorvinError as error:
            if isinstance(error, NotConnected) or "token" in str(error) or "file descriptor" in str(error):
                raise
            raise QuorvinError(f"the server at {self.url} is not a quorvin serve of version {VERSION} "
                               f"(GET /api/version: {error})") from None
        theirs = version.get("quorvin") if isinstance(version, dict) else None
        if not isinstance(theirs, str):
            raise QuorvinError(f"the server at {self.url} is not a quorvin serve (GET /api/version names no "
                               "version of quorvin)")
        if version.get("calls") != CALL_INTERFACE or theirs != VERSION:
            raise QuorvinError(f"the quorvin server at {self.url} runs version {theirs}, this package is "
                               f"{VERSION}: use the package of the server's version")
        self.version = version

    def _wrong(self, what: str) -> QuorvinError:
        return QuorvinError(f"the quorvin server at {self.url} gave no answer of the API to {what}")

    def _call(self, slot: int, body: Dict[str, Any]) -> Dict[str, Any]:
        name = body.get("name")
        answer = self.request("POST", f"/api/call?slot={slot}", body, reads=name in READING_CALLS,
                              name=str(name))
        result = answer.get("result") if isinstance(answer, dict) else None
        if not isinstance(result, int) or isinstance(result, bool):
            raise self._wrong(str(name))
        return answer

    def virtual(self, call: str, *args: int) -> Any:
        """A hook of the server's virtual instrument (POST /api/virtual; only a server started with --sim)."""
        answer = self.request("POST", "/api/virtual", {"call": call, "args": rules.hook_arguments(call, args)},
                              reads=call in READING_HOOKS, name=call)
        if not isinstance(answer, dict) or "value" not in answer:
            raise self._wrong(call)
        return answer["value"]

    def _hex(self, text: Any, what: str, size: Optional[int] = None) -> bytes:
        try:
            data = bytes.fromhex(text)
        except (TypeError, ValueError):
            raise self._wrong(what) from None
        if size is not None and len(data) != size:
            raise self._wrong(what)
        return data

    # -- the operations --

    def lock(self, slot: int) -> Any:
        return _NoLock()

    def call(self, slot: int, name: str) -> int:
        return self._call(slot, {"name": name})["result"]

    def control(self, slot: int, name: str, values: List[int], confirm: bool) -> int:
        body: Dict[str, Any] = {"name": name, "args": values}
        if confirm:  # only when the caller gave it (the Instrument refused the call without it)
            body["confirm"] = True
        return self._call(slot, body)["result"]

    def read(self, slot: int, name: str, types: Tuple[Any, ...], fill: int) -> Tuple[int, List[bytes]]:
        answer = self._call(slot, {"name": name, "fill": fill})
        outputs = answer.get("out")
        if not isinstance(outputs, list) or len(outputs) != len(types):
            raise QuorvinError(f"the quorvin server at {self.url} gave no outputs for {name}")
        return answer["result"], [self._hex(output, name, ctypes.sizeof(kind))
                                  for output, kind in zip(outputs, types)]

    def plan(self, slot: int, name: str, hz: float) -> Tuple[int, int, int]:
        answer = self._call(slot, {"name": name, "hz": hz})
        points, cycles = answer.get("points"), answer.get("cycles")
        if not (isinstance(points, int) and isinstance(cycles, int)) or isinstance(points, bool) or \
                isinstance(cycles, bool) or not (-2**15 <= points < 2**15 and -2**15 <= cycles < 2**15):
            raise self._wrong(name)
        return answer["result"], points, cycles

    def download(self, slot: int, name: str, table: Any) -> int:
        return self._call(slot, {"name": name, "samples": list(table)})["result"]

    def screen(self, slot: int, name: str, path: Optional[PathLike]) -> Tuple[int, Optional[bytes]]:
        answer = self._call(slot, {"name": name})
        data = answer.get("data")
        if data is not None and not isinstance(data, str):
            raise self._wrong(name)
        return answer["result"], self._hex(data, name) if data is not None else None

    def advance(self, slot: int, seconds: float) -> bool:
        if not self.version.get("virtual_hooks"):
            return False
        self.virtual("VirtualAdvanceClock", slot, round(seconds * 1e6))
        return True

    def meanings(self) -> Dict[str, Dict[int, str]]:
        answer = self.request("GET", "/api/controls")
        try:
            return {row["name"]: {int(pair["value"]): str(pair["label"]) for pair in row["values"]}
                    for row in answer["controls"] if row.get("values")}
        except (KeyError, TypeError, ValueError, AttributeError):
            raise self._wrong("GET /api/controls") from None

    def instruments(self) -> Tuple[int, List[InstrumentEntry]]:
        """The server's default slot and the instruments it lists."""
        answer = self.request("GET", "/api/instruments")
        try:
            entries = [InstrumentEntry(int(item["slot"]), item.get("model"), item.get("serial"))
                       for item in answer.get("instruments", [])]
            return int(answer.get("slot", 0)), entries
        except (KeyError, TypeError, ValueError, AttributeError):
            raise self._wrong("GET /api/instruments") from None

    def describe(self) -> str:
        return f" at {self.url}" + (" (virtual)" if self.version.get("virtual") else "")

    def close(self) -> None:
        self._pool.close()


def _remote(url: str, token: Optional[str], timeout: float, connections: int = MOST_CONNECTIONS) -> Remote:
    timeout = rules.positive_seconds(timeout, "timeout")
    connections = rules.whole_number(connections, "connections", 1, 64)
    backend = Remote(url, token, timeout, connections)
    backend.handshake()
    return backend


def list_remote_instruments(url: str, token: Optional[str] = None, *, timeout: float = 30.0
                            ) -> List[InstrumentEntry]:
    """The instruments a `quorvin serve` at `url` lists, with model and serial where they read."""
    backend = _remote(url, token, timeout)
    try:
        return backend.instruments()[1]
    finally:
        backend.close()


def connect(url: str, token: Optional[str] = None, *, slot: Optional[int] = None, serial: Optional[str] = None,
            timeout: float = 30.0, connections: int = MOST_CONNECTIONS) -> Instrument:
    """The instrument that the `quorvin serve` at `url` drives, with the same API as quorvin.open().

    `url` is the server's address (``http://127.0.0.1:8080``, the URL it printed, token included, or an address
    with a path for a server behind a reverse proxy: ``https://lab/bench-3/``). The token is `token`, else the
    one in the URL, else the environment variable QUORVIN_TOKEN; none for a server started with --no-token.
    `slot` picks an instrument of the server (by default the one it was started for, --device), `serial` the
    one with that serial. Each call takes at most `timeout` seconds as a whole; at most `connections` are open
    at once (the module's text says how they are shared between threads and processes).

    Raises NotConnected when the server cannot be reached or no instrument answers at the slot, and
    QuorvinError for a refused token or a server of another version.
    """
    if slot is not None:
        rules.slot(slot)  # refused before anything is sent
    backend = _remote(url, token, timeout, connections)
    try:
        if serial is not None:
            matches = [entry for entry in backend.instruments()[1] if entry.serial == serial]
            if not matches:
                raise NotConnected(f"no instrument with the serial {serial!r} answers at {backend.url}",
                                   export="ZRGetDeviceInfo")
            slot = matches[0].slot
        elif slot is None:
            slot = backend.instruments()[0]  # the slot the server was started for
        number = rules.slot(slot)
        result = backend.call(number, "ZRUSBCheckConnect")
        if result != 0:
            raise NotConnected(f"no instrument answers at slot {number}", export="ZRUSBCheckConnect", slot=number,
                               result=result)
    except BaseException:
        backend.close()
        raise
    return Instrument(backend, number)
