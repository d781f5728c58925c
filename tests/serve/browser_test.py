#!/usr/bin/python3
"""The panel in a real browser: Debian's chromium, headless, driven by chromium-driver through Selenium,
against `quorvin --sim serve` on loopback.

    browser_test.py PICTURE QUORVIN...

QUORVIN... is the command that runs the tool (on Windows: a launcher, Wine and quorvin.exe, the browser on the
host).

The page must load through the URL that the server prints (its one-time code exchanged for the token, which
the page keeps in its own tab's sessionStorage, and then void), without console errors, show the 320 x 240
screen and change it after the time base is changed from the page, add points to the meter chart, and show the
plan after 1 kHz is set. Another account's server on two other loopback ports (uid 65534 where the test may
become it), reached by a link, a typed URL and a redirect, receives neither the token nor a code that works. A
second panel gets in through the first's "Another panel" address, or the token pasted. PICTURE receives a
picture of the page.
"""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

TIMEOUT = 20  # seconds for anything the page should do at once


def stop_server(server, wine):
    """SIGTERM, as Ctrl-C; under Wine, which passes no signal on through its launchers, a kill of the group."""
    if server.poll() is None:
        if wine:
            os.killpg(server.pid, signal.SIGKILL)
        else:
            server.terminate()
    server.wait(timeout=60)


def start_server(tool, folder):
    """quorvin --sim serve on a free loopback port; returns the process and the URL it prints."""
    process = subprocess.Popen(tool + ["--sim", "--sim-slots", "0,3", "--sim-state",
                                       os.path.join(folder, "instrument.state"), "serve",
                                       "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, start_new_session=True)
    line = process.stdout.readline()
    match = re.search(r"(http://\S+)", line)
    if not match:
        process.kill()
        raise SystemExit("quorvin serve printed no URL: %r %r" % (line, process.stderr.read()))
    return process, match.group(1)


def browser(folder):
    options = webdriver.ChromeOptions()
    options.binary_location = os.environ["QUORVIN_CHROMIUM"]  # found by CMake
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + os.path.join(folder, "profile"), "--window-size=1400,1200",
                 "--disable-dev-shm-usage"):  # containers often have a small /dev/shm
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # chromium's sandbox does not run as root
    # A normal user keeps the sandbox: Debian's chromium-sandbox (setuid), or a user namespace where allowed.
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    try:
        return webdriver.Chrome(service=Service(os.environ["QUORVIN_CHROMEDRIVER"]), options=options)
    except WebDriverException as error:
        if os.geteuid() != 0 and "sandbox" in str(error).lower():
            raise SystemExit("chromium found no usable sandbox for a normal user: install Debian's chromium-sandbox "
                             "(scripts/install-dependencies.sh test does)\n" + str(error)) from error
        raise


# The size of the screen on show and a digest of its top line, where the instrument prints its settings ("M
# 500us"); the traces below may move by themselves (a free-running channel). The image is drawn from a
# same-origin blob, so its pixels can be read.
SCREEN_PIXELS = """
const image = document.getElementById('screen');
if (!image.complete || image.naturalWidth === 0) return null;
const canvas = document.createElement('canvas');
canvas.width = image.naturalWidth; canvas.height = image.naturalHeight;
const context = canvas.getContext('2d');
context.drawImage(image, 0, 0);
const data = context.getImageData(0, 0, canvas.width, 16).data;
let hash = 2166136261;
for (let i = 0; i < data.length; ++i) { hash ^= data[i]; hash = Math.imul(hash, 16777619) >>> 0; }
return [image.naturalWidth, image.naturalHeight, hash];
"""


def wait(driver, what, condition):
    try:
        return WebDriverWait(driver, TIMEOUT, poll_frequency=0.1).until(lambda _: condition())
    except Exception:
        raise AssertionError("timed out waiting until " + what)


OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))
TOKEN = "return sessionStorage.getItem('quorvin-token')"


def exchange(base_url, code):
    """The status of POST /api/token for `code`, as a thief who found it would send it."""
    request = urllib.request.Request(base_url.split("#")[0] + "api/token", data=json.dumps({"code": code}).encode(),
                                     headers={"Content-Type": "application/json"})
    try:
        with OPENER.open(request, timeout=TIMEOUT) as answer:
            return answer.status
    except urllib.error.HTTPError as error:
        return error.code


def check(driver, base_url, picture):
    # The printed URL carries a one-time code in its fragment, never the token; the page exchanges it, keeps the
    # token in its tab's sessionStorage, sets no cookie, and the address bar and the history lose the code.
    code = re.search(r"#code=([0-9a-f]{32})$", base_url)
    assert code, "the server printed no one-time code: " + base_url
    driver.get(base_url)
    wait(driver, "the panel is connected", lambda: "ok" in driver.find_element(By.ID, "link").get_attribute("class"))
    assert "code" not in driver.current_url, driver.current_url
    assert driver.execute_script("return document.cookie") == "", "the page set a cookie"
    assert driver.get_cookies() == [], driver.get_cookies()
    token = driver.execute_script(TOKEN)
    assert token and len(token) == 32, "the page keeps no token in sessionStorage: %r" % token
    assert token not in base_url
    assert exchange(base_url, code.group(1)) == 403, "the printed code still works once exchanged"
    assert driver.execute_script("return document.styleSheets.length && document.styleSheets[0].cssRules.length"), \
        "panel.css did not load"

    # The screen: 320 x 240, and another picture once the time base is changed from the page.
    first = wait(driver, "a screen frame shows", lambda: driver.execute_script(SCREEN_PIXELS))
    assert first[:2] == [320, 240], "the screen image is %d x %d" % tuple(first[:2])
    frames = driver.find_element(By.ID, "fps")
    wait(driver, "the frame rate shows", lambda: re.match(r"\d+ fps", frames.text))
    time.sleep(0.3)
    digest = lambda: driver.execute_script(SCREEN_PIXELS) or [0, 0, None]  # None while a frame loads
    assert wait(driver, "a frame shows", lambda: digest()[2]) == first[2], \
        "the screen's settings line changed with nothing changed"
    Select(driver.find_element(By.ID, "timebase")).select_by_value("12")  # 1 ms/div after 500 us/div
    state = driver.find_element(By.CSS_SELECTOR, "#timebase + .state")
    wait(driver, "the time base is acknowledged", lambda: state.text == "✓")
    wait(driver, "the screen follows the time base", lambda: digest()[2] not in (None, first[2]))

    # The Acquisition menu offers every value the virtual instrument names, run (0) included.
    acquisition = driver.execute_script(
        "const box = [...document.querySelectorAll('#scope-controls .control')]"
        ".find((b) => b.firstChild.textContent === 'Acquisition');"
        "return [...box.querySelectorAll('option')].map((o) => [o.value, o.textContent]);")
    assert acquisition == [["", "—"], ["0", "run"], ["1", "stop"]], "the Acquisition menu: %r" % acquisition

    # The meter: the chart gains points.
    chart = driver.find_element(By.ID, "meter-chart")
    points = int(chart.get_attribute("data-points") or 0)
    wait(driver, "the meter chart gains points", lambda: int(chart.get_attribute("data-points") or 0) >= points + 3)
    assert re.search(r"\d", driver.find_element(By.ID, "meter-display").text)

    # The generator: 1 kHz shows its plan.
    field = driver.find_element(By.ID, "gen-hz")
    field.clear()
    field.send_keys("1000")
    driver.find_element(By.ID, "gen-set").click()
    plan = driver.find_element(By.ID, "gen-plan")
    wait(driver, "the plan shows", lambda: "divider 48, 2083 points, 1 cycle" in plan.text)
    assert "1.00000 kHz asked → 1.00016 kHz produced" in plan.text, plan.text

    Select(driver.find_element(By.ID, "gen-power")).select_by_value("1")
    driver.find_element(By.ID, "gen-load").click()
    wait(driver, "the waveform is downloaded", lambda: "2083 samples" in driver.find_element(By.ID, "gen-load-state").text)
    assert "clamped" not in driver.find_element(By.ID, "gen-load-state").text

    # The plan's warnings beside it: 0.001 Hz plays 1 Hz, 150 MHz is above half the sample rate; 7 V is clamped.
    warnings = driver.find_element(By.ID, "gen-warnings")
    for hz, words in (("0.001", "0.001 Hz asked plays 1 Hz"), ("150e6", "above half the sample rate")):
        field.clear()
        field.send_keys(hz)
        driver.find_element(By.ID, "gen-set").click()
        wait(driver, "the plan for %s Hz warns" % hz, lambda: words in warnings.text)
    amplitude = driver.find_element(By.ID, "gen-amplitude")
    amplitude.clear()
    amplitude.send_keys("7")
    driver.find_element(By.ID, "gen-load").click()
    wait(driver, "the amplitude is said clamped",
         lambda: "7 V asked, clamped to 5 V" in driver.find_element(By.ID, "gen-load-state").text)
    amplitude.clear()
    amplitude.send_keys("2")
    field.clear()
    field.send_keys("2500")
    driver.find_element(By.ID, "gen-set").click()
    # The table loaded for 150 MHz plays on at the new plan's rate, and the plan says so until one is loaded
    # for it.
    wait(driver, "the plan for 2.5 kHz says the table stays",
         lambda: "2.50000 kHz asked" in plan.text and "4096 samples sent last still plays" in warnings.text)
    driver.find_element(By.ID, "gen-load").click()
    wait(driver, "the waveform is downloaded", lambda: "✓" in driver.find_element(By.ID, "gen-load-state").text)
    wait(driver, "the plan for 2.5 kHz shows without warnings", lambda: warnings.text == "")
    # The chart has a time axis.
    assert "now" in (chart.get_attribute("data-ticks") or ""), chart.get_attribute("data-ticks")
    time.sleep(1.0)  # a few more readings on the chart for the picture

    print("the page shows " + frames.text + " of the screen")
    errors = [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]
    assert not errors, "console errors: %r" % errors

    # A function change restarts the statistics: resistance never shows beside volts.
    since = driver.find_element(By.ID, "meter-since").text
    Select(driver.find_element(By.ID, "meter-mode")).select_by_value("2")
    wait(driver, "the meter measures resistance", lambda: driver.find_element(By.ID, "meter-function").text == "resistance")
    wait(driver, "the statistics restart", lambda: driver.find_element(By.ID, "meter-since").text not in ("", since) or
         "V" not in driver.find_element(By.ID, "meter-min").text)
    wait(driver, "min shows no volts", lambda: not driver.find_element(By.ID, "meter-min").text.endswith(" V"))
    Select(driver.find_element(By.ID, "meter-mode")).select_by_value("0")
    wait(driver, "the meter measures voltage again", lambda: driver.find_element(By.ID, "meter-function").text == "voltage")

    height = driver.execute_script("return document.documentElement.scrollHeight")
    driver.set_window_size(1400, max(900, height + 140))  # the window's frame counts in its size
    driver.execute_script("window.scrollTo(0, 0)")
    time.sleep(0.5)
    driver.save_screenshot(picture)

    # At 400 px: no sideways scrolling, and the screen keeps its 4:3 shape.
    driver.set_window_size(400, 900)
    time.sleep(0.5)
    overflow = driver.execute_script("return document.documentElement.scrollWidth - document.documentElement.clientWidth")
    assert overflow <= 0, "at 400 px the page scrolls sideways by %d px" % overflow
    width, height = driver.execute_script("const r = document.getElementById('screen').getBoundingClientRect();"
                                          "return [r.width, r.height];")
    assert abs(width * 3 - height * 4) < 4, "the screen is drawn %d x %d" % (width, height)


def check_elsewhere(driver, base_url):
    """Another account's server on other loopback ports, reached as a thief would have the browser reach it: a
    link, a typed URL, a redirect from its other port and one from another site (localhost). It gets no cookie,
    no token, no code that works, and its page reads nothing of the panel's."""
    token = driver.execute_script(TOKEN)
    other = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if os.geteuid() == 0 else []
    if not other:
        print("another account's server runs as this account: becoming uid 65534 takes root")
    site = subprocess.Popen(other + [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                   "hostile_site.py")],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd="/")
    try:
        first, second = json.loads(site.stdout.readline())
        reported = lambda: driver.title == "reported"
        driver.get("http://127.0.0.1:%d/typed" % second)  # a typed URL
        wait(driver, "the typed page reports", reported)
        driver.find_element(By.ID, "link").click()  # a link
        wait(driver, "the linked page loads", lambda: driver.current_url.endswith("/by-link"))
        wait(driver, "the linked page reports", reported)
        for start in ("http://127.0.0.1:%d/redirect" % first, "http://localhost:%d/redirect" % first):
            driver.get(start)  # a redirect, from the same site and from another
            wait(driver, "the redirected page loads", lambda: driver.current_url.endswith("/by-redirect"))
            wait(driver, "the redirected page reports", reported)
        driver.get(base_url.split("#")[0])  # back to the panel: the token is still there, its origin's own
        wait(driver, "the panel is connected again", lambda: "ok" in driver.find_element(By.ID, "link").get_attribute("class"))
    finally:
        site.stdin.close()
        records = [json.loads(line) for line in site.stdout.read().splitlines()]
        site.wait(timeout=TIMEOUT)
    requests = [record for record in records if "path" in record]
    paths = {record["path"] for record in requests}
    assert {"/typed", "/by-link", "/redirect", "/by-redirect"} <= paths, paths
    seen = json.dumps(records)
    assert token not in seen, "another account's server received the token: " + seen
    for record in requests:
        names = {name.lower() for name in record["headers"]}
        assert "cookie" not in names and "authorization" not in names, record
    for report in (record["report"] for record in records if "report" in record):
        assert report["cookie"] == "" and report["session"] == [] and report["local"] == [], report
    # Whatever looks like a code there works nowhere.
    for candidate in set(re.findall(r"[0-9a-f]{32}", seen)):
        assert exchange(base_url, candidate) == 403, "a code another account saw still works"


def check_second_panel(driver, base_url):
    """A second panel: the first gives a one-time address under "Another panel" (void once used); a tab opened
    on the bare address asks for the token, and takes it pasted."""
    token = driver.execute_script(TOKEN)
    driver.find_element(By.ID, "another").click()
    field = driver.find_element(By.ID, "another-url")
    wait(driver, "another panel's address shows", lambda: "#code=" in (field.get_attribute("value") or ""))
    address = field.get_attribute("value")
    assert address.startswith(base_url.split("#")[0]), address
    panel = driver.current_window_handle
    driver.switch_to.new_window("tab")
    driver.get(address)
    wait(driver, "the second panel is connected", lambda: "ok" in driver.find_element(By.ID, "link").get_attribute("class"))
    assert driver.execute_script(TOKEN) == token
    assert exchange(base_url, address.split("#code=")[1]) == 403
    driver.close()
    driver.switch_to.window(panel)
    driver.switch_to.new_window("tab")
    driver.get(base_url.split("#")[0])  # no code: the token is asked for
    sign_in = driver.find_element(By.ID, "sign-in")
    wait(driver, "the page asks for the token", lambda: sign_in.is_displayed())
    driver.find_element(By.ID, "token").send_keys("not-the-token-0123456789")
    driver.find_element(By.ID, "token-use").click()
    wait(driver, "a wrong token is refused", lambda: "refused" in driver.find_element(By.ID, "token-state").text)
    driver.find_element(By.ID, "token").clear()
    driver.find_element(By.ID, "token").send_keys(token)
    driver.find_element(By.ID, "token-use").click()
    wait(driver, "the pasted token opens the panel", lambda: "ok" in driver.find_element(By.ID, "link").get_attribute("class"))
    assert not sign_in.is_displayed()
    driver.close()
    driver.switch_to.window(panel)


def check_streams_held(driver, base_url):
    """Eight meter streams held by a client that never reads them do not keep the panel's out: its stream takes
    the place of the oldest, and the meter stays live."""
    token = driver.execute_script(TOKEN)
    port = int(re.search(r":(\d+)/", base_url).group(1))
    held = []
    try:
        for _ in range(8):
            sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
            sock.sendall(b"GET /api/meter/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                         token.encode() + b"\r\n\r\n")
            held.append(sock)
        for sock in held:
            assert sock.recv(12).startswith(b"HTTP/1.1 200")
        driver.refresh()
        count = driver.find_element(By.ID, "meter-count")
        wait(driver, "the meter is live again", lambda: driver.find_element(By.ID, "meter-state").text == "live")
        readings = int(count.text)
        wait(driver, "readings come", lambda: int(count.text) > readings)
    finally:
        for sock in held:
            sock.close()


def check_reload(driver):
    """After a reload the page shows the settings made before it, and the frequency that plays."""
    driver.set_window_size(1400, 1200)
    plan = driver.find_element(By.ID, "gen-plan").text
    driver.refresh()
    wait(driver, "the panel is connected again",
         lambda: "ok" in driver.find_element(By.ID, "link").get_attribute("class"))
    wait(driver, "the time base set before the reload shows",
         lambda: Select(driver.find_element(By.ID, "timebase")).first_selected_option.get_attribute("value") == "12")
    assert Select(driver.find_element(By.ID, "meter-mode")).first_selected_option.get_attribute("value") == "0"
    assert Select(driver.find_element(By.ID, "gen-power")).first_selected_option.get_attribute("value") == "1"
    hz = float(driver.find_element(By.ID, "gen-hz").get_attribute("value"))
    assert abs(hz - 2500) < 2.5 and driver.find_element(By.ID, "gen-hz").get_attribute("value") != "2500", \
        "the frequency field shows %r, not what plays" % hz
    assert driver.find_element(By.ID, "gen-plan").text == plan, driver.find_element(By.ID, "gen-plan").text


def check_slots(driver):
    """The header switches between the instruments the server lists; each slot shows its own settings."""
    chooser = Select(driver.find_element(By.ID, "slot"))
    assert [o.get_attribute("value") for o in chooser.options] == ["0", "3"], [o.text for o in chooser.options]
    chooser.select_by_value("3")
    wait(driver, "the panel shows slot 3", lambda: "slot 3" in driver.find_element(By.ID, "instrument").text and
         "ok" in driver.find_element(By.ID, "link").get_attribute("class"))
    # Its time base as the virtual instrument of slot 3 has it (its power-on value), not slot 0's, and not "—".
    wait(driver, "slot 3 shows its own settings",
         lambda: Select(driver.find_element(By.ID, "timebase")).first_selected_option.get_attribute("value") == "11")
    Select(driver.find_element(By.ID, "timebase")).select_by_value("5")
    state = driver.find_element(By.CSS_SELECTOR, "#timebase + .state")
    wait(driver, "the time base of slot 3 is acknowledged", lambda: state.text == "✓")
    Select(driver.find_element(By.ID, "slot")).select_by_value("0")
    wait(driver, "the panel shows slot 0 again", lambda: "slot 0" in driver.find_element(By.ID, "instrument").text)
    wait(driver, "slot 0 kept its time base",
         lambda: Select(driver.find_element(By.ID, "timebase")).first_selected_option.get_attribute("value") == "12")


def check_disconnected(driver, server, wine):
    """With the server stopped the header no longer says connected, and the reading greys."""
    # A reading to grey: the page shows none until the meter's stream, opened again by the reload and the slot
    # change, delivers one, which a loaded machine may not have done yet.
    wait(driver, "a reading since the reload", lambda: re.search(r"\d", driver.find_element(By.ID, "meter-display").text))
    stop_server(server, wine)
    link = driver.find_element(By.ID, "link")
    wait(driver, "the header says disconnected", lambda: "disconnected" in link.text and "ok" not in link.get_attribute("class"))
    wait(driver, "the reading greys", lambda: "stale" in driver.find_element(By.ID, "meter-display").get_attribute("class"))


def main():
    picture, tool = sys.argv[1], sys.argv[2:]
    wine = tool[-1].endswith(".exe")
    with tempfile.TemporaryDirectory(prefix="quorvin_browser_") as folder:
        server, base_url = start_server(tool, folder)
        driver = None
        try:
            driver = browser(folder)
            check(driver, base_url, picture)
            check_elsewhere(driver, base_url)
            check_second_panel(driver, base_url)
            check_streams_held(driver, base_url)
            check_reload(driver)
            check_slots(driver)
            check_disconnected(driver, server, wine)
        finally:
            if driver is not None:
                driver.quit()
            stop_server(server, wine)
        assert wine or server.returncode == 0, "quorvin serve ended with %d: %s" % (server.returncode, server.stderr.read())
    print("the panel works in chromium; picture in " + picture)


if __name__ == "__main__":
    main()
