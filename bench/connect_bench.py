"""Meter reads per second through quorvin.connect (a `quorvin --sim serve` over loopback) beside quorvin.open
(the library in this process), both on the virtual instrument. Standard library only.

    python3 bench/connect_bench.py [BUILD [SECONDS]]     (BUILD: build/linux; SECONDS per run: 2)

Each figure is the median of three runs. The server is started here, on a free loopback port, with a token
file in a private temporary folder, and stopped at the end.
"""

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


def threaded_rate(make, threads, seconds):
    """Calls per second of `threads` threads at once, each reading through its own `make()` instrument."""
    rates = [0.0] * threads
    instruments = [make() for _ in range(threads)]

    def work(i):
        rates[i] = rate(instruments[i].meter.read, seconds)

    workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    for instrument in instruments:
        instrument.close()
    return sum(rates)


def median(measure):
    return statistics.median(measure() for _ in range(3))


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
            url = f"http://127.0.0.1:{found.group(1)}"
            with quorvin.open(sim=True, library=library) as local:
                opened = median(lambda: rate(local.meter.read, seconds))
            with quorvin.connect(url, token=token) as remote:
                connected = median(lambda: rate(remote.meter.read, seconds))
            four = median(lambda: threaded_rate(lambda: quorvin.connect(url, token=token), 4, seconds))
        finally:
            server.terminate()
            server.wait(timeout=30)
            server.stdout.close()
    python = f"{sys.implementation.name} {sys.version.split()[0]}"
    print(f"meter reads per second on the virtual instrument ({python}; median of 3 runs of {seconds:g} s):")
    print(f"  quorvin.open     the library in this process    {opened:10.0f}/s")
    print(f"  quorvin.connect  one client over loopback       {connected:10.0f}/s"
          f"   ({opened / connected:.0f} times slower)")
    print(f"  quorvin.connect  four threads, one server       {four:10.0f}/s")


if __name__ == "__main__":
    main()
