#!/usr/bin/python3
"""VXI-11 and discovery with real clients from Debian, in a private network namespace where the server may
bind the portmapper's port 111 (and nothing reaches the host's network):

    vxi11_clients_test.py GROUP [--wine-prefix PREFIX] -- SERVER-COMMAND...

GROUP:
  visa       pyvisa-py on TCPIP::127.0.0.1::INSTR (the server's own portmapper): query, write_binary_values,
             read_stb, clear, lock between two sessions, the screen block beside the HTTP API's
  lxi        lxi-tools: lxi scpi over VXI-11 and over the socket, lxi discover's UDP broadcast on a veth
             network; rpcinfo's dump of the own portmapper; a server off loopback without Avahi says once
             that it publishes nothing
  rpcbind    (root) a real rpcbind runs: the server registers there, a second one is told the program is
             taken, the registration goes with the server
  discovery  (root) a private Avahi daemon on a private D-Bus: python3-zeroconf and lxi discover --mdns find
             _http._tcp, _scpi-raw._tcp and _vxi-11._tcp with the instrument's TXT records; nothing of a
             loopback server

The test enters the namespace itself (unshare: with a user namespace for a normal user, which makes it root
inside; without one as root, since rpcbind and avahi-daemon change to their own users), with a private tmpfs
on /run. Under Wine (--wine-prefix) the server runs with a Wine prefix of its own, an overlay of the build
tree's, so that its wineserver, which makes the sockets, starts inside the namespace too. Exit code 77 (a skip)
with the reason where the namespace or a group's privilege is not to be had.
"""
import http.client
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import panel_url

PATIENCE = 120  # seconds: a guard against a hang, not a measure (a fresh wineserver starts slowly)
SKIP = 77
INSIDE = "QUORVIN_VXI11_NAMESPACE"
BMP_BYTES = 230454
VETH = ("qv0", "10.77.0.1", "qv1", "10.77.0.2")  # a network of this namespace alone

COMMAND = []
GROUP = ""
WINE_PREFIX = None
SCRATCH = None


def skip(reason):
    print("skipped: " + reason)
    sys.exit(SKIP)


def run(*arguments, check=True, **options):
    return subprocess.run(list(arguments), check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=PATIENCE, **options)


def enter_namespace():
    """Runs this script again inside a new network and mount namespace; returns its exit code."""
    if shutil.which("unshare") is None:
        skip("no unshare on PATH (package util-linux)")
    options = ["--net", "--mount"] if os.geteuid() == 0 else ["--map-root-user", "--net", "--mount"]
    probe = subprocess.run(["unshare"] + options + ["true"], stderr=subprocess.PIPE, text=True)
    if probe.returncode != 0:
        skip("cannot make a private network namespace here (unshare %s: %s)"
             % (" ".join(options), probe.stderr.strip()))
    environment = dict(os.environ, **{INSIDE: "1"})
    return subprocess.call(["unshare"] + options + [sys.executable] + sys.argv, env=environment)


def set_up_namespace():
    if shutil.which("ip") is None:
        skip("no ip on PATH (package iproute2)")
    run("ip", "link", "set", "lo", "up")
    run("mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/run")  # no rpcbind or D-Bus of the host's
    near, near_address, far, far_address = VETH
    run("ip", "link", "add", near, "type", "veth", "peer", "name", far)
    for name, address in ((near, near_address), (far, far_address)):
        run("ip", "addr", "add", address + "/24", "broadcast", "10.77.0.255", "dev", name)
        run("ip", "link", "set", name, "up")


def wine_environment():
    """The server's environment: under Wine a prefix of its own, an overlay of the build tree's."""
    environment = dict(os.environ)
    if WINE_PREFIX:
        layers = {name: os.path.join(SCRATCH, name) for name in ("upper", "work", "prefix")}
        for folder in layers.values():
            os.makedirs(folder, exist_ok=True)
        run("mount", "-t", "overlay", "overlay", "-o", "lowerdir=%s,upperdir=%s,workdir=%s"
            % (WINE_PREFIX, layers["upper"], layers["work"]), layers["prefix"])
        environment.update(WINEPREFIX=layers["prefix"], LC_ALL="C.UTF-8", WINEDEBUG="-all")
    return environment


class Server:
    """`quorvin --sim serve` with the given options; its lines read until the VXI-11 one when asked for."""

    def __init__(self, *options, vxi11=True, environment=None):
        self.state = tempfile.mkdtemp(prefix="state_", dir=SCRATCH)
        arguments = COMMAND + ["--sim", "--sim-state", os.path.join(self.state, "instrument.state"), "serve"]
        arguments += list(options)
        self.process = subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        start_new_session=True, env=environment or ENVIRONMENT)
        self.lines = []
        self.read_until(r"http://")
        url = panel_url.token_of(self.lines[0])  # its one-time code exchanged for the token
        if not url:
            self.stop()
            raise AssertionError("no URL in %r" % self.lines)
        self.http_host, self.http_port, self.token = url
        if "--scpi" in options:
            self.scpi_port = int(re.search(r"::(\d+)::SOCKET", self.read_until("::SOCKET")).group(1))
        if vxi11:
            line = self.read_until("VXI-11")
            self.vxi11_line = line
            self.core_port = int(re.search(r"core channel on port (\d+)", line).group(1))

    def read_until(self, pattern):
        while True:
            line = self.process.stdout.readline().decode(errors="replace")
            if not line:
                raise AssertionError("the server ended: %r %s" % (self.lines, self.errors()))
            self.lines.append(line)
            if re.search(pattern, line):
                return line

    def get(self, path):
        connection = http.client.HTTPConnection(self.http_host, self.http_port, timeout=PATIENCE)
        connection.request("GET", path, headers={"Authorization": "Bearer " + self.token})
        answer = connection.getresponse()
        body = answer.read()
        connection.close()
        return answer.status, body

    def errors(self):
        return self.process.stderr.read().decode(errors="replace") if self.process.poll() is not None else ""

    def stop(self):
        """SIGTERM, as Ctrl-C stops it; what it printed on stderr (once)."""
        if self.process.stderr.closed:
            return ""
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
        try:
            self.process.wait(PATIENCE)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait(PATIENCE)
        errors = self.process.stderr.read().decode(errors="replace")
        self.process.stdout.close()
        self.process.stderr.close()
        return errors


class ServerCase(unittest.TestCase):
    def serve(self, *options, **keywords):
        server = Server(*options, **keywords)
        self.addCleanup(server.stop)
        return server


class Visa(ServerCase):
    """pyvisa-py's VXI-11 on TCPIP::127.0.0.1::INSTR, through the server's own portmapper."""

    @classmethod
    def setUpClass(cls):
        import pyvisa
        cls.pyvisa = pyvisa
        cls.manager = pyvisa.ResourceManager("@py")

    @classmethod
    def tearDownClass(cls):
        cls.manager.close()

    def open(self, server, token=True):
        inst = self.manager.open_resource("TCPIP::127.0.0.1::INSTR", read_termination="\n",
                                          write_termination="\n", timeout=PATIENCE * 1000)
        self.addCleanup(inst.close)
        if token:
            inst.write('SYST:TOK "%s"' % server.token)
        return inst

    def test_query_token_blocks_and_errors(self):
        server = self.serve("--listen", "127.0.0.1:0", "--vxi11", "0")
        self.assertIn("this server answers the portmapper on port 111 itself", server.vxi11_line)
        bare = self.open(server, token=False)
        self.assertTrue(bare.query("*IDN?").startswith("Quorvin,"))
        bare.write("OUTP ON")
        self.assertTrue(bare.query("SYST:ERR?").startswith("-203,"))
        inst = self.open(server)
        self.assertAlmostEqual(inst.query_ascii_values("MEAS:VOLT:DC?")[0], 1.65, delta=0.5)
        # A table of 16-bit samples, low byte first, as PyVISA writes it: longer than one write of 1024
        # bytes, so that pyvisa-py sends it in pieces with END on the last.
        samples = [(i * 97) % 65536 for i in range(4000)]
        inst.write_binary_values("SOUR:DATA ", samples, datatype="H", is_big_endian=False)
        self.assertEqual(inst.query("FUNC?"), "USER")
        self.assertEqual(inst.query("SYST:ERR?"), '0,"No error"')
        inst.write("FREQ 0")
        self.assertEqual(inst.query("SYST:ERR?"), '-222,"Data out of range"')
        # The block is the HTTP API's BMP. The virtual screen moves between two captures now and then (its
        # trace runs, and more often on a loaded machine), so the block is held against the captures just
        # before and just after it, until one of a few tries falls between two moves.
        matched = False
        for _ in range(20):
            _, before = server.get("/api/screen.bmp")
            block = inst.query_binary_values("HCOP:SDUM:DATA? BMP", datatype="B", container=bytes)
            status, after = server.get("/api/screen.bmp")
            self.assertEqual((status, len(block), after[:54]), (200, BMP_BYTES, block[:54]))
            if block in (before, after):
                matched = True
                break
        self.assertTrue(matched, "no capture over VXI-11 was the HTTP API's between two moves")

    def test_status_byte_clear_and_trigger(self):
        server = self.serve("--listen", "127.0.0.1:0", "--vxi11", "0")
        inst = self.open(server)
        self.assertEqual(inst.read_stb() & 0x10, 0)
        inst.write("*IDN?")
        self.assertEqual(inst.read_stb() & 0x10, 0x10, "MAV while the answer waits")
        inst.clear()  # device clear drops the answer, not the error queue
        self.assertEqual(inst.read_stb() & 0x10, 0)
        inst.write("BOGus")
        inst.write("*IDN?")
        inst.clear()
        with self.assertRaises(self.pyvisa.errors.VisaIOError) as raised:
            inst.read()
        self.assertEqual(raised.exception.error_code, self.pyvisa.constants.StatusCode.error_timeout)
        self.assertEqual(inst.read_stb() & 0x04, 0x04, "the error queue is not empty")
        self.assertEqual(inst.query("SYST:ERR?"), '-113,"Undefined header"')
        inst.assert_trigger()  # a meter reading for FETCh?
        self.assertAlmostEqual(inst.query_ascii_values("FETC?")[0], 1.65, delta=0.5)

    def test_lock_between_two_sessions(self):
        server = self.serve("--listen", "127.0.0.1:0", "--vxi11", "0")
        first, second = self.open(server), self.open(server)
        first.lock_excl()
        with self.assertRaises(self.pyvisa.errors.VisaIOError):
            second.write("FREQ 1000")  # pyvisa-py does not wait for the lock: refused at once
        self.assertEqual(first.query("*IDN?").split(",")[0], "Quorvin")
        first.unlock()
        second.write("FREQ 1000")
        self.assertAlmostEqual(second.query_ascii_values("FREQ?")[0], 1000, delta=1)
        # A session that ends holding the lock leaves it free.
        second.lock_excl()
        second.close()
        first.write("FREQ 2000")
        self.assertAlmostEqual(first.query_ascii_values("FREQ?")[0], 2000, delta=2)


class Lxi(ServerCase):
    """lxi-tools over VXI-11, over the socket, and its discovery by broadcast; rpcinfo's dump."""

    def lxi(self, *arguments, stdin=None):
        return run("lxi", *arguments, input=stdin).stdout

    def test_scpi_over_vxi11_and_the_socket(self):
        server = self.serve("--listen", "127.0.0.1:0", "--scpi", "0", "--vxi11", "0")
        identity = self.lxi("scpi", "-a", "127.0.0.1", "*IDN?").strip()
        self.assertTrue(identity.startswith("Quorvin,"), identity)
        raw = self.lxi("scpi", "-a", "127.0.0.1", "-r", "-p", str(server.scpi_port), "*IDN?").strip()
        self.assertEqual(raw, identity)
        # Interactive: the token, then a query, on one link.
        said = self.lxi("scpi", "-a", "127.0.0.1", "-i",
                        stdin='SYST:TOK "%s"\nMEAS:VOLT:DC?\nSYST:ERR?\nexit\n' % server.token)
        self.assertRegex(said, r"\+1\.6\d*E\+00")
        self.assertIn('0,"No error"', said)

    def test_discover_by_broadcast_and_rpcinfo(self):
        server = self.serve("--listen", "127.0.0.1:0", "--vxi11", "0.0.0.0:0", "--scpi-allow", "10.77.0.0/24")
        found = self.lxi("discover", "-t", "2")
        # Broadcast on the veth network, answered from its addresses, and on loopback.
        self.assertRegex(found, r'Found "Quorvin,[^"]+" on address 10\.77\.0\.[12]')
        self.assertRegex(found, r'Found "Quorvin,[^"]+" on address 127\.0\.0\.1')
        if shutil.which("rpcinfo"):
            dump = run("rpcinfo", "-p", "127.0.0.1").stdout
            self.assertRegex(dump, r"395183\s+1\s+tcp\s+%d" % server.core_port)
            self.assertRegex(dump, r"100000\s+2\s+udp\s+111")
        # Off loopback without Avahi: said once, and the server goes on.
        self.assertEqual(server.stop().count("publishes nothing"), 1)

    def test_a_second_server_finds_port_111_taken(self):
        self.serve("--listen", "127.0.0.1:0", "--vxi11", "0")
        second = self.serve("--listen", "127.0.0.1:0", "--vxi11", "0")
        self.assertIn("not findable", second.vxi11_line)
        self.assertIn("maps VXI-11 to port", second.vxi11_line)


class Rpcbind(ServerCase):
    """A real rpcbind in the namespace: the server registers with it and takes the registration back."""

    @classmethod
    def setUpClass(cls):
        cls.rpcbind = subprocess.Popen([shutil.which("rpcbind") or "/usr/sbin/rpcbind", "-f", "-w"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        for _ in range(PATIENCE * 10):
            if os.path.exists("/run/rpcbind.sock") or cls.rpcbind.poll() is not None:
                break
            time.sleep(0.1)

    @classmethod
    def tearDownClass(cls):
        cls.rpcbind.terminate()
        cls.rpcbind.wait(PATIENCE)
        cls.rpcbind.stderr.close()

    def test_registration_with_the_system_rpcbind(self):
        self.assertIsNone(self.rpcbind.poll(), "rpcbind ended")
        server = self.serve("--listen", "127.0.0.1:0", "--vxi11", "0")
        self.assertIn("registered with the system's rpcbind", server.vxi11_line)
        dump = run("rpcinfo", "-p", "127.0.0.1").stdout
        self.assertRegex(dump, r"395183\s+1\s+tcp\s+%d" % server.core_port)
        import pyvisa
        manager = pyvisa.ResourceManager("@py")
        inst = manager.open_resource("TCPIP::127.0.0.1::INSTR", read_termination="\n", timeout=PATIENCE * 1000)
        self.assertTrue(inst.query("*IDN?").startswith("Quorvin,"))
        inst.close()
        manager.close()
        second = self.serve("--listen", "127.0.0.1:0", "--vxi11", "0")
        self.assertIn("maps VXI-11 to port %d already" % server.core_port, second.vxi11_line)
        second.stop()
        server.stop()
        self.assertNotIn("395183", run("rpcinfo", "-p", "127.0.0.1").stdout)


class Discovery(ServerCase):
    """mDNS announcements through a private Avahi daemon, browsed with python3-zeroconf and lxi discover."""

    @classmethod
    def setUpClass(cls):
        folder = tempfile.mkdtemp(prefix="avahi_", dir=SCRATCH)
        bus = os.path.join(folder, "system_bus_socket")
        config = os.path.join(folder, "bus.conf")
        with open(config, "w") as out:
            out.write("""<busconfig><type>system</type><listen>unix:path=%s</listen>
<auth>EXTERNAL</auth><policy context="default"><allow user="*"/><allow own="*"/>
<allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/></policy></busconfig>""" % bus)
        cls.bus = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(PATIENCE * 10):
            if os.path.exists(bus):
                break
            time.sleep(0.1)
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + bus
        ENVIRONMENT["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + bus
        avahi_config = os.path.join(folder, "avahi-daemon.conf")
        with open(avahi_config, "w") as out:
            out.write("[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=%s,%s\nenable-dbus=yes\n"
                      "[publish]\npublish-workstation=no\n" % (VETH[0], VETH[2]))
        cls.avahi = subprocess.Popen(["avahi-daemon", "--no-chroot", "--no-drop-root", "--no-rlimits", "-f", avahi_config],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(1)  # a start-up guard only: the browse below waits for what it needs

    @classmethod
    def tearDownClass(cls):
        for process in (cls.avahi, cls.bus):
            process.terminate()
            process.wait(PATIENCE)

    def browse(self, kinds, wanted, patience=20):
        """{type: ServiceInfo} of the services named "Quorvin ..." seen within `patience` seconds."""
        from zeroconf import ServiceBrowser, Zeroconf
        found = {}
        zc = Zeroconf(interfaces=[VETH[3]])

        class Listener:
            def add_service(self, zeroconf, kind, name):
                if name.startswith("Quorvin "):
                    found[kind] = zeroconf.get_service_info(kind, name, 3000)

            update_service = add_service

            def remove_service(self, zeroconf, kind, name):
                pass

        browsers = [ServiceBrowser(zc, kind, Listener()) for kind in kinds]
        deadline = time.monotonic() + patience
        while time.monotonic() < deadline and len(found) < wanted:
            time.sleep(0.2)
        for browser in browsers:
            browser.cancel()
        zc.close()
        return found

    def test_announcements_with_the_instrument_records(self):
        if self.avahi.poll() is not None:
            self.fail("avahi-daemon ended: " + self.avahi.stderr.read().decode(errors="replace"))
        host = VETH[1]
        server = self.serve("--listen", host + ":0", "--scpi", host + ":0", "--vxi11", host + ":0",
                            "--scpi-allow", "10.77.0.0/24")
        kinds = ["_http._tcp.local.", "_scpi-raw._tcp.local.", "_vxi-11._tcp.local."]
        found = self.browse(kinds, len(kinds))
        self.assertEqual(sorted(found), sorted(kinds))
        _, info = server.get("/api/info")
        for kind, service in found.items():
            properties = {key.decode(): (value or b"").decode() for key, value in service.properties.items()}
            self.assertEqual(properties["Manufacturer"], "Quorvin")
            for field in ("Model", "SerialNumber", "FirmwareVersion"):
                self.assertIn(properties[field].encode(), info, field)
            self.assertIn(socket.inet_aton(host), service.addresses)
        self.assertEqual(found["_http._tcp.local."].port, server.http_port)
        self.assertEqual(found["_scpi-raw._tcp.local."].port, server.scpi_port)
        self.assertEqual(found["_vxi-11._tcp.local."].port, 111)
        if shutil.which("lxi"):
            said = run("lxi", "discover", "--mdns", "-t", "3").stdout
            self.assertIn("Quorvin", said)

    def test_nothing_for_loopback(self):
        server = self.serve("--listen", "127.0.0.1:0", "--scpi", "0", "--vxi11", "0")
        self.assertEqual(self.browse(["_scpi-raw._tcp.local."], 1, patience=5), {})
        self.assertNotIn("publishes nothing", server.stop())


GROUPS = {"visa": Visa, "lxi": Lxi, "rpcbind": Rpcbind, "discovery": Discovery}
ENVIRONMENT = {}


def check_group(group):
    """Skips (exit 77) with the reason when the group's clients or privileges are not to be had."""
    try:
        if group in ("visa", "rpcbind"):
            import pyvisa  # noqa: F401
            import pyvisa_py  # noqa: F401
        if group == "discovery":
            import zeroconf  # noqa: F401
    except ImportError as missing:
        skip("the tests' Python cannot import %s" % missing.name)
    programs = {"lxi": ["lxi"], "rpcbind": ["rpcbind", "rpcinfo"], "discovery": ["avahi-daemon", "dbus-daemon"]}
    for program in programs.get(group, []):
        if shutil.which(program) is None and not os.path.exists("/usr/sbin/" + program):
            skip("no %s here (see scripts/packages.txt)" % program)
    if group in ("rpcbind", "discovery") and os.environ.get("QUORVIN_REAL_ROOT") != "1":
        skip("%s changes to a user of its own, which takes root (a user namespace maps no other user)"
             % ("rpcbind" if group == "rpcbind" else "avahi-daemon"))


def main():
    global COMMAND, GROUP, WINE_PREFIX, SCRATCH, ENVIRONMENT
    arguments = sys.argv[1:]
    split = arguments.index("--")
    GROUP, options, COMMAND = arguments[0], arguments[1:split], arguments[split + 1:]
    if "--wine-prefix" in options:
        WINE_PREFIX = options[options.index("--wine-prefix") + 1]
    if GROUP not in GROUPS:
        sys.exit("no group %r: %s" % (GROUP, ", ".join(GROUPS)))
    if os.environ.get(INSIDE) != "1":
        os.environ["QUORVIN_REAL_ROOT"] = "1" if os.geteuid() == 0 else "0"
        check_group(GROUP)
        sys.exit(enter_namespace())
    set_up_namespace()
    SCRATCH = tempfile.mkdtemp(prefix="quorvin_vxi11_")
    ENVIRONMENT = wine_environment()
    suite = unittest.TestLoader().loadTestsFromTestCase(GROUPS[GROUP])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if WINE_PREFIX:
        subprocess.run(["wineserver", "-k"], env=ENVIRONMENT, timeout=PATIENCE)
        subprocess.run(["umount", ENVIRONMENT["WINEPREFIX"]], timeout=PATIENCE)
    shutil.rmtree(SCRATCH, ignore_errors=True)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
