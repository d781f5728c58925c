"""What the package makes of the system around it: the folder names the library's ANSI file names can reach
on Windows (with a code page and 8.3 names simulated, so that the rule runs here), and the virtual instrument
known by what it exports, wherever it was found."""

import errno
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import LIBRARY, SIM
from quorvin.ansi import ansi_folder_name, library_file_name

SHORT_NAMES = {
    "C:\\Users\\Иван\\AppData\\Local\\Temp": "C:\\Users\\____~J3S\\AppData\\Local\\Temp",
    "C:\\Users\\Ωμέγα\\Temp": "C:\\Users\\Ωμέγα~1\\Temp",  # a short name without an ANSI form either
}


def cp1252(name):
    return name.encode("cp1252")


@pytest.mark.parametrize("folder, encode, expected", [
    ("C:\\Users\\anna\\AppData\\Local\\Temp", cp1252, b"C:\\Users\\anna\\AppData\\Local\\Temp"),
    ("C:\\Users\\Jürgen\\Temp", cp1252, b"C:\\Users\\J\xfcrgen\\Temp"),  # its own name, in the code page
    ("C:\\Users\\Иван\\AppData\\Local\\Temp", cp1252, b"C:\\Users\\____~J3S\\AppData\\Local\\Temp"),
    ("C:\\Users\\Иван\\AppData\\Local\\Temp", lambda name: name.encode("cp1251"),  # a Cyrillic code page
     "C:\\Users\\Иван\\AppData\\Local\\Temp".encode("cp1251")),
    ("C:\\Users\\日本\\Temp", lambda name: name.encode("cp932"), "C:\\Users\\日本\\Temp".encode("cp932")),
])
def test_the_library_gets_the_long_name_or_the_short_one(folder, encode, expected):
    assert ansi_folder_name(folder, encode, SHORT_NAMES.get, "1252") == expected


@pytest.mark.parametrize("folder, cause", [
    ("C:\\Users\\Иван\\Temp", "it has no short (8.3) name"),
    ("C:\\Users\\Ωμέγα\\Temp", "so has its short name C:\\Users\\Ωμέγα~1\\Temp"),
])
def test_a_folder_without_a_name_the_library_can_open_is_refused_with_the_cause(folder, cause):
    with pytest.raises(OSError) as raised:
        ansi_folder_name(folder, cp1252, SHORT_NAMES.get, "1252")
    assert raised.value.errno == errno.EILSEQ and raised.value.filename == folder
    message = raised.value.strerror
    assert message.startswith(f"{folder} has no name the library can open: its name has characters outside the ANSI "
                              "code page (1252), and ")
    assert cause in message and "set TMP and TEMP" in message and "instrument" not in message


def test_a_file_name_is_its_folders_name_and_its_own(tmp_path):
    folder = tmp_path / "Иван"
    folder.mkdir()
    assert library_file_name(str(folder / "screen.bmp")) == os.fsencode(folder / "screen.bmp")
    latin = lambda name: name.encode("latin-1")  # noqa: E731
    assert library_file_name("/home/Jürgen/screen.bmp", latin, lambda _: None, "1252") == b"/home/J\xfcrgen/screen.bmp"
    with pytest.raises(OSError):
        library_file_name("/home/Иван/screen.bmp", latin, lambda _: None, "1252")
    with pytest.raises(OSError):
        library_file_name("/home/anna/экран.bmp", latin, lambda _: None, "1252")


RECOGNISED = """
import json, quorvin
from quorvin import lib
library = lib.load({path!r}, sim={sim})
try:
    shown = repr(quorvin.open(library={path!r}, sim={sim}))
except quorvin.NotConnected:  # a real device library with no instrument
    shown = ""
print(json.dumps({{"virtual": library.virtual, "shown": shown}}))
"""


@pytest.mark.parametrize("sim, loader_path, virtual", [
    (True, None, True),
    (False, SIM.parent, True),  # the virtual instrument where the installed device library would be
    (False, Path(LIBRARY).parent / "usb", False),  # the USB device library of the build tree
])
def test_the_virtual_instrument_is_known_by_what_it_exports(sim, loader_path, virtual):
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("QUORVIN_LIBRARY", "QUORVIN_SIM_LIBRARY", "LD_LIBRARY_PATH")}
    if loader_path is not None:
        environment["LD_LIBRARY_PATH"] = str(loader_path)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(RECOGNISED.format(path=str(LIBRARY), sim=sim))],
                          env=environment, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    found = json.loads(done.stdout.splitlines()[-1])
    assert found["virtual"] is virtual
    assert found["shown"].endswith(" (virtual)>") is virtual, found["shown"]
