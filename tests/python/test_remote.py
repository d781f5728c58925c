"""quorvin.connect: finding the server, its token and its version, and the server's call routes refusing what
the panel's rules refuse. (What the instrument does through it, the other test files check with both
backends.)"""

import http.server
import json
import os
import socket
import subprocess
import sys
import threading
from contextlib import contextmanager

import pytest

import quorvin
from conftest import STAGED, TOOL_COMMAND, first_line
from quorvin import remote


@contextmanager
def fake_server(answer):
    """An HTTP server on loopback whose every GET gets `answer` (status, body): a server that is not the
    quorvin serve of this package's version."""
    status, body = answer

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):  # noqa: N802 - the standard library's name
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass

    httpd = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{httpd.server_address[1]}"
    finally:
        httpd.shutdown()
        httpd.server_close()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_the_token_comes_from_the_argument_the_url_or_the_environment(server, library, monkeypatch):
    monkeypatch.delenv("QUORVIN_TOKEN", raising=False)
    with quorvin.connect(server.url, token=server.token) as instrument:
        assert instrument.info().serial == "QVS-2407-0000"
        assert repr(instrument) == f"<quorvin.Instrument slot 0 at {server.url} (virtual)>"
    with quorvin.connect(f"{server.url}/?token={server.token}") as instrument:  # a URL with the token in it
        assert instrument.meter.read().unit == "V"
    # The URL that serve prints carries a one-time code, exchanged for the token (and void from then on).
    printed = server.hooks.request("POST", "/api/code", {})["url"]
    with quorvin.connect(printed) as instrument:
        assert instrument.meter.read().unit == "V"
    with pytest.raises(quorvin.QuorvinError, match="this code is void"):
        quorvin.connect(printed)
    monkeypatch.setenv("QUORVIN_TOKEN", server.token)
    with quorvin.connect(server.url) as instrument:
        assert instrument.get_function() == 0


def test_a_missing_or_wrong_token_an_unreachable_server_and_another_version_are_told_apart(server, monkeypatch):
    monkeypatch.delenv("QUORVIN_TOKEN", raising=False)
    cases = [
        (server.url, None, quorvin.QuorvinError, "needs its token: pass token=... or set QUORVIN_TOKEN"),
        (server.url, "x" * 24, quorvin.QuorvinError, "refused the token (wrong token)"),
        (f"http://127.0.0.1:{free_port()}", "x" * 24, quorvin.NotConnected, "no quorvin server answers at"),
        ("ftp://127.0.0.1/", None, ValueError, "is not an http:// address"),
    ]
    for url, token, error, words in cases:
        with pytest.raises(error, match=words.replace("(", r"\(").replace(")", r"\)").replace(".", "[.]")):
            quorvin.connect(url, token=token)
    others = [((200, json.dumps({"quorvin": "0.9.0.0", "calls": 1})), "runs version 0.9.0.0, this package is"),
              ((200, json.dumps({"quorvin": quorvin.__version__, "calls": 2})), "use the package of the server"),
              ((404, json.dumps({"error": "no such page"})), "is not a quorvin serve of version"),
              ((200, "<html>a router's login page</html>"), "is not a quorvin serve of version"),
              ((200, " " * (remote.LARGEST_ANSWER + 1)), "with more than")]
    for answer, words in others:
        with fake_server(answer) as url:
            with pytest.raises(quorvin.QuorvinError, match=words):
                quorvin.connect(url, token="x" * 24)


def test_a_slot_without_an_instrument_and_a_serial(server, library):
    library.sim.VirtualSetSlots(0b1001)
    assert [(e.slot, e.serial) for e in quorvin.list_remote_instruments(server.url, server.token)] == \
        [(0, "QVS-2407-0000"), (3, "QVS-2407-0003")]
    assert quorvin.connect(server.url, server.token, serial="QVS-2407-0003").slot == 3
    with pytest.raises(quorvin.NotConnected) as caught:
        quorvin.connect(server.url, server.token, slot=2)
    assert (caught.value.export, caught.value.slot, caught.value.result, str(caught.value)) == \
        ("ZRUSBCheckConnect", 2, 1, "no instrument answers at slot 2")
    with pytest.raises(quorvin.NotConnected, match="serial 'QVS-0000-0000'"):
        quorvin.connect(server.url, server.token, serial="QVS-0000-0000")


# Requests of POST /api/call and /api/virtual that the server refuses (status, words), and sends nothing.
REFUSED_CALLS = [
    ("/api/call", {"name": "ZRScreenShoot", "path": "/etc/passwd"}, 400, 'unknown field "path"'),
    ("/api/call", {"name": "ZRShutDown", "args": [1]}, 400,
     'ZRShutDown(sel=1) would send the instrument the shut-down command; nothing was sent: send "confirm": true'),
    ("/api/call", {"name": "DSOFactorySetup", "args": [], "confirm": 1}, 400, '"confirm" must be true or false'),
    ("/api/call", {"name": "DSOSetVOLTDIV", "args": [1, 256]}, 400,
     "DSOSetVOLTDIV val must be a whole number from 0 to 255, not 256"),
    ("/api/call", {"name": "DSOSetVOLTDIV", "args": [1]}, 400, "takes 2 argument(s), not 1"),
    ("/api/call", {"name": "DMMGetInfo", "fill": 256}, 400, '"fill" must be a byte'),
    ("/api/call", {"name": "DDSSetFrequency", "hz": 1e9}, 400, "at most 200000000"),
    ("/api/call", {"name": "DDSDownload", "samples": [1, 65536]}, 400,
     "sample 1 must be a whole number from 0 to 65535, not 65536"),
    ("/api/call", {"name": "DDSDownload", "samples": [1, 2.5]}, 400,
     "sample 1 must be a whole number from 0 to 65535, not 2.5"),
    ("/api/call", {"name": "DSOSetTimeBase", "args": [0, 12.4]}, 400,
     "DSOSetTimeBase val must be a whole number from 0 to 255, not 12.4"),
    ("/api/call", {"name": "DSOSetTimeBase", "args": [0, "12"]}, 400,
     "DSOSetTimeBase val must be a whole number from 0 to 255, not '12'"),
    ("/api/call", {"name": "VirtualReset"}, 404, "no export named"),
    ("/api/call", {"name": "DMMGetInfo", "pad": "x" * 5000}, 413, "larger than 4096 bytes"),
    ("/api/call?slot=16", {"name": "DMMGetInfo"}, 400, "slot must be a whole number from 0 to 15, not 16"),
    ("/api/call?slot=", {"name": "DMMGetInfo"}, 400, "slot must be a whole number from 0 to 15, not ''"),
    ("/api/call?slot=01", {"name": "DMMGetInfo"}, 400, "slot must be a whole number from 0 to 15, not '01'"),
    ("/api/virtual", {"call": "VirtualSaveState", "args": []}, 404, "no hook named"),
    ("/api/virtual", {"call": "VirtualSetSlots", "args": [-1]}, 400,
     "slots must be a whole number from 0 to 65535, not -1"),
    ("/api/virtual", {"call": "VirtualReset", "args": [2**64]}, 400,
     "seed must be a whole number from 0 to 18446744073709551615, not "),
]


@pytest.mark.parametrize("path, body, status, words", REFUSED_CALLS, ids=[f"{c[0]}-{i}" for i, c in
                                                                         enumerate(REFUSED_CALLS)])
def test_the_call_routes_refuse_what_the_rules_refuse(server, library, path, body, status, words):
    clock = library.sim.VirtualClock(0)
    hooks = server.hooks
    with pytest.raises((quorvin.InputRefused, quorvin.QuorvinError)) as refused:
        hooks.request("POST", path, body)
    assert words in str(refused.value)
    assert (str(status) in str(refused.value)) if status not in (400, 413) else \
        isinstance(refused.value, quorvin.InputRefused)
    assert library.sim.VirtualClock(0) == clock and library.sim.VirtualFaultCount() == 0


def test_the_virtual_hooks_are_only_for_a_server_of_the_virtual_instrument_alone(tmp_path):
    state = tmp_path / "lab.state"
    process = subprocess.Popen([*TOOL_COMMAND, "--sim-state", str(state), "serve", "--listen", "127.0.0.1:0",
                                "--no-token"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env={**os.environ, "WINEDEBUG": "-all"})
    try:
        line = first_line(process, 120)
        assert " is at " in line, line
        url = line.split(" is at ")[1].split()[0].rstrip("/")
        hooks = remote.Remote(url)
        hooks.handshake()
        assert hooks.version["virtual"] is True and hooks.version["virtual_hooks"] is False
        with pytest.raises(quorvin.QuorvinError, match="403: the virtual instrument's hooks are offered only"):
            hooks.virtual("VirtualReset", 1)
        with quorvin.connect(url) as instrument:  # the rest serves as usual, and the state keeps the change
            instrument.scope.set_time_base(sel=0, val=12)
    finally:
        process.terminate()
        process.wait(timeout=30)
        process.stdout.close()
        process.stderr.close()
    assert "slot 0 set 28 0 12" in state.read_text().splitlines()


def test_the_remote_backend_runs_on_the_standard_library_alone(server, library):
    """A fresh interpreter with no library to load connects (the remote backend needs no library file) and
    imports no module from outside the standard library (-S: none of the site's own either)."""
    script = f"""
import sys
import quorvin
with quorvin.connect({server.url!r}, token={server.token!r}) as instrument:
    reading = instrument.meter.read()
    plan = instrument.generator.set_frequency(1000)
    print(reading.text, plan.points, len(instrument.screenshot()))
outside = sorted(name for name in sys.modules if name.split(".")[0] not in sys.stdlib_module_names
                 and name.split(".")[0] not in ("quorvin", "__main__")) if hasattr(sys, "stdlib_module_names") else []
print(outside)
"""
    done = subprocess.run([sys.executable, "-S", "-c", script], capture_output=True, text=True, timeout=120,
                          env={**{k: v for k, v in os.environ.items() if not k.startswith("QUORVIN_")},
                               "PYTHONPATH": str(STAGED.parent)})
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["1.651 V DC 2083 230454", "[]"]
