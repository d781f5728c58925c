"""Screenshots: the same bytes as the tool saves, written the way the tool writes a user's file; the table of
targets (tests/support/file_targets.txt) is the one the tool's tests read."""

import errno
import json
import os
import signal
import socket
import stat
import subprocess
import sys
import textwrap
import time

import pytest

import quorvin
from conftest import LIBRARY, SOURCE, TOOL_COMMAND, needs_local_library, remote_only_skip
from quorvin.files import file_name_bytes


def tool(*arguments, cwd):
    return subprocess.run([*TOOL_COMMAND, *arguments], cwd=cwd, check=True, capture_output=True, text=True)


def test_the_screen_is_the_one_the_tool_saves(instrument, library, tmp_path):
    library.sim.VirtualReset(1)  # as the tool starts: fresh, before its only transaction
    data = instrument.screenshot(tmp_path / "python.bmp")
    tool("--sim", "screenshot", "tool.bmp", cwd=tmp_path)
    assert data == (tmp_path / "python.bmp").read_bytes() == (tmp_path / "tool.bmp").read_bytes()
    assert len(data) == 230454 and data[:2] == b"BM"


def test_a_changed_screen_is_the_one_the_tool_saves_from_the_same_state(instrument, library, tmp_path):
    remote_only_skip(library, "the state is saved to a file of this process; the server takes no path")
    instrument.generator.set_frequency(1000)
    triangle = [min(65535, 64 * k) for k in range(1024)] + [65535 - 64 * k for k in range(1024)]
    instrument.generator.load(triangle)
    instrument.generator.set_power_on(1)
    instrument.scope.set_time_base(sel=0, val=12)
    instrument.scope.set_voltdiv(1, 7)
    state = tmp_path / "lab.state"
    assert library.sim.VirtualSaveState(str(state).encode()) == 0
    data = instrument.screenshot()
    tool("--sim-state", str(state), "screenshot", "tool.bmp", cwd=tmp_path)
    assert data == (tmp_path / "tool.bmp").read_bytes()
    library.sim.VirtualReset(1)
    assert instrument.screenshot() != data  # the settings show on the screen


def leftovers(folder, *keep):
    return sorted(name for name in os.listdir(folder) if name not in keep)


def test_an_existing_file_is_replaced_whole_with_the_usual_permissions(instrument, tmp_path):
    target = tmp_path / "screen.bmp"
    target.write_bytes(b"old" * 200000)
    instrument.screenshot(target)
    assert target.stat().st_size == 230454
    mask = os.umask(0o022)
    os.umask(mask)
    assert stat.S_IMODE(target.stat().st_mode) == 0o666 & ~mask
    assert leftovers(tmp_path, "screen.bmp") == []


@pytest.mark.parametrize("where, error",
                         [("folder", IsADirectoryError), ("missing/screen.bmp", FileNotFoundError)])
def test_a_path_that_cannot_take_the_file_fails_and_leaves_nothing(instrument, tmp_path, where, error):
    (tmp_path / "folder").mkdir()
    (tmp_path / "folder" / "inside").write_bytes(b"x")
    with pytest.raises(error):
        instrument.screenshot(tmp_path / where)
    assert leftovers(tmp_path) == ["folder"] and leftovers(tmp_path / "folder") == ["inside"]


def test_no_instrument_leaves_an_existing_file_untouched(instrument, library, tmp_path):
    target = tmp_path / "screen.bmp"
    target.write_bytes(b"before")
    library.sim.VirtualSetSlots(0)
    with pytest.raises(quorvin.NotConnected) as caught:
        instrument.screenshot(target)
    assert (caught.value.export, caught.value.slot, caught.value.result) == ("ZRScreenShoot", 0, 1)
    assert target.read_bytes() == b"before" and leftovers(tmp_path, "screen.bmp") == []


def test_a_full_disk_leaves_the_old_file_and_no_partial_one(tmp_path, private_mounts):
    needs_local_library()
    # A 128 KiB tmpfs in a private mount namespace: too small for the 230454-byte image.
    import json
    import sys
    import textwrap

    from conftest import LIBRARY

    small = tmp_path / "small"
    small.mkdir()
    code = textwrap.dedent(f"""
        import errno, json, os, quorvin
        folder = {str(small)!r}
        with open(os.path.join(folder, "screen.bmp"), "wb") as old:
            old.write(b"before")
        instrument = quorvin.open(sim=True, library={str(LIBRARY)!r})
        try:
            instrument.screenshot(os.path.join(folder, "screen.bmp"))
            outcome = "written"
        except OSError as error:
            outcome = errno.errorcode[error.errno]
        with open(os.path.join(folder, "screen.bmp"), "rb") as old:
            print(json.dumps([outcome, old.read().decode(), sorted(os.listdir(folder))]))
        """)
    script = f'mount -t tmpfs -o size=128k quorvin-test {small} && exec {sys.executable} -c "$0"'
    done = subprocess.run(private_mounts + ["sh", "-c", script, code],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == ["ENOSPC", "before", ["screen.bmp"]]


# ---- The table of targets ------------------------------------------------------------------------------------


def read_targets():
    rows = []
    with open(SOURCE / "tests" / "support" / "file_targets.txt", encoding="utf-8") as table:
        for line in table:
            if not line.strip() or line.startswith("#"):
                continue
            name, outcome, rest = line.split(None, 2)
            reason, writers = rest.rstrip("\n").split("  ", 1) if "  " in rest else (rest, "")
            rows.append((name, outcome, reason.strip(), writers.split()))
    return rows


ROWS = [(writer, row) for writer in ("python", "library") for row in read_targets() if writer in row[3]]
ROOT = hasattr(os, "geteuid") and os.geteuid() == 0


def needs_root(why):
    if not ROOT:
        pytest.skip(f"needs root: {why}")


def can_unshare():
    return ROOT and subprocess.run(["unshare", "-m", "--propagation", "private", "true"]).returncode == 0


def opener(instrument):
    """How a child process opens the instrument the way `instrument` was opened (for CHILD)."""
    if instrument.library is None:
        return json.dumps({"url": instrument.backend.url, "token": instrument.backend.token})
    return json.dumps({"library": str(LIBRARY)})


def write_with(writer, instrument, library, target):
    """None when written; else (errno, message, filename) of the refusal (the library gives only its result)."""
    if writer == "library":
        result = library.ZRScreenShoot(0, file_name_bytes(target))
        return None if result == 0 else (None, f"result {result}", None)
    try:
        instrument.screenshot(target)
    except OSError as error:
        return (error.errno, str(error), error.filename)
    return None


def is_image(data):
    return len(data) == 230454 and data[:2] == b"BM"


# Run inside a private mount namespace, over a tmpfs made read-only or full: the writer, then the outcome.
CHILD = textwrap.dedent("""
    import json, os, sys, quorvin
    from quorvin.files import file_name_bytes
    target, writer, old, how = sys.argv[1:5]
    how = json.loads(how)  # the same backend as the test's instrument
    instrument = (quorvin.connect(how["url"], token=how["token"]) if "url" in how
                  else quorvin.open(sim=True, library=how["library"]))
    outcome = None
    if writer == "library":
        result = instrument.library.ZRScreenShoot(0, file_name_bytes(target))
        outcome = None if result == 0 else [None, f"result {result}", None]
    else:
        try:
            instrument.screenshot(target)
        except OSError as error:
            outcome = [error.errno, str(error), error.filename]
    with open(target, "rb") as now, open(old, "rb") as before:
        same = now.read() == before.read()
    left = [name for name in os.listdir(os.path.dirname(target)) if ".partial" in name]
    print(json.dumps([outcome, same, left]))
    """)


@pytest.mark.parametrize("writer, row", ROWS, ids=[f"{writer}-{row[0]}-{row[1]}" for writer, row in ROWS])
def test_every_target_of_the_table(instrument, library, tmp_path, writer, row):
    if writer == "library":
        remote_only_skip(library, "the library in this process writes the file itself")
    name, outcome, reason, _ = row
    box = tmp_path / "box"
    box.mkdir()
    target = box / "target.bmp"
    elsewhere = None
    old = b"old"
    mask = os.umask(0o022)
    try:
        if name == "new":
            pass
        elif name in ("regular", "long-name"):
            if name == "long-name":
                target = box / ("n" * 251 + ".bmp")
            target.write_bytes(old)
            target.chmod(0o640)
        elif name == "symlink":
            elsewhere = box / "real.bmp"
            elsewhere.write_bytes(old)
            target.symlink_to("real.bmp")
        elif name == "dangling":
            elsewhere = box / "later.bmp"
            target.symlink_to("later.bmp")
        elif name == "loop":
            target.symlink_to("other")
            (box / "other").symlink_to("target.bmp")
        elif name == "fifo":
            os.mkfifo(target)
        elif name == "socket":
            listener = socket.socket(socket.AF_UNIX)
            here = os.getcwd()
            os.chdir(box)
            try:
                listener.bind("target.bmp")
            finally:
                os.chdir(here)
                listener.close()
        elif name == "folder":
            target.mkdir()
        elif name == "device":
            needs_root("a device node is made with mknod")
            os.mknod(target, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        elif name == "hard-link":
            target.write_bytes(old)
            elsewhere = box / "second"
            os.link(target, elsewhere)
        elif name == "other-owner":
            needs_root("a file is given to another owner")
            target.write_bytes(old)
            target.chmod(0o600)
            os.chown(target, 1234, 5678)
        elif name == "unwritable":
            target.write_bytes(old)
            target.chmod(0o444)
            if ROOT:
                # Root writes any file: the writer runs as nobody, who owns the folder and the read-only file.
                os.chown(box, 65534, 65534)
                os.chown(target, 65534, 65534)
                for folder in (tmp_path, tmp_path.parent):  # pytest makes them 700
                    os.chmod(folder, 0o755)
                done = subprocess.run(
                    ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable, "-c", CHILD,
                     str(target), writer, str(target), opener(instrument)],
                    capture_output=True, text=True, timeout=60, env={**os.environ, "TMPDIR": str(box)})
                assert done.returncode == 0, done.stderr
                refusal, same, left = json.loads(done.stdout)
                check_refusal(writer, refusal, reason, str(target))
                assert same and left == []
                return
        elif name in ("read-only-fs", "full", "hard-link-full"):
            if not can_unshare():
                pytest.skip("needs root: unshare -m for a tmpfs of its own")
            saved = tmp_path / "old.bmp"
            saved.write_bytes(old)
            change = ("{ dd if=/dev/zero of=\"$1/filler\" bs=4k 2>/dev/null; true; }" if name != "read-only-fs"
                      else "mount -o remount,ro \"$1\"")
            if name == "hard-link-full":
                # A second name, so the file is rewritten in place; and sparse: its size would leave room for
                # the new bytes, its blocks do not (only a reservation of the room, not a comparison, sees that).
                os.truncate(saved, 300000)
                change = 'ln "$0" "$1/second" && ' + change
            script = (f'mount -t tmpfs -o size=256k tmpfs "$1" && cp "$2" "$0" && {change} && '
                      f'exec {sys.executable} -c "$3" "$0" "$4" "$2" "$5"')
            done = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, str(target),
                                   str(box), str(saved), CHILD, writer, opener(instrument)],
                                  capture_output=True, text=True, timeout=60)
            assert done.returncode == 0, done.stderr
            refusal, same, left = json.loads(done.stdout)
            check_refusal(writer, refusal, reason, str(target))
            assert same, "the old file is left as it was"
            assert left == [], "no temporary is left"
            return
        elif name.startswith("tmpdir-") or name == "interrupted":
            remote_only_skip(instrument, "the capture's temporary file is the server's over the network")
            target.write_bytes(old)
            check_temporary_folder(name, target, old, box / "tmp", reason)
            return
        else:
            pytest.fail(f"the table's case {name} has no set-up here")

        before = os.lstat(target).st_mode if os.path.lexists(target) else None
        refusal = write_with(writer, instrument, library, target)
    finally:
        os.umask(mask)
    assert [entry for entry in os.listdir(box) if ".partial" in entry] == []
    if outcome == "refused":
        check_refusal(writer, refusal, reason, str(target))
        assert os.lstat(target).st_mode == before, "left as it was"
        if stat.S_ISREG(before):
            assert target.read_bytes() == old
        return
    assert refusal is None, refusal
    if outcome == "written":
        assert is_image(target.read_bytes())
        assert stat.S_IMODE(target.stat().st_mode) == (0o644 if name == "new" else 0o640)
    elif outcome == "followed":
        assert target.is_symlink() and is_image(elsewhere.read_bytes())
    elif outcome == "through":
        assert stat.S_ISCHR(os.lstat(target).st_mode)
    elif outcome == "in-place":
        assert os.stat(target).st_ino == os.stat(elsewhere).st_ino, "the link is not split"
        assert is_image(elsewhere.read_bytes())
    elif outcome == "kept":
        status = target.stat()
        assert (stat.S_IMODE(status.st_mode), status.st_uid, status.st_gid) == (0o600, 1234, 5678)
        assert is_image(target.read_bytes())
    else:
        pytest.fail(f"the table's outcome {outcome} has no check here")


# A screenshot in a child process with its own TMPDIR (the library in it): (errno, message, filename) or None.
TMPDIR_CHILD = textwrap.dedent("""
    import json, sys, quorvin
    instrument = quorvin.open(sim=True, library=sys.argv[2])
    try:
        instrument.screenshot(sys.argv[1])
        print(json.dumps(None))
    except OSError as error:
        print(json.dumps([error.errno, str(error), error.filename]))
    """)


def check_temporary_folder(name, target, old, tmp, reason):
    """The capture's temporary folder (TMPDIR) missing, a file, read-only, full, or the capture stopped by
    SIGTERM in the middle: refused with the folder's name (no other folder is tried) or ended, the target as
    it was, and nothing left in TMPDIR."""
    command = [sys.executable, "-c", TMPDIR_CHILD, str(target), str(LIBRARY)]
    environment = {**os.environ, "TMPDIR": str(tmp)}
    if name == "interrupted":
        held = os.environ.get("QUORVIN_TEST_HELD_WRITE", "")
        if not os.path.isfile(held):
            pytest.skip(f"no preload that holds the screen's write ({held!r})")
        tmp.mkdir()
        child = subprocess.Popen(command, env={**environment, "LD_PRELOAD": held}, stdout=subprocess.DEVNULL)
        # Held in the library's write of the image (the file has no name: look for it among the child's files).
        while child.poll() is None and not any(link.startswith(str(tmp)) for link in _open_files(child.pid)):
            time.sleep(0.002)
        time.sleep(0.02)
        child.send_signal(signal.SIGTERM)
        assert child.wait(timeout=60) == -signal.SIGTERM
        assert target.read_bytes() == old and os.listdir(tmp) == []
        return
    if name == "tmpdir-file":
        tmp.write_text("a file")
    elif name == "tmpdir-read-only" and not ROOT:
        tmp.mkdir()
        tmp.chmod(0o555)
    elif name in ("tmpdir-read-only", "tmpdir-full"):
        if not can_unshare():
            pytest.skip("needs root: unshare -m for a tmpfs of its own")
        tmp.mkdir()
        change = ('{ dd if=/dev/zero of="$0/filler" bs=4k 2>/dev/null; true; }' if name == "tmpdir-full"
                  else 'mount -o remount,ro "$0"')
        script = f'mount -t tmpfs -o size=256k tmpfs "$0" && {change} && "$@"; ls -A "$0" >&2'
        command = ["unshare", "-m", "--propagation", "private", "sh", "-c", script, str(tmp), *command]
    done = subprocess.run(command, env=environment, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    refusal = json.loads(done.stdout)
    check_refusal("python", refusal, reason, str(target))
    assert str(tmp) in refusal[1], "the folder is named"
    assert target.read_bytes() == old
    inside = command[0] == "unshare"  # the tmpfs is gone with its namespace: listed in there
    left = done.stderr.split() if inside else os.listdir(tmp) if tmp.is_dir() else []
    assert [entry for entry in left if entry != "filler"] == [], "nothing is left in TMPDIR"


def _open_files(pid):
    """What the open files of process `pid` stand for (a file without a name: its folder, "#N (deleted)")."""
    links = []
    try:
        descriptors = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return links
    for descriptor in descriptors:
        try:
            links.append(os.readlink(f"/proc/{pid}/fd/{descriptor}"))
        except OSError:
            pass
    return links


def check_refusal(writer, refusal, reason, target):
    assert refusal is not None, "written, not refused"
    number, message, filename = refusal
    if writer == "library":
        return  # the library gives its result only
    assert filename == target, "the error names the user's file"
    assert reason in message, message
    assert ".partial" not in message and "ZRScreenShoot" not in message


# ---- Names and errors -------------------------------------------------------------------------------------


def test_a_bytes_path_and_an_empty_one(instrument, tmp_path):
    target = os.fsencode(tmp_path / "bytes.bmp")
    assert is_image(instrument.screenshot(target)) and is_image((tmp_path / "bytes.bmp").read_bytes())
    with pytest.raises(ValueError, match="needs a file name"):
        instrument.screenshot("")
    with pytest.raises(TypeError, match="must be a str, bytes or path-like object, not int"):
        instrument.screenshot(3)
    assert sorted(os.listdir(tmp_path)) == ["bytes.bmp"]


def test_a_full_temporary_folder_blames_the_file_system(tmp_path):
    needs_local_library()  # the library's own temporary file (over the network, the server has one)
    if not can_unshare():
        pytest.skip("needs root: unshare -m for a tmpfs of its own")
    code = textwrap.dedent(f"""
        import json, quorvin
        instrument = quorvin.open(sim=True, library={str(LIBRARY)!r})
        try:
            instrument.screenshot({str(tmp_path / "screen.bmp")!r})
            print(json.dumps("written"))
        except OSError as error:
            print(json.dumps([error.errno, str(error), error.filename]))
        """)
    small = tmp_path / "small"
    small.mkdir()
    script = f'mount -t tmpfs -o size=64k tmpfs {small} && TMPDIR={small} exec {sys.executable} -c "$0"'
    done = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, code],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    number, message, filename = json.loads(done.stdout)
    assert number == errno.ENOSPC and filename == str(tmp_path / "screen.bmp")
    assert "No space left on device (the screen's temporary file in " in message
    assert not (tmp_path / "screen.bmp").exists()
