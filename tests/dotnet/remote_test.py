#!/usr/bin/python3
"""QuorvinRemote.cs with mono against a running server:

    remote_test.py MCS MONO QUORVIN_CS REMOTE_CS PROGRAM_CS WORK -- SERVER-COMMAND...

The server command is `quorvin` (Linux) or the emulator with `quorvin.exe` (Windows, under Wine); it is started
with --sim serve on a free loopback port, and the test program (QuorvinRemoteTest.cs), compiled with both
binding files by mcs, is run with mono against the URL it prints.
"""
import os
import re
import signal
import subprocess
import sys

PATIENCE = 120  # seconds: a guard against a hang, not a measure (a fresh Wine prefix starts slowly)


def main():
    separator = sys.argv.index("--")
    mcs, mono, quorvin_cs, remote_cs, program_cs, work = sys.argv[1:separator]
    server_command = sys.argv[separator + 1:]
    os.makedirs(work, exist_ok=True)
    program = os.path.join(work, "QuorvinRemoteTest.exe")
    subprocess.run([mcs, "-warnaserror+", "-nologo", "-r:System.Net.Http", "-r:System.Runtime.Serialization",
                    "-r:System.Xml", "-r:System.Xml.Linq", "-out:" + program, quorvin_cs, remote_cs, program_cs],
                   check=True)
    server = subprocess.Popen(server_command + ["--sim", "serve", "--listen", "127.0.0.1:0"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    try:
        line = server.stdout.readline().decode(errors="replace")
        match = re.search(r"http://127\.0\.0\.1:\d+/#code=\S+", line)
        if not match:
            print("the server printed no URL:", line, server.stderr.read().decode(errors="replace"))
            return 1
        done = subprocess.run([mono, program, match.group(0), work], timeout=PATIENCE)
        return done.returncode
    finally:
        # Under Wine, which passes no signals on, the server's whole group ends.
        os.killpg(server.pid, signal.SIGKILL if server_command[-1].endswith(".exe") else signal.SIGTERM)
        server.wait(PATIENCE)


if __name__ == "__main__":
    sys.exit(main())
