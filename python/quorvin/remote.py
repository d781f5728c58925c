"""The instrument over the network: quorvin.connect() speaks to a `quorvin serve` through its HTTP API.

    import quorvin
    with quorvin.connect("http://bench-3:8080", token=...) as instrument:   # or QUORVIN_TOKEN
        print(instrument.meter.read())

The Instrument is the same class as quorvin.open() gives, with the same methods, input rules, results and
exceptions; only its calls travel: each is one POST /api/call, which the server answers with the library's own
result. This module uses nothing but Python's standard library (http.client, urllib, json), so it runs on
any Python on any host: a 64-bit Python on Windows against the 32-bit `quorvin.exe serve`, for one.
"""

from __future__ import annotations

import http.client
import json
import math
import os
import socket
import ssl
import threading
import time
import urllib.parse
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


class _NoLock:
    def __enter__(self) -> None:
        return None

    def __exit__(self, *exc: Any) -> None:
        return None


class Remote(Backend):
    """A `quorvin serve` at `url`. The server takes the instrument's calls one at a time under its own lock,
    so no lock is held here; each thread keeps a connection of its own."""

    def __init__(self, url: str, token: Optional[str] = None, timeout: float = 30.0) -> None:
        parts = urllib.parse.urlsplit(url if "//" in url else "http://" + url)
        if parts.scheme not in ("http", "https") or not parts.hostname:
            raise ValueError(f"{url!r} is not an http:// address of a quorvin serve")
        if token is None:  # the token in the URL that `quorvin serve` prints, else QUORVIN_TOKEN
            token = urllib.parse.parse_qs(parts.query).get("token", [""])[0] or os.environ.get(TOKEN_VARIABLE)
        if token is not None and (not token or any(c in token for c in "\r\n")):
            raise ValueError("the token must be the text that quorvin serve printed or read (one line)")
        self.url = f"{parts.scheme}://{parts.netloc.rpartition('@')[2]}"
        self._secure = parts.scheme == "https"
        self._host = parts.hostname
        self._port = parts.port
        self.token = token
        self._timeout = timeout
        self._local = threading.local()
        self._connections: List[http.client.HTTPConnection] = []
        self._connections_lock = threading.Lock()
        self.version: Dict[str, Any] = {}
        # The URL that `quorvin serve` prints carries a one-time code (#code=C), exchanged here for the token as
        # the panel's page exchanges it; the code is void from then on.
        code = urllib.parse.parse_qs(parts.fragment).get("code", [""])[0]
        if token is None and code:
            self.token = self.request("POST", "/api/token", {"code": code}).get("token")

    # -- HTTP --

    def _connection(self) -> http.client.HTTPConnection:
        connection = getattr(self._local, "connection", None)
        if connection is None:
            if self._secure:
                connection = http.client.HTTPSConnection(self._host, self._port, timeout=self._timeout,
                                                         context=ssl.create_default_context())
            else:
                connection = http.client.HTTPConnection(self._host, self._port, timeout=self._timeout)
            self._local.connection = connection
            with self._connections_lock:
                self._connections.append(connection)
        return connection

    def request(self, method: str, path: str, body: Optional[Dict[str, Any]] = None) -> Any:
        """The JSON answer of `method path` (with `body` as JSON). Raises NotConnected when the server cannot
        be reached, QuorvinError for a refused token and an answer that is not the API's, and InputRefused
        for a request the server's input rules refuse."""
        headers = {"Accept": "application/json"}
        if self.token:
            headers["Authorization"] = "Bearer " + self.token
        data = None
        if body is not None:
            data = json.dumps(body, allow_nan=False).encode()
            headers["Content-Type"] = "application/json"
        # A kept connection that the server closed while idle fails on first use: then once more, afresh.
        for attempt in (0, 1):
            connection = self._connection()
            try:
                connection.request(method, path, body=data, headers=headers)
                answer = connection.getresponse()
                status, text = answer.status, answer.read(LARGEST_ANSWER + 1)
                if len(text) > LARGEST_ANSWER:
                    connection.close()
                    raise QuorvinError(f"the server at {self.url} answered {method} {path} with more than "
                                       f"{LARGEST_ANSWER} bytes")
                if answer.getheader("Connection", "").lower() == "close":
                    connection.close()
                break
            except (http.client.RemoteDisconnected, BrokenPipeError, ConnectionResetError,
                    http.client.CannotSendRequest, http.client.ResponseNotReady) as error:
                connection.close()
                if attempt:
                    raise NotConnected(f"the quorvin server at {self.url} closed the connection ({error})") \
                        from None
            except socket.timeout:
                connection.close()
                raise NotConnected(f"the quorvin server at {self.url} did not answer within "
                                   f"{self._timeout:g} s") from None
            except OSError as error:
                connection.close()
                reason = error.strerror or str(error)
                raise NotConnected(f"no quorvin server answers at {self.url} ({reason})") from None
        try:
            answer_json = json.loads(text.decode("utf-8")) if text else None
        except ValueError:
            answer_json = None
        if status == 200 and answer_json is not None:
            return answer_json
        refusal = answer_json.get("error") if isinstance(answer_json, dict) else None
        if status in (401, 403) and refusal == "wrong token":
            raise QuorvinError(f"the quorvin server at {self.url} refused the token (wrong token)")
        if status == 401:
            raise QuorvinError(f"the quorvin server at {self.url} needs its token: pass token=... or set "
                               f"{TOKEN_VARIABLE}")
        if status in (400, 413) and refusal:
            raise rules.InputRefused(refusal)
        raise QuorvinError(f"the quorvin server at {self.url} answered {method} {path} with {status}"
                           + (f": {refusal}" if refusal else ""))

    def handshake(self) -> None:
        """Asks the server's version; refuses a server of another version or none at all."""
        try:
            version = self.request("GET", "/api/version")
        except QuorvinError as error:
            if isinstance(error, NotConnected) or "token" in str(error):
                raise
            raise QuorvinError(f"the server at {self.url} is not a quorvin serve of version {VERSION} "
                               f"(GET /api/version: {error})") from None
        if not isinstance(version, dict) or version.get("calls") != CALL_INTERFACE or \
                version.get("quorvin") != VERSION:
            theirs = version.get("quorvin") if isinstance(version, dict) else None
            raise QuorvinError(f"the quorvin server at {self.url} runs version {theirs}, this package is "
                               f"{VERSION}: use the package of the server's version")
        self.version = version

    def _call(self, slot: int, body: Dict[str, Any]) -> Dict[str, Any]:
        answer = self.request("POST", f"/api/call?slot={slot}", body)
        if not isinstance(answer, dict) or not isinstance(answer.get("result"), int):
            raise QuorvinError(f"the quorvin server at {self.url} gave no result for {body.get('name')}")
        return answer

    def virtual(self, call: str, *args: int) -> Any:
        """A hook of the server's virtual instrument (POST /api/virtual; only a server started with --sim)."""
        return self.request("POST", "/api/virtual", {"call": call, "args": list(args)})["value"]

    # -- the operations --

    def lock(self, slot: int) -> Any:
        return _NoLock()

    def call(self, slot: int, name: str) -> int:
        return self._call(slot, {"name": name})["result"]

    def control(self, slot: int, name: str, values: List[int]) -> int:
        # A call from a script is its own confirmation, as with the library in the script's own process.
        body: Dict[str, Any] = {"name": name, "args": values}
        if rules.CONTROLS[name].confirm:
            body["confirm"] = True
        return self._call(slot, body)["result"]

    def read(self, slot: int, name: str, types: Tuple[Any, ...], fill: int) -> Tuple[int, List[bytes]]:
        answer = self._call(slot, {"name": name, "fill": fill})
        outputs = answer.get("out")
        if not isinstance(outputs, list) or len(outputs) != len(types):
            raise QuorvinError(f"the quorvin server at {self.url} gave no outputs for {name}")
        return answer["result"], [bytes.fromhex(output) for output in outputs]

    def plan(self, slot: int, name: str, hz: float) -> Tuple[int, int, int]:
        answer = self._call(slot, {"name": name, "hz": hz})
        return answer["result"], int(answer["points"]), int(answer["cycles"])

    def download(self, slot: int, name: str, table: Any) -> int:
        return self._call(slot, {"name": name, "samples": list(table)})["result"]

    def screen(self, slot: int, name: str, path: Optional[PathLike]) -> Tuple[int, Optional[bytes]]:
        answer = self._call(slot, {"name": name})
        data = answer.get("data")
        return answer["result"], bytes.fromhex(data) if isinstance(data, str) else None

    def wait(self, slot: int, seconds: float) -> None:
        if self.version.get("virtual_hooks"):
            self.virtual("VirtualAdvanceClock", slot, round(seconds * 1e6))
        else:
            time.sleep(seconds)

    def meanings(self) -> Dict[str, Dict[int, str]]:
        controls = self.request("GET", "/api/controls").get("controls", [])
        return {row["name"]: {int(pair["value"]): pair["label"] for pair in row["values"]}
                for row in controls if row.get("values")}

    def instruments(self) -> Tuple[int, List[InstrumentEntry]]:
        """The server's default slot and the instruments it lists."""
        answer = self.request("GET", "/api/instruments")
        entries = [InstrumentEntry(item["slot"], item.get("model"), item.get("serial"))
                   for item in answer.get("instruments", [])]
        return int(answer.get("slot", 0)), entries

    def describe(self) -> str:
        return f" at {self.url}" + (" (virtual)" if self.version.get("virtual") else "")

    def close(self) -> None:
        with self._connections_lock:
            connections, self._connections = self._connections, []
        for connection in connections:
            connection.close()
        self._local = threading.local()


def _remote(url: str, token: Optional[str], timeout: float) -> Remote:
    if not (isinstance(timeout, (int, float)) and math.isfinite(timeout) and timeout > 0):
        raise ValueError(f"timeout must be a positive number of seconds, not {timeout!r}")
    backend = Remote(url, token, timeout)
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
            timeout: float = 30.0) -> Instrument:
    """The instrument that the `quorvin serve` at `url` drives, with the same API as quorvin.open().

    `url` is the server's address (``http://127.0.0.1:8080``, or the URL it printed, token included). The token
    is `token`, else the one in the URL, else the environment variable QUORVIN_TOKEN; none for a server
    started with --no-token. `slot` picks an instrument of the server (by default the one it was started for,
    --device), `serial` the one with that serial. Each call waits at most `timeout` seconds for the server.

    Raises NotConnected when the server cannot be reached or no instrument answers at the slot, and
    QuorvinError for a refused token or a server of another version.
    """
    if slot is not None:
        rules.slot(slot)  # refused before anything is sent
    backend = _remote(url, token, timeout)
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
