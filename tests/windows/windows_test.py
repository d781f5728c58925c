#!/usr/bin/python3
"""The Windows tool as a Windows account meets it, under Wine, from the host:

    windows_test.py GROUP LAUNCHER TOOL -- EMULATOR...

GROUP is names (the screenshot and the server's captures with TMP and TEMP in a folder whose name is `ü` or
Cyrillic, which the library's ANSI file names cannot all carry), console (the console's code pages after the
tool, Ctrl+C in every command that lasts) or break (Ctrl-Break, which Wine may not deliver: then the test says
why and exits 77, a skip). Every run goes through LAUNCHER (launcher.c), which sets TMP and TEMP the Windows way
and sends the console events; it runs inside a pseudo-terminal, so that Wine gives it a console.
"""
import http.client
import json
import os
import pty
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

EMULATOR = []
LAUNCHER = ""
TOOL = ""
PATIENCE = 120  # seconds: a guard against a hang, not a measure (a fresh Wine prefix starts slowly)
SKIP = 77
BITMAP_BYTES = 230454


def windows(path):
    """A host path as the Windows programs under Wine name it (drive Z: is the host's root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class InConsole:
    """EMULATOR + arguments started in a pseudo-terminal of its own (what it writes there is read and dropped,
    so that it never blocks); wait() gives its exit status."""

    def __init__(self, arguments):
        self.pid, self.terminal = pty.fork()
        if self.pid == 0:
            try:
                os.execvp(EMULATOR[0], EMULATOR + arguments)
            finally:
                os._exit(127)
        self.reader = threading.Thread(target=self.drain, daemon=True)
        self.reader.start()

    def drain(self):
        while True:
            try:
                if not os.read(self.terminal, 65536):
                    return
            except OSError:  # EIO: the terminal's last writer is gone
                return

    def wait(self):
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            done, status = os.waitpid(self.pid, os.WNOHANG)
            if done:
                break
            time.sleep(0.05)
        else:
            os.kill(self.pid, signal.SIGKILL)
            done, status = os.waitpid(self.pid, 0)
        self.reader.join(5)
        os.close(self.terminal)
        return status


class Launched:
    """One run of the tool through the launcher, in a console: its result line, standard output and error.
    With start=False, start() and finish() split the run, for a server that is asked while it runs."""

    def __init__(self, folder, arguments, temp=None, code_page=None, event=None, when_file=None, when_text=None,
                 start=True):
        self.files = {name: os.path.join(folder, name) for name in ("result.txt", "out.txt", "err.txt")}
        for file in self.files.values():
            if os.path.exists(file):
                os.remove(file)
        self.launch = [LAUNCHER, windows(self.files["result.txt"]), "--out", windows(self.files["out.txt"]),
                       "--err", windows(self.files["err.txt"])]
        if temp is not None:
            self.launch += ["--temp", windows(temp)]
        if code_page is not None:
            self.launch += ["--code-page", str(code_page)]
        if event is not None:
            self.launch += ["--event", event]
        if when_file is not None:
            self.launch += ["--when-file", windows(when_file)]
        if when_text is not None:
            self.launch += ["--when-text", windows(self.files[when_text[0]]), when_text[1]]
        self.launch += ["--", TOOL] + arguments
        if start:
            self.start()
            self.finish()

    def start(self):
        self.console = InConsole(self.launch)

    def finish(self):
        self.status = self.console.wait()
        with open(self.files["result.txt"]) as result:
            self.result = dict(item.split("=", 1) for item in result.read().split())
        self.out, self.err = self.text("out.txt"), self.text("err.txt")
        self.code = int(self.result["exit"])

    def text(self, name):
        if not os.path.exists(self.files[name]):
            return ""
        with open(self.files[name], "rb") as stream:
            return stream.read().decode("utf-8", errors="replace").replace("\r", "")


def account_folders(top):
    """A temporary folder as Windows makes one for each kind of account name, made on the host."""
    folders = {}
    for account in ("Jürgen", "Иван"):  # in the ANSI code page 1252, and not
        temp = os.path.join(top, "Users", account, "AppData", "Local", "Temp")
        os.makedirs(temp)
        folders[account] = temp
    return folders


class Names(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="windows-names-")
        self.folder = self.scratch.name
        self.temps = account_folders(self.folder)

    def tearDown(self):
        self.scratch.cleanup()

    def test_the_screenshot_works_and_leaves_nothing_in_any_accounts_temporary_folder(self):
        for account, temp in self.temps.items():
            for name in ("shot.bmp", "shot.png"):
                with self.subTest(account=account, file=name):
                    target = os.path.join(self.folder, account + "-" + name)
                    run = Launched(self.folder, ["--sim", "screenshot", windows(target)], temp=temp)
                    self.assertEqual(run.code, 0, run.err)
                    self.assertIn("saved the screen to", run.out)
                    with open(target, "rb") as image:
                        data = image.read()
                    self.assertTrue(data.startswith(b"BM" if name.endswith(".bmp") else b"\x89PNG"), data[:8])
                    if name.endswith(".bmp"):
                        self.assertEqual(len(data), BITMAP_BYTES)
                    self.assertEqual(os.listdir(temp), [], "the capture's temporary file stayed behind")

    def test_the_server_captures_the_screen_and_removes_its_folder_after_a_clean_stop(self):
        for account, temp in self.temps.items():
            with self.subTest(account=account):
                stop = os.path.join(self.folder, "stop-" + str(len(account)))
                server = Launched(self.folder, ["--sim", "serve", "--listen", "127.0.0.1:0"], temp=temp, event="c",
                                  when_file=stop, start=False)
                server.start()
                try:
                    port, token = self.wait_for_url(server.files["out.txt"])
                    self.assertEqual(len(self.get(port, token, "/api/screen.bmp")), BITMAP_BYTES)
                    self.assertTrue(self.get(port, token, "/api/screen.png").startswith(b"\x89PNG"))
                    answer = json.loads(self.post(port, token, "/api/call", {"name": "ZRScreenShoot"}))
                    self.assertEqual((answer["result"], len(answer["data"] or "")), (0, 2 * BITMAP_BYTES))
                    folders = [entry for entry in os.listdir(temp) if entry.startswith("quorvin-serve-")]
                    self.assertEqual(len(folders), 1, os.listdir(temp))
                finally:
                    with open(stop, "w"):
                        pass  # the launcher's sign to send Ctrl+C
                    server.finish()
                self.assertEqual(server.result["event"], "sent")
                self.assertEqual(server.code, 0, server.err)
                self.assertIn("quorvin serve: stopped", server.out)
                self.assertEqual(os.listdir(temp), [], "the server's capture folder stayed behind")

    @staticmethod
    def wait_for_url(out_file):
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            if os.path.exists(out_file):
                with open(out_file, "rb") as stream:
                    match = re.search(rb"http://127\.0\.0\.1:(\d+)/#code=([0-9a-f]+)", stream.read())
                if match:
                    # The printed URL's one-time code, exchanged for the token as the page exchanges it.
                    port = int(match.group(1))
                    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=PATIENCE)
                    connection.request("POST", "/api/token", body=json.dumps({"code": match.group(2).decode()}),
                                       headers={"Content-Type": "application/json"})
                    token = json.loads(connection.getresponse().read())["token"]
                    connection.close()
                    return port, token
            time.sleep(0.1)
        raise AssertionError("the server printed no URL")

    def get(self, port, token, path):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=PATIENCE)
        connection.request("GET", path, headers={"Authorization": "Bearer " + token})
        response = connection.getresponse()
        body = response.read()
        connection.close()
        self.assertEqual(response.status, 200, body[:300])
        return body

    def post(self, port, token, path, document):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=PATIENCE)
        connection.request("POST", path, body=json.dumps(document).encode(),
                           headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
        response = connection.getresponse()
        body = response.read()
        connection.close()
        self.assertEqual(response.status, 200, body[:300])
        return body


class Console(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="windows-console-")
        self.folder = self.scratch.name

    def tearDown(self):
        self.scratch.cleanup()

    def test_the_code_pages_are_as_they_were_after_the_tool(self):
        for arguments, code in ((["--sim", "info"], 0), (["--sim", "nonsense"], 2), (["--version"], 0)):
            with self.subTest(arguments=arguments):
                run = Launched(self.folder, arguments, code_page=850)
                self.assertEqual(run.result["console"], "1", "no console: the test needs one")
                self.assertEqual(run.code, code, run.err)
                self.assertEqual((run.result["output_cp"], run.result["input_cp"]), ("850", "850"))

    def test_ctrl_c_while_waiting_for_the_state_exits_130(self):
        state = os.path.join(self.folder, "lab.state")
        # A server holds the state's lock for its whole life; the second run waits for it.
        holder = subprocess.Popen(EMULATOR + [TOOL, "--sim-state", windows(state), "serve", "--listen",
                                              "127.0.0.1:0"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  start_new_session=True)
        try:
            self.assertIn(b"quorvin serve:", holder.stdout.readline())
            run = Launched(self.folder, ["--sim-state", windows(state), "--lock-timeout", "100", "info"],
                           code_page=437, event="c", when_text=("err.txt", "waiting for"))
            self.assertEqual(run.result["event"], "sent")
            self.assertIn("waiting for", run.err)
            self.assertEqual(run.code, 130, run.err)
            self.assertEqual(run.result["output_cp"], "437")
        finally:
            os.killpg(holder.pid, signal.SIGKILL)
            holder.wait()

    def test_ctrl_c_stops_the_meter_log_with_130_and_saves_the_state(self):
        state = os.path.join(self.folder, "lab.state")
        run = Launched(self.folder, ["--sim-state", windows(state), "--sim-realtime", "dmm", "--count", "1000",
                                     "--interval", "0.2"], event="c", when_text=("out.txt", " V "))
        self.assertEqual(run.result["event"], "sent")
        self.assertEqual(run.code, 130, run.err)
        self.assertIn("stopped by Ctrl+C", run.err)
        self.assertTrue(os.path.getsize(state) > 0, "the state was not saved")


class Break(unittest.TestCase):
    def test_ctrl_break_stops_the_meter_log_and_saves_the_state(self):
        with tempfile.TemporaryDirectory(prefix="windows-break-") as folder:
            state = os.path.join(folder, "lab.state")
            run = Launched(folder, ["--sim-state", windows(state), "--sim-realtime", "dmm", "--count", "1000",
                                    "--interval", "0.2"], event="break", when_text=("out.txt", " V "))
            if run.result["event"] != "sent":
                reason = run.result["event"][len("failed:"):].replace("_", " ")
                raise unittest.SkipTest("Ctrl-Break does not arrive here: " + reason +
                                        " (Wine's console delivers CTRL_C_EVENT only)")
            self.assertEqual(run.code, 129, run.err)
            self.assertIn("stopped by Ctrl-Break", run.err)
            self.assertTrue(os.path.getsize(state) > 0, "the state was not saved")


def main():
    global EMULATOR, LAUNCHER, TOOL
    separator = sys.argv.index("--")
    group, LAUNCHER, TOOL = sys.argv[1:separator]
    EMULATOR = sys.argv[separator + 1:]
    LAUNCHER, TOOL = windows(LAUNCHER), windows(TOOL)
    suite = unittest.TestLoader().loadTestsFromTestCase({"names": Names, "console": Console, "break": Break}[group])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(SKIP if result.skipped and result.testsRun == len(result.skipped) else 0)


if __name__ == "__main__":
    main()
