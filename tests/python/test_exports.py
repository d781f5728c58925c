"""The generated signature table: every export of the built library, callable with its signature, and the
Windows names it resolves."""

import ctypes
import os
import re
import subprocess

import pytest

from conftest import LIBRARY, SOURCE
from quorvin import lib


VERSION_NODE = os.environ.get("QUORVIN_TEST_VERSION_NODE", "<QUORVIN_TEST_VERSION_NODE is not set>")


def dynamic_symbols():
    """{name: version} of the functions the built library defines; the version node's own line ("NODE A")
    under the key None."""
    command = ["nm", "-D", "--defined-only", str(LIBRARY)]
    out = subprocess.run(command, check=True, capture_output=True, text=True)
    symbols = {}
    for line in out.stdout.splitlines():
        fields = line.split()
        if fields[-2:-1] == ["A"]:
            symbols.setdefault(None, []).append(fields[-1])
        elif " T " in line:
            name, _, version = fields[-1].partition("@@")
            symbols[name] = version or fields[-1].partition("@")[2] or None
    return symbols


def test_the_table_names_exactly_what_the_built_library_exports():
    symbols = dynamic_symbols()
    assert symbols.pop(None) == [VERSION_NODE]
    assert set(lib.EXPORTS) == set(symbols)


def test_every_export_carries_the_version_node_as_its_default_version():
    symbols = dynamic_symbols()
    symbols.pop(None, None)
    assert {name: version for name, version in symbols.items() if version != VERSION_NODE} == {}
    assert len(symbols) == len(lib.EXPORTS)


def stack_bytes(argtypes):
    """What the arguments take on the 32-bit stdcall stack: a pointer 4 bytes, a value its size in words."""
    pointers = (ctypes._Pointer, ctypes.c_char_p, ctypes.c_void_p)
    return sum(4 if issubclass(t, pointers) else (ctypes.sizeof(t) + 3) // 4 * 4 for t in argtypes)


@pytest.mark.parametrize("name", sorted(lib.EXPORTS))
def test_the_ctypes_types_take_the_stdcall_bytes_of_the_manifest(name):
    export = lib.EXPORTS[name]
    assert stack_bytes(export.argtypes) == export.bytes


# Caller memory for each pointer argument, by (export, argument): a buffer of the size the header asks for.
BUFFERS = {
    ("ZRGetUSBDeviceList", "list"): lambda: (ctypes.c_uint8 * 16)(),
    ("DSOGetStatus", "buffer"): lambda: (ctypes.c_uint8 * 64)(),
    ("DSOUploadSetting", "buffer"): lambda: (ctypes.c_uint8 * 10116)(),
    ("DDSDownload", "samples"): lambda: (ctypes.c_uint16 * 8)(*range(0, 65536, 8192)),
}
SCALARS = {("DDSSetFrequency", "frequency"): 1000.0, ("DDSDownload", "count"): 8, ("ZRShutDown", "sel"): 0}


def arguments_for(export, folder):
    values = []
    for (c_type, name), ctype in zip(export.arguments, export.argtypes):
        if (export.name, name) in BUFFERS:
            values.append(BUFFERS[(export.name, name)]())
        elif ctype is ctypes.c_char_p:
            values.append(str(folder / "screen.bmp").encode())
        elif hasattr(ctype, "_type_") and not isinstance(ctype._type_, str):  # a pointer to a value or record
            values.append(ctypes.byref(ctype._type_()))
        else:
            values.append(SCALARS.get((export.name, name), 0 if name in ("handle", "index") else 1))
    return values


def test_every_export_is_callable_with_its_signature_and_succeeds_on_the_instrument(library, tmp_path):
    for export in lib.EXPORTS.values():
        result = getattr(library, export.name)(*arguments_for(export, tmp_path))
        if export.result == "count":
            assert result == 1, export.name  # one instrument, in slot 0
        elif export.result == "always-one":
            assert result == 1, export.name
        else:
            assert export.succeeded(result), f"{export.name} returned {result}"
    assert (tmp_path / "screen.bmp").stat().st_size == 230454


@pytest.mark.parametrize(
    "name, arguments",
    [("DSOSetVOLTDIV", (0, 1, "5")), ("DSOSetVOLTDIV", (0, 1.5, 5)), ("DMMGetInfo", (0, b"x" * 36)),
     ("ZRScreenShoot", (0, "text, not bytes")), ("DSOSetTimeBase", (0, 1))],
)
def test_arguments_of_the_wrong_kind_are_refused_before_any_call(library, name, arguments):
    with pytest.raises((ctypes.ArgumentError, TypeError)):
        getattr(library, name)(*arguments)


def header_decorated_names():
    header = (SOURCE / "include" / "quorvin.h").read_text()
    return set(re.findall(r"_[A-Za-z]+@[0-9]+", header))


def test_the_windows_names_are_the_decorated_six_of_the_header_and_plain_otherwise():
    decorated = {e.windows_symbol for e in lib.EXPORTS.values() if e.windows == "decorated"}
    assert decorated == header_decorated_names()
    assert len(decorated) == 6
    for export in lib.EXPORTS.values():
        if export.windows != "decorated":
            assert export.windows_symbol == export.name
        assert export.symbol(windows=False) == export.name
    alias = lib.EXPORTS["ZRSetSyncWork"]
    assert (alias.windows, alias.alias_of) == ("alias", "ZRNetCheckConnect")


class RecordingLibrary:
    """Stands for a loaded DLL: remembers which names are looked up."""

    def __init__(self):
        self.names = []

    def __getitem__(self, name):
        self.names.append(name)
        return ctypes.CFUNCTYPE(ctypes.c_int32)(lambda: 0)


@pytest.mark.parametrize("windows", [True, False])
def test_binding_looks_each_export_up_by_its_export_table_name(windows):
    handle = RecordingLibrary()
    functions = lib.bind(handle, windows=windows)
    assert set(functions) == set(lib.EXPORTS)
    expected = {e.windows_symbol if windows else e.name for e in lib.EXPORTS.values()}
    assert set(handle.names) == expected
    assert ("_DSOSetFFTScale@8" in handle.names) is windows
    assert ("_ZRGetFunction@4" in handle.names) is windows


def test_a_missing_export_names_the_symbol_it_looked_for():
    class Missing(RecordingLibrary):
        def __getitem__(self, name):
            if name == "_ZRSetETSUpdate@8":
                raise AttributeError(name)
            return super().__getitem__(name)

    with pytest.raises(lib.QuorvinError, match="no export named _ZRSetETSUpdate@8"):
        lib.bind(Missing(), windows=True)
