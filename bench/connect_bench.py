"""Meter reads per second through quorvin.connect (a `quorvin --sim serve` over loopback) beside a floor
measured in the same run against the same server: a plain http.client keep-alive loop of the same requests
(POST /api/call of DMMGetInfo, its answer read and parsed as JSON), with one client and with four threads (one
shared Instrument; a connection of its own for each thread of the floor). quorvin.open (the library in this
process) is shown for scale. Standard library only; run it with any Python (python3, pypy3).

    python3 bench/connect_bench.py [BUILD [SECONDS]]     (BUILD: build/linux; SECONDS per run: 2)

Each figure is the median of three runs. The server is started here, on a free loopback port, with a token
file in a private temporary folder, and stopped at the end.
"""

import http.client
import json
import os
import re
import secrets
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def rate(read, seconds):
    """Calls of `read` per second over about `seconds`."""
    count, start = 0, time.perf_counter()
    end = start + seconds
    while True:
        read()
        count += 1
        now = time.perf_counter()
        if now >= end:
            return count / (now - start)


def threaded_rate(reads, seconds):
    """Calls per second of one thread for each of `reads` at once."""
    rates = [0.0] * len(reads)

    def work(i):
        rates[i] = rate(reads[i], seconds)

    workers = [threading.Thread(target=work, args=(i,)) for i in range(len(reads))]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return sum(rates)


def median(measure):
    return statistics.median(measure() for _ in range(3))


class Floor:
    """The same request as connect's meter read, through a kept http.client connection."""

    def __init__(self, port, token):
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        self.body = json.dumps({"name": "DMMGetInfo", "fill": 255}).encode()
        self.headers = {"Authorization": "Bearer " + token, "Content-Type": "application/json",
                        "Accept": "application/json"}

    def read(self):
        self.connection.request("POST", "/api/call?slot=0", body=self.body, headers=self.headers)
        answer = self.connection.getresponse()
        if answer.status != 200 or json.loads(answer.read())["result"] != 0:
            raise RuntimeError("the floor's request failed")

    def close(self):
        self.connection.close()


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/linux")
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 2.0
    sys.path.insert(0, os.path.join(build, "python"))
    import quorvin

    library = os.path.join(build, "libquorvin.so.1")
    with tempfile.TemporaryDirectory(prefix="quorvin-bench-") as folder:
        token = secrets.token_urlsafe(24)
        token_file = os.path.join(folder, "token")
        with open(os.open(token_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as stream:
            stream.write(token + "\n")
        environment = {k: v for k, v in os.environ.items() if not k.startswith("QUORVIN_")}
        server = subprocess.Popen([os.path.join(build, "quorvin"), "--sim", "serve", "--listen", "127.0.0.1:0",
                                   "--token-file", token_file], stdout=subprocess.PIPE, text=True,
                                  env=environment, cwd=folder)
        try:
            line = server.stdout.readline()
            found = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
            if not found:
                sys.exit(f"connect_bench: the server did not start: {line!r}")
            port = int(found.group(1))
            url = f"http://127.0.0.1:{port}"
            opened = None
            try:
                with quorvin.open(sim=True, library=library) as local:
                    opened = median(lambda: rate(local.meter.read, seconds))
            except quorvin.QuorvinError:
                pass  # a Python that cannot load the library (another architecture): the network alone
            floor = Floor(port, token)
            floor_one = median(lambda: rate(floor.read, seconds))
            floor.close()
            with quorvin.connect(url, token=token) as remote:
                connected = median(lambda: rate(remote.meter.read, seconds))
            floors = [Floor(port, token) for _ in range(4)]
            floor_four = median(lambda: threaded_rate([f.read for f in floors], seconds))
            for each in floors:
                each.close()
            with quorvin.connect(url, token=token) as shared:
                four = median(lambda: threaded_rate([shared.meter.read] * 4, seconds))
        finally:
            server.terminate()
            server.wait(timeout=30)
            server.stdout.close()
    python = f"{sys.implementation.name} {sys.version.split()[0]}"
    print(f"meter reads per second on the virtual instrument ({python}; median of 3 runs of {seconds:g} s):")
    if opened is not None:
        print(f"  quorvin.open     the library in this process          {opened:10.0f}/s")
    print(f"  http.client      one keep-alive connection (floor)    {floor_one:10.0f}/s")
    print(f"  quorvin.connect  one client                           {connected:10.0f}/s"
          f"   ({connected / floor_one:.2f} x the floor)")
    print(f"  http.client      four threads, a connection each      {floor_four:10.0f}/s")
    print(f"  quorvin.connect  four threads, one Instrument         {four:10.0f}/s"
          f"   ({four / floor_four:.2f} x the floor)")


if __name__ == "__main__":
    main()
