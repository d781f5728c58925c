#!/usr/bin/python3
"""GET /metrics read by Prometheus's own tools, against `quorvin --sim serve` (or `quorvin.exe --sim serve`
under Wine):

    prometheus_test.py prometheus PROMETHEUS -- SERVER-COMMAND...
    prometheus_test.py promtool PROMTOOL -- SERVER-COMMAND...

prometheus: two servers on loopback with different seeds and tokens from files, one Prometheus scraping both
every second with its bearer credentials from a file (as a lab's prometheus.yml does), asked through its HTTP
API until both servers' meter series are there with plausible values. promtool: `promtool check metrics`
finds nothing to complain about in a scrape, and a wrong token yields no figures.
"""
import json
import math
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

COMMAND = []
WINE = False
TOOL = ""
PATIENCE = 120  # seconds: a guard against a hang, not a measure (a fresh Wine prefix starts slowly)
# No proxy of the environment for loopback requests.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class Process:
    """A program in a process group of its own, stopped with SIGTERM; a program under Wine, which has no signals
    to pass on, is stopped by killing its whole group (its exit code then counts as 0)."""

    def __init__(self, arguments, wine=False, **options):
        self.wine = wine
        self.process = subprocess.Popen(arguments, start_new_session=True, **options)

    def stop(self):
        if self.process.poll() is None:
            if self.wine:
                os.killpg(self.process.pid, signal.SIGKILL)
            else:
                self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(PATIENCE)
            return 0 if self.wine else code
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
            raise AssertionError("%s did not end after SIGTERM" % self.process.args[0])


class Server(Process):
    """`quorvin --sim serve` on a free loopback port, with its token in a file; its port read from its line."""

    def __init__(self, folder, name, seed, token):
        self.token_file = os.path.join(folder, name + ".token")
        with open(self.token_file, "w", encoding="ascii") as out:
            out.write(token + "\n")
        os.chmod(self.token_file, 0o600)
        self.token = token
        super().__init__(COMMAND + ["--sim", "--sim-seed", str(seed), "serve", "--listen", "127.0.0.1:0",
                                    "--token-file", self.token_file, "--meter-interval", "0.2"],
                         wine=WINE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.process.stdout.readline().decode(errors="replace")
        match = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        if not match:
            self.stop()
            raise AssertionError("quorvin serve did not start: %r %r" % (line, self.process.stderr.read()))
        self.port = int(match.group(1))

    def get(self, path, token=None):
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path),
                                         headers={"Authorization": "Bearer " + (token or self.token)})
        return OPENER.open(request, timeout=PATIENCE)

    def largest_voltage(self):
        """The meter's largest voltage range in volts, from the range labels the device library publishes."""
        with self.get("/api/controls") as answer:
            controls = json.load(answer)["controls"]
        scale = {"m": 1e-3, "": 1.0, "k": 1e3}
        limits = [float(number) * scale[prefix] for control in controls if control["name"] == "DMMSetVoltRange"
                  for number, prefix in re.findall(r"([\d.]+) (m|k|)V", " ".join(v["label"] for v in control["values"]))]
        return max(limits)

    def scrape(self, token=None):
        with self.get("/metrics", token) as answer:
            return answer.headers.get("Content-Type"), answer.read().decode("utf-8")


def free_port():
    """A port that was free a moment ago (Prometheus takes no port 0); a clash is retried by the caller."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def meter_values(text, family="quorvin_meter_volts"):
    """The samples of a family in a scrape: [(labels, value)]."""
    found = []
    for line in text.splitlines():
        match = re.match(re.escape(family) + r'\{(.*)\} (\S+)$', line)
        if match:
            labels = dict(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', match.group(1)))
            found.append((labels, float(match.group(2))))
    return found


class Promtool(unittest.TestCase):
    def test_a_scrape_passes_promtool_check_metrics(self):
        with tempfile.TemporaryDirectory() as folder:
            server = Server(folder, "bench", 7, "promtool-check-token-0123")
            try:
                server.scrape()  # the first scrape sets the poller going
                deadline = time.monotonic() + PATIENCE
                content_type, text = server.scrape()
                while not meter_values(text) and time.monotonic() < deadline:
                    time.sleep(0.1)
                    content_type, text = server.scrape()
                self.assertEqual(content_type, "text/plain; version=0.0.4; charset=utf-8")
                self.assertTrue(meter_values(text), text)
                checked = subprocess.run([PROMTOOL, "check", "metrics"], input=text.encode(), capture_output=True,
                                         timeout=PATIENCE)
                self.assertEqual(checked.returncode, 0, checked.stdout.decode() + checked.stderr.decode())
                self.assertEqual(checked.stdout.decode().strip() + checked.stderr.decode().strip(), "")
                # The server's own figures are in it too, and the meter's readings in one family per unit.
                for family in ("quorvin_build_info", "quorvin_http_requests_total", "quorvin_meter_info",
                               "quorvin_meter_reading_age_seconds"):
                    self.assertTrue(meter_values(text, family), family)
                self.assertNotIn("quorvin_meter_value", text)
                with self.assertRaises(urllib.error.HTTPError) as refused:
                    server.scrape("not-the-token-of-this-server")
                self.assertEqual(refused.exception.code, 401)
                self.assertIn('error="invalid_token"', refused.exception.headers["WWW-Authenticate"])
            finally:
                self.assertEqual(server.stop(), 0)


class Prometheus(unittest.TestCase):
    def test_prometheus_collects_both_benches(self):
        with tempfile.TemporaryDirectory() as folder:
            benches, prometheus = {}, None
            try:
                for name, seed in (("bench-a", 11), ("bench-b", 22)):
                    benches[name] = Server(folder, name, seed, name + "-token-0123456789")
                jobs = ["""  - job_name: quorvin-%s
    scrape_interval: 1s
    scrape_timeout: 1s
    authorization:
      credentials_file: %s
    static_configs:
      - targets: ['127.0.0.1:%d']
        labels:
          bench: %s
""" % (name, server.token_file, server.port, name) for name, server in benches.items()]
                config = os.path.join(folder, "prometheus.yml")
                with open(config, "w", encoding="utf-8") as out:
                    out.write("global:\n  scrape_interval: 1s\nscrape_configs:\n" + "".join(jobs))
                for attempt in range(3):  # the free port may be taken by the time Prometheus binds it
                    port = free_port()
                    log = open(os.path.join(folder, "prometheus-%d.log" % attempt), "w+b")
                    prometheus = Process([PROMETHEUS, "--config.file=" + config,
                                          "--storage.tsdb.path=" + os.path.join(folder, "data-%d" % attempt),
                                          "--web.listen-address=127.0.0.1:%d" % port], stdout=log, stderr=log)
                    if self.wait_ready(prometheus, port):
                        break
                    prometheus.stop()
                    log.seek(0)
                    sys.stderr.write(log.read().decode(errors="replace")[-2000:])
                    prometheus = None
                self.assertIsNotNone(prometheus, "Prometheus did not start")

                # Both benches' meters, each with its own serial, bench label and a plausible voltage.
                deadline, series = time.monotonic() + PATIENCE, []
                while time.monotonic() < deadline:
                    series = self.query(port, 'quorvin_meter_volts{quantity="voltage"}')
                    if {item["metric"].get("bench") for item in series} == set(benches):
                        break
                    time.sleep(0.5)
                self.assertEqual({item["metric"].get("bench") for item in series}, set(benches), series)
                limit = benches["bench-a"].largest_voltage()
                self.assertGreater(limit, 1)
                for item in series:
                    labels, value = item["metric"], float(item["value"][1])
                    self.assertEqual((labels["quantity"], labels["coupling"]), ("voltage", "dc"), labels)
                    self.assertTrue(math.isfinite(value) and abs(value) <= limit and value != 0, item)
                    self.assertEqual(labels["slot"], "0")
                self.assertNotEqual(series[0]["metric"]["serial"], "")
                # Every target is up as Prometheus sees it, and so is each instrument.
                up = self.query(port, "up")
                self.assertEqual(sorted(float(item["value"][1]) for item in up), [1.0, 1.0], up)
                instruments = self.query(port, "quorvin_instrument_up")
                self.assertEqual(sorted(float(item["value"][1]) for item in instruments), [1.0, 1.0], instruments)
                # A query over the histogram, as a latency panel asks it (a rate needs two scrapes of each).
                expression = ('histogram_quantile(0.99, sum by (bench, le) '
                              '(rate(quorvin_call_duration_seconds_bucket{export="DMMGetInfo"}[10s])))')
                deadline, quantiles = time.monotonic() + PATIENCE, []
                while time.monotonic() < deadline:
                    quantiles = [float(item["value"][1]) for item in self.query(port, expression)]
                    if len(quantiles) == 2 and all(math.isfinite(value) for value in quantiles):
                        break
                    time.sleep(0.5)
                self.assertEqual(len(quantiles), 2, quantiles)
                for value in quantiles:
                    self.assertTrue(0 < value <= 10, quantiles)  # seconds: within the buckets' bounds
            finally:
                if prometheus:
                    prometheus.stop()
                codes = [server.stop() for server in benches.values()]  # every one stopped, then checked
                self.assertEqual(codes, [0] * len(codes))

    def wait_ready(self, prometheus, port):
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline and prometheus.process.poll() is None:
            try:
                with OPENER.open("http://127.0.0.1:%d/-/ready" % port, timeout=5) as answer:
                    if answer.status == 200:
                        return True
            except (urllib.error.URLError, ConnectionError, OSError):
                pass
            time.sleep(0.2)
        return False

    def query(self, port, expression):
        url = "http://127.0.0.1:%d/api/v1/query?%s" % (port, urllib.parse.urlencode({"query": expression}))
        with OPENER.open(url, timeout=PATIENCE) as answer:
            body = json.load(answer)
        self.assertEqual(body["status"], "success", body)
        return body["data"]["result"]


def main():
    global COMMAND, WINE, PROMETHEUS, PROMTOOL
    separator = sys.argv.index("--")
    group, program, COMMAND = sys.argv[1], sys.argv[2], sys.argv[separator + 1:]
    WINE = COMMAND[-1].endswith(".exe")
    PROMETHEUS = PROMTOOL = program
    suite = unittest.TestLoader().loadTestsFromTestCase({"prometheus": Prometheus, "promtool": Promtool}[group])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
