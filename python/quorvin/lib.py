"""The raw layer: the shipped library through ctypes, every export under its plain name.

    from quorvin import lib
    library = lib.load(sim=True)          # or lib.load("/path/to/libquorvin.so.1")
    record = lib.DmmInfo()
    library.DMMGetInfo(0, ctypes.byref(record))

Every export's ctypes signature comes from the generated table ``quorvin._exports`` (made from the library's
export manifest), and the records below are checked against the sizes and offsets that the C header asserts
when this module is imported: a mismatch raises instead of misreading memory.

Where the library is looked for, first match wins:

1. the ``path`` given to :func:`load`;
2. the environment variable ``QUORVIN_LIBRARY`` (a file, or the folder that holds it);
3. the installed location: ``<prefix>/lib/<multiarch>``, ``<prefix>/lib`` and ``<prefix>/lib64`` for the
   prefix this package is installed under, the virtual environment if any, ``/usr/local`` and ``/usr``;
4. the soname ``libquorvin.so.1`` (``QuorvinDLL.dll`` on Windows) through the system's own search.

A given path or ``QUORVIN_LIBRARY`` is used alone: when it does not load, nothing else is tried.

With ``sim=True`` the virtual instrument is loaded first, globally, so that the library binds to it instead
of a real device library: ``QUORVIN_SIM_LIBRARY`` when set, else beside the library, where the install puts
it (``<libdir>/quorvin/sim/libquorvindev.so.1``) or the build tree does (``sim/libquorvindev.so.1``;
``sim\\QuorvinDev.DLL`` on Windows). A process binds the library to one device library only, so it cannot mix
``sim=True`` and ``sim=False``; asking for both raises :class:`~quorvin.QuorvinError`.

Calls made here are not serialised: two calls on one device index from different threads must not overlap
unless the device library serialises them (the pythonic layer holds a lock per slot, ``Library.slot_lock``).
"""

from __future__ import annotations

import ctypes
import os
from builtins import open as builtins_open
import sys
import sysconfig
import threading
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple, Union

from .errors import QuorvinError
from .files import PathLike

try:
    from . import _exports
except ImportError as error:  # pragma: no cover - only a package copied by hand lacks it
    raise ImportError(
        "quorvin/_exports.py is missing: it is generated from the export manifest when the package is built "
        "(pip install ./python, or the CMake build)"
    ) from error

__all__ = [
    "WaveCalData",
    "DmmInfo",
    "DeviceInfo",
    "Export",
    "EXPORTS",
    "Library",
    "load",
    "check_layouts",
    "ctype_of",
    "library_candidates",
    "bind",
    "LIBRARY_FILE",
    "SIM_LIBRARY_FILES",
]

WINDOWS = sys.platform == "win32"
LIBRARY_FILE = "QuorvinDLL.dll" if WINDOWS else "libquorvin.so.1"
# Where the virtual instrument stands relative to the library's folder: installed, then the build tree.
SIM_LIBRARY_FILES: Tuple[str, ...] = (
    (os.path.join("quorvin", "sim", "QuorvinDev.DLL"), os.path.join("sim", "QuorvinDev.DLL"))
    if WINDOWS
    else (os.path.join("quorvin", "sim", "libquorvindev.so.1"), os.path.join("sim", "libquorvindev.so.1"))
)


# ---- Records -----------------------------------------------------------------------------------------------


class WaveCalData(ctypes.Structure):
    """The wave calibration word: ``element[k]`` stands for byte k of the 32-bit word."""

    _fields_ = [("element", ctypes.c_uint32 * 4)]


class DmmInfo(ctypes.Structure):
    """One multimeter reading as the library decodes it (see ``DmmInfo`` in quorvin.h)."""

    _fields_ = [
        ("mode", ctypes.c_uint8),
        ("overload", ctypes.c_uint8),
        ("reading", ctypes.c_float),
        ("pointCode", ctypes.c_int32),
        ("prefixCode", ctypes.c_int32),
        ("unitCode", ctypes.c_int32),
        ("acDc", ctypes.c_uint8),
        ("manualRange", ctypes.c_uint8),
        ("relative", ctypes.c_uint8),
        ("rangeIndex", ctypes.c_uint8),
        ("milliAmp", ctypes.c_uint8),
        ("barValue", ctypes.c_uint8),
        ("barSign", ctypes.c_uint8),
        ("auxValue", ctypes.c_float),
        ("auxByte20", ctypes.c_uint8),
        ("auxByte21", ctypes.c_uint8),
        ("auxByte19", ctypes.c_uint8),
    ]


class DeviceInfo(ctypes.Structure):
    """The instrument's device information, fields named by the block words they come from."""

    _fields_ = [
        ("textW23", ctypes.c_char * 20),
        ("textW3", ctypes.c_char * 20),
        ("wordW0", ctypes.c_uint16),
        ("wordW45", ctypes.c_uint16),
        ("wordW2", ctypes.c_uint16),
        ("wordW1", ctypes.c_uint16),
        ("wordW43", ctypes.c_uint16),
        ("dateCode", ctypes.c_uint32),
    ]


RECORDS: Dict[str, Any] = {"WaveCalData": WaveCalData, "DmmInfo": DmmInfo, "DeviceInfo": DeviceInfo}


def check_layouts(layouts: Mapping[str, Tuple[int, Sequence[Tuple[str, int]]]] = _exports.LAYOUTS) -> None:
    """Raises QuorvinError unless every record has the size and field offsets that the C header asserts."""
    for name, (size, offsets) in layouts.items():
        record = RECORDS.get(name)
        if record is None:
            raise QuorvinError(f"the header declares a record {name} that quorvin.lib does not define")
        if ctypes.sizeof(record) != size:
            raise QuorvinError(f"{name} is {ctypes.sizeof(record)} bytes here but {size} in the C header")
        for field, offset in offsets:
            descriptor = getattr(record, field, None)
            if descriptor is None or descriptor.offset != offset:
                here = "missing" if descriptor is None else f"at offset {descriptor.offset}"
                raise QuorvinError(f"{name}.{field} is {here} here but at offset {offset} in the C header")


check_layouts()


# ---- Signatures --------------------------------------------------------------------------------------------

_SCALARS: Dict[str, Any] = {
    "uint8_t": ctypes.c_uint8,
    "int8_t": ctypes.c_int8,
    "uint16_t": ctypes.c_uint16,
    "int16_t": ctypes.c_int16,
    "uint32_t": ctypes.c_uint32,
    "int32_t": ctypes.c_int32,
    "double": ctypes.c_double,
    "float": ctypes.c_float,
}


def ctype_of(c_type: str) -> Any:
    """The ctypes type for a C type as the manifest writes it ("uint32_t", "const char*", "DmmInfo*")."""
    text = c_type.strip()
    if text.startswith("const "):
        text = text[len("const ") :].strip()
    if text == "char*":
        return ctypes.c_char_p
    if text.endswith("*"):
        return ctypes.POINTER(ctype_of(text[:-1]))
    if text in _SCALARS:
        return _SCALARS[text]
    if text in RECORDS:
        return RECORDS[text]
    raise QuorvinError(f"no ctypes type for the C type '{c_type}'")


@dataclass(frozen=True)
class Export:
    """One export of the library, as the manifest describes it."""

    name: str
    family: str  # oscilloscope, multimeter, generator, instrument, readings or discovery
    result: str  # zero-ok, one-ok, count, byte-or-minus-one, always-one or always-zero
    windows: str  # plain, decorated or alias
    alias_of: Optional[str]
    bytes: int  # the stdcall argument bytes
    arguments: Tuple[Tuple[str, str], ...]  # (C type, name)

    @property
    def argtypes(self) -> List[Any]:
        """The ctypes argument types."""
        return [ctype_of(c_type) for c_type, _ in self.arguments]

    @property
    def windows_symbol(self) -> str:
        """The name under which the 32-bit Windows DLL exports it (``_name@bytes`` when decorated)."""
        return f"_{self.name}@{self.bytes}" if self.windows == "decorated" else self.name

    def symbol(self, windows: bool = WINDOWS) -> str:
        """The export-table name to look up: the Windows form on Windows, the plain name elsewhere."""
        return self.windows_symbol if windows else self.name

    def succeeded(self, result: int) -> bool:
        """Whether `result` means success under the export's result convention."""
        if self.result == "zero-ok":
            return result == 0
        if self.result == "one-ok":
            return result == 1
        if self.result == "byte-or-minus-one":
            return 0 <= result <= 255
        return True  # count, always-one, always-zero: nothing to fail


EXPORTS: Dict[str, Export] = {row[0]: Export(*row) for row in _exports.EXPORTS}
for _export in EXPORTS.values():
    _export.argtypes  # every type of the manifest has a ctypes type, or the import fails here


def bind(handle: Any, windows: bool = WINDOWS) -> Dict[str, Callable[..., int]]:
    """Every export of `handle` (a ctypes library) with its signature, keyed by its plain name."""
    functions: Dict[str, Callable[..., int]] = {}
    for export in EXPORTS.values():
        symbol = export.symbol(windows)
        try:
            function = handle[symbol]
        except (AttributeError, KeyError) as error:
            raise QuorvinError(f"the library has no export named {symbol}", export=export.name) from error
        function.argtypes = export.argtypes
        function.restype = ctypes.c_int32
        functions[export.name] = function
    return functions


# ---- Finding and loading -----------------------------------------------------------------------------------


def _multiarch() -> str:
    multiarch = sysconfig.get_config_var("MULTIARCH")
    if multiarch:
        return str(multiarch)
    import platform

    return f"{platform.machine()}-linux-gnu"


def _package_prefix() -> Optional[Path]:
    """The prefix this package is installed under (<prefix>/lib/pythonX.Y/site-packages/quorvin), if any."""
    here = Path(__file__).resolve().parent
    parts = here.parts
    if len(parts) >= 5 and parts[-2] in ("site-packages", "dist-packages") and parts[-4] in ("lib", "lib64"):
        return Path(*parts[:-4])
    return None


def library_candidates(prefixes: Optional[Sequence[Union[str, Path]]] = None) -> List[Path]:
    """The files where an installed library may stand, in the order they are tried (existing or not)."""
    if WINDOWS:
        return []  # the Windows zip goes anywhere: QUORVIN_LIBRARY or the DLL search path finds it
    if prefixes is None:
        virtual_environment = Path(sys.prefix) if sys.prefix != sys.base_prefix else None
        found = [_package_prefix(), virtual_environment, Path("/usr/local"), Path("/usr")]
        prefixes = [prefix for prefix in found if prefix is not None]
    candidates: List[Path] = []
    for prefix in prefixes:
        for libdir in (os.path.join("lib", _multiarch()), "lib", "lib64"):
            candidate = Path(prefix) / libdir / LIBRARY_FILE
            if candidate not in candidates:
                candidates.append(candidate)
    return candidates


def _given(path: PathLike) -> Path:
    given = Path(os.fsdecode(path))
    return given / LIBRARY_FILE if given.is_dir() else given


def _find_library(path: Optional[PathLike]) -> Tuple[List[str], str]:
    """(what is tried, in order, as text for the error; the kind of source)."""
    if path is not None:
        return [str(_given(path))], "the path given"
    environment = os.environ.get("QUORVIN_LIBRARY")
    if environment:
        return [str(_given(environment))], "QUORVIN_LIBRARY"
    tried = [str(candidate) for candidate in library_candidates() if candidate.is_file()]
    if WINDOWS:
        import ctypes.util

        found = ctypes.util.find_library(LIBRARY_FILE)  # searches PATH, which LoadLibrary no longer does
        if found:
            tried.append(found)
    return tried + [LIBRARY_FILE], "the installed location or the soname"


def _find_sim(library_file: Optional[str]) -> List[str]:
    environment = os.environ.get("QUORVIN_SIM_LIBRARY")
    if environment:
        return [environment]
    if library_file is None or os.path.basename(library_file) == library_file:
        return []
    folder = os.path.dirname(os.path.abspath(library_file))
    return [os.path.join(folder, relative) for relative in SIM_LIBRARY_FILES]


def _loaded_path(handle: Any, fallback: str) -> str:
    """The file the dynamic loader actually opened for `handle` (found through the link map)."""
    if WINDOWS:
        buffer = ctypes.create_unicode_buffer(32768)
        kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)  # type: ignore[attr-defined]
        kernel32.GetModuleFileNameW.argtypes = [ctypes.c_void_p, ctypes.c_wchar_p, ctypes.c_uint32]
        length = kernel32.GetModuleFileNameW(ctypes.c_void_p(handle._handle), buffer, len(buffer))
        return buffer.value if length else fallback

    class LinkMap(ctypes.Structure):
        _fields_ = [("l_addr", ctypes.c_void_p), ("l_name", ctypes.c_char_p)]

    try:
        libc = ctypes.CDLL(None)
        dlinfo = libc.dlinfo
    except (OSError, AttributeError):
        return fallback
    dlinfo.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
    link_map = ctypes.POINTER(LinkMap)()
    rtld_di_linkmap = 2
    if dlinfo(ctypes.c_void_p(handle._handle), rtld_di_linkmap, ctypes.byref(link_map)) != 0 or not link_map:
        return fallback
    name = link_map.contents.l_name
    return os.fsdecode(name) if name else fallback


# The virtual instrument's own functions (devices/virtual/virtual_instrument.h), for scripts and tests that
# drive or inspect it; cdecl on every platform.
_SIM_FUNCTIONS: Dict[str, Tuple[Any, List[Any]]] = {
    "VirtualReset": (None, [ctypes.c_uint64]),
    "VirtualSetSlots": (None, [ctypes.c_uint32]),
    "VirtualSetClockStep": (None, [ctypes.c_uint64]),
    "VirtualSetClock": (None, [ctypes.c_uint32, ctypes.c_uint64]),
    "VirtualAdvanceClock": (None, [ctypes.c_uint32, ctypes.c_uint64]),
    "VirtualClock": (ctypes.c_uint64, [ctypes.c_uint32]),
    "VirtualSetting": (ctypes.c_int32, [ctypes.c_uint32] * 3 + [ctypes.POINTER(ctypes.c_uint32)]),
    "VirtualWaveform": (ctypes.c_uint32, [ctypes.c_uint32, ctypes.POINTER(ctypes.c_uint16), ctypes.c_uint32]),
    "VirtualFaultCount": (ctypes.c_uint32, []),
    "VirtualFaultText": (ctypes.c_uint32, [ctypes.c_uint32, ctypes.c_char_p, ctypes.c_uint32]),
    "VirtualSaveState": (ctypes.c_int32, [ctypes.c_char_p]),
    "VirtualLoadState": (ctypes.c_int32, [ctypes.c_char_p]),
    "VirtualTryLockState": (
        ctypes.c_int32,
        [ctypes.c_char_p, ctypes.POINTER(ctypes.c_uint32), ctypes.c_char_p, ctypes.c_uint32],
    ),
}


class Library:
    """The loaded library: every export as an attribute under its plain name, typed from the manifest.

    Attributes:
        path: the library file the loader opened.
        sim: the virtual instrument (a ctypes.CDLL with its Virtual... functions typed), or None.
        sim_path: the virtual instrument's file, or None.
    """

    def __init__(self, handle: Any, path: str, sim: Any = None, sim_path: Optional[str] = None) -> None:
        self._handle = handle
        self._functions = bind(handle)
        self.path = path
        self.sim = sim
        self.sim_path = sim_path
        self._slot_locks: Dict[int, threading.Lock] = {}
        self._slot_locks_guard = threading.Lock()

    def slot_lock(self, slot: int) -> threading.Lock:
        """The lock that the pythonic layer holds around each transaction on `slot`: every call opens the
        instrument, exchanges its packets and closes it, and two such calls on one device index must not
        overlap unless the device library serialises them."""
        with self._slot_locks_guard:
            return self._slot_locks.setdefault(slot, threading.Lock())

    def __getattr__(self, name: str) -> Callable[..., int]:
        try:
            return self.__dict__["_functions"][name]
        except KeyError:
            raise AttributeError(f"the library has no export {name}") from None

    def __dir__(self) -> List[str]:
        return sorted(set(super().__dir__()) | set(self._functions))

    def meanings(self) -> Dict[str, Dict[int, str]]:
        """What the device library the library is bound to makes of the values of the controls:
        {export: {value: label}}, from its VirtualMeanings function. The virtual instrument publishes its
        meanings; a real instrument's device library has no such function, and this is then empty."""
        device = self.sim
        if device is None:
            try:
                device = _open(DEVICE_LIBRARY, False)  # already loaded with the library: only found here
            except OSError:
                return {}
        try:
            function = device.VirtualMeanings
        except AttributeError:
            return {}
        function.restype = ctypes.c_uint32
        function.argtypes = [ctypes.c_char_p, ctypes.c_uint32]
        length = function(None, 0)
        if length > 1 << 20:
            return {}
        buffer = ctypes.create_string_buffer(length + 1)
        if function(buffer, length + 1) != length:
            return {}
        return parse_meanings(buffer.value.decode("utf-8", "replace"))

    @property
    def virtual(self) -> bool:
        """Whether the device library the library is bound to is the virtual instrument, known by what it
        exports (VIRTUAL_FUNCTIONS), wherever it was found: with sim=True, or standing in for the installed
        device library on the loader's path."""
        device = self.sim
        if device is None:
            try:
                device = _open(DEVICE_LIBRARY, False)  # already loaded with the library: only found here
            except OSError:
                return False
        return all(hasattr(device, name) for name in VIRTUAL_FUNCTIONS)

    def __repr__(self) -> str:
        sim = f", sim={self.sim_path!r}" if self.sim is not None else ""
        return f"<quorvin.lib.Library {self.path!r}{sim}>"


DEVICE_LIBRARY = "QuorvinDev.DLL" if WINDOWS else "libquorvindev.so.1"
# The functions by which a device library is the virtual instrument (the tool asks for the same ones:
# KindOfDeviceLibrary in tools/quorvin/layer/library_files.cpp).
VIRTUAL_FUNCTIONS = ("VirtualReset", "VirtualMeanings", "VirtualFaultCount", "VirtualSaveState")


def parse_meanings(text: str) -> Dict[str, Dict[int, str]]:
    """The "value" records of a VirtualMeanings text (one record a line, fields separated by tabs:
    value, export, number, label) as {export: {value: label}}; other records are skipped."""
    meanings: Dict[str, Dict[int, str]] = {}
    for line in text.split("\n"):
        fields = line.split("\t")
        if len(fields) == 4 and fields[0] == "value" and fields[2].isdigit():
            meanings.setdefault(fields[1], {})[int(fields[2])] = fields[3]
    return meanings


_lock = threading.Lock()
_loaded: Dict[Tuple[str, bool], Library] = {}
_sim_handle: Optional[Tuple[Any, str]] = None  # once loaded, every library in the process binds to it
_real_bound = False  # a library was loaded against whatever device library the system has


def _cut_short(file: Union[str, os.PathLike]) -> Optional[str]:
    """Why the ELF file `file` cannot be loaded whole: it is shorter than its headers say (a copy that did not
    finish), which the loader would map and the process die of SIGBUS; None when it is whole, not ELF, or
    cannot be read (the loader then gives its own reason). The tool checks the same (library_files.cpp)."""
    try:
        with builtins_open(file, "rb") as stream:
            head = stream.read(1 << 16)
            size = os.fstat(stream.fileno()).st_size
    except OSError:
        return None
    if len(head) < 16 or head[:4] != b"\x7fELF" or head[5] != 1:
        return None
    wide = head[4] == 2

    def field(at: int, width: int) -> int:
        if at + width > len(head):
            return 0
        return int.from_bytes(head[at : at + width], "little")

    word = 8 if wide else 4
    phoff, shoff = field(32 if wide else 28, word), field(40 if wide else 32, word)
    phentsize, phnum = field(54 if wide else 42, 2), field(56 if wide else 44, 2)
    shentsize, shnum = field(58 if wide else 46, 2), field(60 if wide else 48, 2)
    needed = max(64 if wide else 52, phoff + phentsize * phnum, shoff + shentsize * shnum)
    for i in range(phnum):
        entry = phoff + i * phentsize
        needed = max(needed, field(entry + (8 if wide else 4), word) + field(entry + (32 if wide else 16), word))
    if size >= needed:
        return None
    return f"the file is cut short: {size} bytes, where its headers say {needed} (a copy that did not finish?)"


def _open(file: str, global_: bool) -> Any:
    """The library itself: WinDLL (stdcall) on Windows. The virtual instrument (global_): its own functions
    are cdecl everywhere, and on Linux it is loaded globally so that the library binds to it. A file cut
    short is refused first (OSError)."""
    cut = _cut_short(file) if os.path.basename(file) != file else None
    if cut is not None:
        raise OSError(cut)
    if global_:
        return ctypes.CDLL(file, mode=ctypes.RTLD_GLOBAL)
    if WINDOWS:
        return ctypes.WinDLL(file)  # type: ignore[attr-defined]
    return ctypes.CDLL(file, mode=ctypes.RTLD_LOCAL)


def _load_sim(library_files: List[str]) -> Tuple[Any, str]:
    tried: List[str] = []
    for library_file in library_files:
        for file in _find_sim(library_file):
            if file in tried:
                continue
            tried.append(file)
            if not os.path.isfile(file):
                continue
            try:
                handle = _open(file, True)
            except OSError as error:
                raise QuorvinError(f"cannot load the virtual instrument {file}: {error}") from error
            for name, (restype, argtypes) in _SIM_FUNCTIONS.items():
                try:
                    function = getattr(handle, name)
                except AttributeError:
                    raise QuorvinError(
                        f"{file} is not the virtual instrument: it has no function {name} (is it a real device "
                        "library? QUORVIN_SIM_LIBRARY names the virtual instrument's file)"
                    ) from None
                function.restype = restype
                function.argtypes = argtypes
            _check_hooks(handle)
            handle.VirtualReset(1)  # a fresh instrument, as `quorvin --sim` starts with
            return handle, file
    where = ", ".join(tried) if tried else (
        "nothing: the library was found by its soname, so its folder is unknown (set QUORVIN_LIBRARY to the "
        "library's file or its folder, beside which the virtual instrument stands, or QUORVIN_SIM_LIBRARY to "
        "the virtual instrument's file)")
    raise QuorvinError(f"the virtual instrument was not found; tried {where}")


def _check_hooks(handle: Any) -> None:
    """The hooks whose arguments the input rules hold take them through the rules (rules.hook_arguments), so
    that a seed of -1 or 2**64 is refused instead of being cut to 64 bits by ctypes."""
    from . import rules  # below the generated table, as this module is

    for name in ("VirtualReset", "VirtualAdvanceClock"):
        function = getattr(handle, name)

        def checked(*args: Any, _function: Any = function, _name: str = name) -> Any:
            return _function(*rules.hook_arguments(_name, args))

        setattr(handle, name, checked)


def load(path: Optional[PathLike] = None, *, sim: bool = False) -> Library:
    """Loads the library (once per process and file) and returns it; see the module's text for the search.

    Raises QuorvinError naming every file tried when none loads.
    """
    global _sim_handle, _real_bound
    with _lock:
        if sim and _real_bound:
            raise QuorvinError(
                "the library is already bound to the system's device library in this process; "
                "sim=True must be used from the start (a fresh process)"
            )
        if not sim and _sim_handle is not None:
            raise QuorvinError(
                "the virtual instrument is loaded in this process, so the library is bound to it; "
                "use sim=True, or a fresh process for the real device library"
            )
        files, source = _find_library(path)
        for file in files:
            cached = _loaded.get((file, sim))
            if cached is not None:
                return cached
        if sim and _sim_handle is None:
            _sim_handle = _load_sim(files)
        errors: List[str] = []
        for file in files:
            if os.path.basename(file) != file and not os.path.isfile(file):
                errors.append(f"{file}: no such file")
                continue
            try:
                handle = _open(file, False)
            except OSError as error:
                if WINDOWS and ctypes.sizeof(ctypes.c_void_p) == 8:
                    error = OSError(f"{error}; the library is 32-bit, so it needs a 32-bit Python, or run "
                                    "quorvin.exe serve and use quorvin.connect() from this one")
                errors.append(f"{file}: {error}")
                continue
            library = Library(
                handle,
                _loaded_path(handle, file),
                _sim_handle[0] if sim and _sim_handle else None,
                _sim_handle[1] if sim and _sim_handle else None,
            )
            _loaded[(file, sim)] = library
            if not sim:
                _real_bound = True
            return library
        hint = ""
        if path is None and not os.environ.get("QUORVIN_LIBRARY"):
            hint = (f" (set QUORVIN_LIBRARY to the file {LIBRARY_FILE} or the folder that holds it"
                    + ("" if sim else "; sim=True uses the virtual instrument") + ")")
        raise QuorvinError(f"cannot load the library {LIBRARY_FILE} from {source}; tried: " + "; ".join(errors)
                           + hint)


def __getattr__(name: str) -> Callable[..., int]:
    """quorvin.lib.<Export>: the export from the default library (load() with no arguments)."""
    if name in EXPORTS:
        return getattr(load(), name)
    raise AttributeError(f"module 'quorvin.lib' has no attribute {name!r}")
