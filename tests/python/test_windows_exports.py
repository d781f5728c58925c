"""The Windows DLL's export table against the names the package looks up there: decorated where the manifest
says so, plain otherwise, and an alias at the same address as the entry it names."""

import os
import re
import subprocess
from pathlib import Path

from quorvin import lib


def export_table():
    """{name: address} from the DLL's export directory, as objdump prints it."""
    dll = Path(os.environ["QUORVIN_TEST_DLL"])
    command = [os.environ["QUORVIN_TEST_OBJDUMP"], "-p", str(dll)]
    text = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    addresses = dict(re.findall(r"^\s*\[\s*(\d+)\] \+base\[\s*\d+\] ([0-9a-f]+) Export RVA$", text, re.M))
    names = text.split("[Ordinal/Name Pointer] Table", 1)[1]
    return {name: addresses[index] for index, name in re.findall(r"^\s*\[\s*(\d+)\] (\S+)$", names, re.M)}


def test_the_dll_exports_exactly_the_names_the_package_looks_up():
    table = export_table()
    assert set(table) == {export.symbol(windows=True) for export in lib.EXPORTS.values()}
    assert {name for name in table if "@" in name} == {
        "_DSOSetFFTScale@8", "_DSOSetFFTSource@8", "_DSOSetFFTWindow@8", "_ZRGetFunction@4",
        "_ZRSetETSUpdate@8", "_ZRGetETSUpdate@8"}


def test_an_alias_is_the_same_entry_as_the_export_it_names():
    table = export_table()
    aliases = [export for export in lib.EXPORTS.values() if export.windows == "alias"]
    assert aliases
    for export in aliases:
        assert table[export.name] == table[lib.EXPORTS[export.alias_of].windows_symbol]
