#!/usr/bin/python3
"""SCPI for VISA clients with real clients, against `quorvin --sim serve --scpi 0` or, on Windows,
`quorvin.exe --sim serve --scpi 0` under Wine:

    scpi_clients_test.py SERVER-COMMAND...

PyVISA through its pure-Python backend (pyvisa-py) on the resource TCPIP::127.0.0.1::PORT::SOCKET, as a lab
script opens it, a pymeasure Instrument class with measurement and control properties, and lxi-tools' `lxi
scpi` on the raw socket. The screen block is compared with the HTTP API's BMP; what SCPI changes of the
generator, the HTTP API shows at once, and the other way round.
"""
import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import pyvisa
from pymeasure.adapters import VISAAdapter
from pymeasure.instruments import Instrument

import panel_url

COMMAND = []
PATIENCE = 120  # seconds: a guard against a hang, not a measure (a fresh Wine prefix starts slowly)
BMP_BYTES = 230454


class Server:
    """The server with SCPI on free loopback ports; the panel's URL and the SCPI resource read from its lines."""

    def __init__(self, folder, *options):
        arguments = COMMAND + ["--sim", "--sim-state", os.path.join(folder, "instrument.state"), "serve",
                               "--listen", "127.0.0.1:0", "--scpi", "0"] + list(options)
        self.process = subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        start_new_session=True)
        first = self.process.stdout.readline().decode(errors="replace")
        second = self.process.stdout.readline().decode(errors="replace")
        url = panel_url.token_of(first, PATIENCE)
        scpi = re.search(r"(TCPIP::127\.0\.0\.1::\d+::SOCKET)", second)
        if not url or not scpi:
            self.stop()
            raise AssertionError("no URL and SCPI resource in %r %r" % (first, second))
        _, self.http_port, self.token = url
        self.resource = scpi.group(1)

    def get(self, path):
        return self.request("GET", path)

    def request(self, method, path, body=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=PATIENCE)
        headers = {"Authorization": "Bearer " + self.token}
        if body is not None:
            headers["Content-Type"] = "application/json"
        connection.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
        answer = connection.getresponse()
        data = answer.read()
        connection.close()
        return answer.status, data

    def settings(self):
        status, body = self.get("/api/settings")
        assert status == 200, body
        return json.loads(body)

    @property
    def port(self):
        return int(self.resource.split("::")[2])

    def stop(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, 9)
        self.process.wait(PATIENCE)
        self.process.stdout.close()
        self.process.stderr.close()


class Bench(Instrument):
    """A lab's own class for the instrument, as pymeasure users write them."""

    voltage_dc = Instrument.measurement("MEAS:VOLT:DC?", "the DC voltage in volts")
    frequency = Instrument.control("SOUR:FREQ?", "SOUR:FREQ %g", "the generator's frequency in hertz")
    output = Instrument.control("OUTP?", "OUTP %d", "the generator's output", cast=int)
    time_base_code = Instrument.control("TIM:SCAL:CODE?", "TIM:SCAL:CODE %d", "the time base's code", cast=int)

    def __init__(self, resource, token):
        adapter = VISAAdapter(resource, visa_library="@py", read_termination="\n", write_termination="\n",
                              timeout=PATIENCE * 1000)
        super().__init__(adapter, "Quorvin bench")
        self.write('SYST:TOK "%s"' % token)


class VisaClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="quorvin_scpi_")
        cls.server = Server(cls.folder.name)
        cls.manager = pyvisa.ResourceManager("@py")

    @classmethod
    def tearDownClass(cls):
        cls.manager.close()
        cls.server.stop()
        cls.folder.cleanup()

    def open(self, token=True):
        inst = self.manager.open_resource(self.server.resource, read_termination="\n", write_termination="\n",
                                          timeout=PATIENCE * 1000)
        self.addCleanup(inst.close)
        if token:
            inst.write('SYST:TOK "%s"' % self.server.token)
        return inst

    def test_identity_meter_and_errors(self):
        inst = self.open()
        fields = inst.query("*IDN?").split(",")
        self.assertEqual(len(fields), 4, fields)
        self.assertEqual(fields[0], "Quorvin")
        _, info = self.server.get("/api/info")
        self.assertIn(fields[1].encode(), info)
        self.assertIn(fields[2].encode(), info)
        # The virtual instrument's DC input is about 1.65 V; its resistance about 4.7 kOhm.
        volts = inst.query_ascii_values("MEAS:VOLT:DC?")
        self.assertEqual(len(volts), 1)
        self.assertAlmostEqual(volts[0], 1.65, delta=0.5)
        self.assertAlmostEqual(inst.query_ascii_values("MEAS:RES?")[0], 4700, delta=100)
        # An error round trip: the code and the text, then the queue empty.
        inst.write("FREQ 0")
        self.assertEqual(inst.query("SYST:ERR?"), '-222,"Data out of range"')
        inst.write("BOGus:HEADer 1")
        self.assertEqual(inst.query("SYST:ERR?"), '-113,"Undefined header"')
        self.assertEqual(inst.query("SYST:ERR?"), '0,"No error"')

    def test_before_the_token_only_identity(self):
        inst = self.open(token=False)
        self.assertTrue(inst.query("*IDN?").startswith("Quorvin,"))
        inst.write("OUTP ON")
        self.assertTrue(inst.query("SYST:ERR?").startswith("-203,"))

    def test_screen_block_is_the_bmp_of_the_http_api(self):
        inst = self.open()
        block = inst.query_binary_values("HCOP:SDUM:DATA? BMP", datatype="B", container=bytes)
        self.assertEqual(len(block), BMP_BYTES)
        self.assertEqual(block[:2], b"BM")
        status, bmp = self.server.get("/api/screen.bmp")
        self.assertEqual(status, 200)
        self.assertEqual(block, bmp)
        # The same block read raw: the IEEE 488.2 header, the bytes, the newline.
        inst.write("DISP:DATA?")
        raw = inst.read_raw()
        self.assertEqual(raw[:8], b"#6%06d" % BMP_BYTES)
        self.assertEqual(len(raw), 8 + BMP_BYTES + 1)
        png = inst.query_binary_values("HCOP:SDUM:DATA? PNG", datatype="B", container=bytes)
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")

    def test_generator_round_trips(self):
        inst = self.open()
        # Acknowledged (*OPC? answers after the plan), so the HTTP API shows it.
        self.assertEqual(inst.query("SOUR:FREQ 2.5kHz;*OPC?"), "1")
        _, settings = self.server.get("/api/settings")
        planned = float(re.search(rb'"frequency":\{[^}]*"frequency":([0-9.e+-]+)', settings).group(1))
        self.assertAlmostEqual(inst.query_ascii_values("FREQ?")[0], planned, places=3)
        self.assertAlmostEqual(planned, 2500, delta=2.5)
        for shape in ("SQU", "TRI", "SIN"):
            inst.write("FUNC %s" % shape)
            self.assertEqual(inst.query("FUNC?"), shape)
        inst.write("VOLT 1.25")
        self.assertEqual(inst.query_ascii_values("VOLT?")[0], 1.25)
        for state in ("ON", "OFF"):
            inst.write("OUTP %s" % state)
            self.assertEqual(inst.query("OUTP?"), "1" if state == "ON" else "0")
        # An arbitrary table: 16-bit samples, low byte first, as PyVISA writes them.
        inst.write_binary_values("SOUR:DATA ", [0, 32768, 65535, 32768], datatype="H", is_big_endian=False)
        self.assertEqual(inst.query("FUNC?"), "USER")
        self.assertEqual(inst.query("SYST:ERR?"), '0,"No error"')

    def test_scope_settings_by_code_and_by_meaning(self):
        inst = self.open()
        inst.write("TIM:SCAL:CODE 12")
        self.assertEqual(inst.query("TIM:SCAL:CODE?"), "12")
        # The virtual instrument publishes its meanings: code 12 is 1 ms a division.
        self.assertAlmostEqual(inst.query_ascii_values("TIM:SCAL?")[0], 1e-3)
        inst.write("TIM:SCAL 500us")
        self.assertEqual(inst.query("TIM:SCAL:CODE?"), "11")
        inst.write("CHAN2:COUP AC")
        self.assertEqual(inst.query("CHAN2:COUP?"), "AC")
        inst.write("QUOR:CONT 'DSOFactorySetup'")
        self.assertTrue(inst.query("SYST:ERR?").startswith("-203,"))
        self.assertEqual(inst.query("SYST:ERR?"), '0,"No error"')

    def test_pymeasure_instrument(self):
        bench = Bench(self.server.resource, self.server.token)
        self.addCleanup(bench.adapter.connection.close)
        bench.write("*RST")
        self.assertAlmostEqual(bench.voltage_dc, 1.65, delta=0.5)
        bench.frequency = 1000
        self.assertAlmostEqual(bench.frequency, 1000, delta=1)
        bench.output = 1
        self.assertEqual(bench.output, 1)
        bench.output = 0
        self.assertEqual(bench.output, 0)
        bench.time_base_code = 9
        self.assertEqual(bench.time_base_code, 9)
        self.assertEqual(bench.ask("SYST:ERR?").strip(), '0,"No error"')


    def test_a_block_too_large_is_refused_whole(self):
        # PyVISA's write_binary_values of 200000 samples: 400000 bytes, many of them 0x0A, beyond the block
        # bound. One -223, and nothing of the samples runs as commands.
        inst = self.open()
        inst.write("*CLS")
        inst.write_binary_values("DATA ", [0x0A0A] * 200000, datatype="H", is_big_endian=False)
        errors = inst.query("SYST:ERR:ALL?")
        self.assertTrue(errors.startswith('-223,"Too much data'), errors)
        self.assertEqual(errors.count('"') // 2, 1, errors)
        self.assertEqual(inst.query("*ESR?"), "16")

    def test_one_generator_for_every_front_end(self):
        inst = self.open()
        # A shape drawn through SCPI is drawn anew for a plan from HTTP: 10 Hz plays from 2048 points.
        self.assertEqual(inst.query("FREQ 1000;FUNC SQU;*OPC?"), "1")
        status, body = self.server.request("POST", "/api/generator/frequency", {"hz": 10})
        self.assertEqual(status, 200, body)
        # What the virtual instrument plays: its saved state holds the table of the plan's 2048 points.
        with open(os.path.join(self.folder.name, "instrument.state")) as state:
            tables = [line.split()[3] for line in state if line.startswith("slot 0 waveform ")]
        self.assertEqual(tables, ["2048"])
        settings = self.server.settings()
        self.assertEqual(settings["generator"], {"table": "shape", "shape": "square", "volts": 2, "points": 2048})
        self.assertEqual(inst.query("FUNC?"), "SQU")
        self.assertAlmostEqual(inst.query_ascii_values("FREQ?")[0], settings["frequency"]["frequency"], places=3)
        self.assertAlmostEqual(settings["frequency"]["frequency"], 10, delta=0.01)
        # A user's table plays as sent: a plan for other points says so, and FREQ? answers what plays.
        inst.write_binary_values("DATA ", [32768, 65535, 32768, 0] * 25, datatype="H", is_big_endian=False)
        self.assertEqual(inst.query("*OPC?"), "1")  # acknowledged: the HTTP API sees the table now
        status, body = self.server.request("POST", "/api/generator/frequency", {"hz": 1000})
        plan = json.loads(body)
        self.assertTrue(any("100 samples" in warning for warning in plan["warnings"]), plan)
        plays = inst.query_ascii_values("FREQ?")[0]
        self.assertAlmostEqual(plays, 1e8 / 48 / 100, places=2)
        self.assertAlmostEqual(self.server.settings()["frequency"]["frequency"], plays, places=3)
        self.assertEqual(inst.query("FUNC?"), "USER")
        self.assertEqual(inst.query("STAT:QUES:COND?"), "32")  # FREQuency: not what was asked
        self.assertEqual(inst.query("SYST:ERR?"), '0,"No error"')

    @unittest.skipUnless(shutil.which("lxi"), "no lxi on PATH (package lxi-tools)")
    def test_lxi_tools(self):
        def lxi(port, command):
            run = subprocess.run(["lxi", "scpi", "--address", "127.0.0.1", "--port", str(port), "--raw",
                                  "--timeout", str(PATIENCE), command],
                                 capture_output=True, text=True, timeout=PATIENCE)
            self.assertEqual(run.returncode, 0, run.stderr)
            return run.stdout.strip()
        # lxi scpi opens a connection for each command: *IDN? needs no token.
        self.assertTrue(lxi(self.server.port, "*IDN?").startswith("Quorvin,"))
        # Against a server without a token (loopback only), anything; the state stays between connections.
        folder = tempfile.TemporaryDirectory(prefix="quorvin_lxi_")
        self.addCleanup(folder.cleanup)
        open_server = Server(folder.name, "--no-token")
        self.addCleanup(open_server.stop)
        self.assertRegex(lxi(open_server.port, "MEAS:VOLT:DC?"), r"^\+1\.\d{8}E\+00$")
        lxi(open_server.port, "FREQ 2.5kHz")
        self.assertRegex(lxi(open_server.port, "FREQ?"), r"^\+2\.50\d{6}E\+03$")
        self.assertEqual(lxi(open_server.port, "SYST:ERR?"), '0,"No error"')


def main():
    global COMMAND
    COMMAND = sys.argv[1:]
    suite = unittest.TestLoader().loadTestsFromTestCase(VisaClients)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
