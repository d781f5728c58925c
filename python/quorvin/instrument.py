"""The pythonic layer: an instrument with its meter, oscilloscope and generator, and readings as dataclasses.

Every method is one or two calls of the library, each a short transaction with the instrument; a failure
raises a QuorvinError subclass that names the library function, the slot and its raw result.

Threads: the library keeps no state, so different instruments may be used from different threads at once.
The transactions on one instrument must not overlap, so this package holds a lock per slot around each call:
one Instrument (or several for the same slot) may be shared between threads of one process. Other processes,
and raw calls through quorvin.lib, are safe only where the device library serialises the transactions on
one device index, as the USB device library does.
"""

from __future__ import annotations

import builtins  # this module defines its own open()
import ctypes
import errno
import math
import operator
import os
import sys
import tempfile
import time
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple, Type

from . import _exports, lib, rules
from ._exports import GeneratorControls, InstrumentControls, MeterControls, ScopeControls
from .errors import NotAcknowledged, NotConnected, QuorvinError, TransferFailed
from .ansi import ansi_folder_name, library_file_name
from .files import PathLike, examine, put
from .results import UNTOUCHED, DeviceInformation, GeneratorPlan, InstrumentEntry, MeterReading
from .results import build_date_of, reading_from_record, text_of

__all__ = ["open", "list_instruments", "Instrument", "Backend", "Meter", "Scope", "Generator", "snake_case",
           "control_method"]

SCREENSHOT_BYTES = rules.LIMITS["QUORVIN_SCREENSHOT_FILE_SIZE"]
STATUS_BYTES = rules.LIMITS["QUORVIN_STATUS_SIZE"]
SETTINGS_BYTES = rules.LIMITS["QUORVIN_SETTINGS_SIZE"]
SLOTS = rules.LIMITS["QUORVIN_DEVICE_LIST_SIZE"]
MAX_SAMPLES = rules.LIMITS["QUORVIN_DOWNLOAD_MAX_SAMPLES"]


def snake_case(export: str) -> str:
    """The Python name of an export: the family prefix dropped, the rest in snake case (generated beside the
    export table, where the control methods get their names).

    >>> snake_case("DSOSetVOLTDIV"), snake_case("DSOSetCHEnable"), snake_case("DMMOpenDMM")
    ('set_voltdiv', 'set_ch_enable', 'open_dmm')
    """
    try:
        return _exports.NAMES[export]
    except KeyError:
        raise ValueError(f"{export!r} is not an export of the library") from None


def _signed(number: int) -> int:
    """A value of the rules (0 to 2^32 - 1) as the library's int32_t argument."""
    return number - 2**32 if number >= 2**31 else number


# ---- The instrument's parts --------------------------------------------------------------------------------


class _ControlSender:
    """Sends the generated control methods (quorvin._exports) through the input rules."""

    _instrument: "Instrument"

    def _send_control(self, export: str, *values: int) -> None:
        checked = [rules.control_argument(export, index, value) for index, value in enumerate(values)]
        self._instrument._control(export, checked)


class _Part(_ControlSender):
    def __init__(self, instrument: "Instrument") -> None:
        self._instrument = instrument


class Meter(_Part, MeterControls):
    """The multimeter: readings and its settings (the DMM... exports)."""

    def read(self) -> MeterReading:
        """The present reading. Raises TransferFailed when no reading comes (the meter off, no function)."""
        (record,) = self._instrument._read("DMMGetInfo", fill=UNTOUCHED)
        return reading_from_record(record)

    def readings(self, count: Optional[int] = None, interval: float = 1.0) -> Iterator[MeterReading]:
        """Yields `count` readings (without end when None), `interval` seconds apart; on the virtual
        instrument the time passes on its own clock instead of by sleeping."""
        if count is not None:
            count = rules.reading_count(count)
        if interval < 0 or not math.isfinite(interval):
            raise ValueError(f"interval must be a finite number of seconds, not {interval}")
        taken = 0
        while count is None or taken < count:
            if taken:
                self._instrument._wait(interval)
            yield self.read()
            taken += 1



class Scope(_Part, ScopeControls):
    """The oscilloscope's controls (the DSO... exports). `sel` is the channel in the channel group."""



class Generator(_Part, GeneratorControls):
    """The signal generator: frequency plan, waveform download, output and sync."""


    def set_frequency(self, hz: float) -> GeneratorPlan:
        """Plans the generator for `hz` hertz and sends the clock divider; returns the plan.

        Below 1 Hz the library plans 1 Hz; ``frequency`` of the plan is what the divider, points and cycles
        actually produce. Raises ValueError for a frequency that is not a positive number or that the library
        cannot plan, NotAcknowledged when the instrument refuses the divider.
        """
        requested = rules.frequency(hz)
        instrument = self._instrument
        result, points, cycles = instrument._through("DDSSetFrequency", "plan", requested)
        if points == UNPLANNED and cycles == UNPLANNED:
            raise ValueError(f"the library plans no output for {requested} Hz")
        if result != 0:
            instrument._raise("DDSSetFrequency", result, NotAcknowledged)
        # The divider the library sent: the high band plays at the full rate, the low band divides it.
        planned = max(requested, 1.0)
        divider = 0 if planned > 100000.0 else int((1.0 / planned) * 48828.125)
        rate = 2e8 if divider == 0 else 1e8 / divider
        produced = rate * cycles / points
        return GeneratorPlan(divider, points, cycles, produced, requested)

    def load(self, samples: Sequence[int]) -> None:
        """Downloads a waveform table of 16-bit samples (0 to 65535, at most 65535 of them): any sequence of
        integers, or a numpy array of an integer type. Raises TransferFailed when the download fails."""
        table = _sample_table(samples)
        result = self._instrument._through("DDSDownload", "download", table)
        self._instrument._check("DDSDownload", result, TransferFailed)


def _sample_table(samples: Any) -> Any:
    if isinstance(samples, (bytes, bytearray, memoryview, str)):
        # Raw bytes could be samples of one byte or 16-bit words; which, the caller says with array("H", ...).
        raise TypeError("samples are 16-bit integers; for raw bytes pass array.array('H', data)")
    numpy = sys.modules.get("numpy")  # only a caller that has numpy can hand over an array
    if numpy is not None and isinstance(samples, numpy.ndarray):
        if samples.ndim != 1 or samples.dtype.kind not in "ui":
            raise TypeError(f"samples must be a 1-D integer array, not {samples.dtype} x {samples.shape}")
        if samples.size and (int(samples.min()) < 0 or int(samples.max()) > 0xFFFF):
            raise ValueError("samples must lie between 0 and 65535")
        values: Sequence[int] = []
        data = numpy.ascontiguousarray(samples, dtype=numpy.uint16).tobytes()
        count = samples.size
    else:
        values = [operator.index(sample) for sample in samples]
        if any(not 0 <= sample <= 0xFFFF for sample in values):
            raise ValueError("samples must lie between 0 and 65535")
        count = len(values)
        data = b""
    rules.sample_count(count)
    table_type = ctypes.c_uint16 * count
    return table_type.from_buffer_copy(data) if data else table_type(*values)


# ---- The instrument ----------------------------------------------------------------------------------------

# The reads that fill caller memory: the types of their outputs, in the order of the export's arguments.
READS: Dict[str, Tuple[Any, ...]] = {
    "DMMGetInfo": (lib.DmmInfo,),
    "ZRGetDeviceInfo": (lib.DeviceInfo,),
    "DSOGetStatus": (ctypes.c_uint8 * STATUS_BYTES,),
    "DSOUploadSetting": (ctypes.c_uint8 * SETTINGS_BYTES,),
    "ZRReadWaveCalData": (lib.WaveCalData,),
    "ZRReadTDC": (ctypes.c_uint32, ctypes.c_uint32),
    "ZRGetETSUpdate": (ctypes.c_uint8,),
}
UNPLANNED = -(2**15)  # the points and cycles before DDSSetFrequency: left so, it planned nothing


class Instrument(_ControlSender, InstrumentControls):
    """One instrument at a slot; a context manager. Made by quorvin.open() (the library in this process) and
    quorvin.connect() (a `quorvin serve` over the network), which differ only in how a call reaches the
    instrument: every method here is the same for both."""

    meter: Meter
    scope: Scope
    generator: Generator

    def __init__(self, library: Any, slot: int) -> None:
        self.backend = library if isinstance(library, Backend) else _Local(library)
        self.library = getattr(self.backend, "library", None)  # the loaded library (None over the network)
        self.slot = _check_slot(slot)
        self.meter = Meter(self)
        self.scope = Scope(self)
        self.generator = Generator(self)
        self._instrument = self
        self._closed = False

    def __enter__(self) -> "Instrument":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<quorvin.Instrument slot {self.slot}{self.backend.describe()}>"

    def close(self) -> None:
        """Ends the use of the instrument here (the library holds nothing open between calls; over the
        network, the connections to the server are closed)."""
        self._closed = True
        self.backend.close()

    # -- calls --

    def _through(self, name: str, operation: str, *args: Any) -> Any:
        """The backend's `operation` for the export `name`, under the slot's lock."""
        if self._closed:
            raise QuorvinError(f"the instrument at slot {self.slot} is closed", export=name, slot=self.slot)
        with self.backend.lock(self.slot):
            return getattr(self.backend, operation)(self.slot, name, *args)

    def _raise(self, name: str, result: int, failure: Type[QuorvinError]) -> None:
        connected = self._through("ZRUSBCheckConnect", "call") == 0
        if not connected:
            raise NotConnected(
                f"{name} failed (result {result}): no instrument answers at slot {self.slot}",
                export=name, slot=self.slot, result=result,
            )
        what = "was not acknowledged by" if failure is NotAcknowledged else "did not complete with"
        raise failure(f"{name} {what} the instrument at slot {self.slot} (result {result})",
                      export=name, slot=self.slot, result=result)

    def _check(self, name: str, result: int, failure: Type[QuorvinError] = NotAcknowledged) -> int:
        if not lib.EXPORTS[name].succeeded(result):
            self._raise(name, result, failure)
        return result

    def _control(self, name: str, values: Sequence[int]) -> None:
        """Sends the control `name` with `values`, each already through the rules."""
        self._check(name, self._through(name, "control", list(values)))

    def _read(self, name: str, fill: int = 0) -> List[Any]:
        """The outputs of the read `name` as its records, each first filled with the byte `fill`; raises
        TransferFailed (or NotConnected) when the read fails."""
        types = READS[name]
        result, outputs = self._through(name, "read", types, fill)
        self._check(name, result, TransferFailed)
        records = []
        for kind, data in zip(types, outputs):
            if len(data) != ctypes.sizeof(kind):
                raise QuorvinError(f"{name} gave {len(data)} bytes where its record has {ctypes.sizeof(kind)}",
                                   export=name, slot=self.slot, result=result)
            records.append(kind.from_buffer_copy(data))
        return records

    def _wait(self, seconds: float) -> None:
        self.backend.wait(self.slot, seconds)

    # -- reads --

    def info(self) -> DeviceInformation:
        """The device information (model, serial, build date)."""
        (record,) = self._read("ZRGetDeviceInfo")
        words = (("W0", record.wordW0), ("W1", record.wordW1), ("W2", record.wordW2), ("W43", record.wordW43),
                 ("W45", record.wordW45))
        built = build_date_of(record.dateCode)
        return DeviceInformation(text_of(record.textW3), text_of(record.textW23), built, record.dateCode, words)

    def status(self) -> bytes:
        """The 64-byte status reply (DSOGetStatus); the library gives its bytes no meaning."""
        return bytes(self._read("DSOGetStatus")[0])

    def settings(self) -> bytes:
        """The 10116-byte oscilloscope settings block (DSOUploadSetting). The library puts back the 39 words
        whose 16-bit halves the instrument keeps exchanged, so each reads as a plain little-endian word."""
        return bytes(self._read("DSOUploadSetting")[0])

    def screenshot(self, path: Optional[PathLike] = None) -> bytes:
        """The screen as a 24-bit BMP of 320 x 240 (230454 bytes); also written to `path` when given (a str,
        bytes or path-like name) the way the tool writes a user's file (see quorvin.files): a regular file is
        replaced whole, keeping its mode and owner; a symbolic link is followed; a file with several names is
        rewritten in place; a device is written through; a FIFO, a socket or a folder is refused. The path is
        examined before the capture, so that a refusal comes first; failures of the file system raise OSError
        naming `path`, never the instrument. Over the network the file is written here, on this host."""
        destination = None
        if path is not None:
            if isinstance(path, (str, bytes)) and not path:
                raise ValueError("screenshot() needs a file name, not an empty one")
            destination = examine(path)
        result, data = self._through("ZRScreenShoot", "screen", path)
        failed = not lib.EXPORTS["ZRScreenShoot"].succeeded(result)
        if failed and data is None:  # the library wrote no file at all
            self._raise("ZRScreenShoot", result, TransferFailed)
        if data is None or len(data) != SCREENSHOT_BYTES or not data.startswith(b"BM"):
            raise TransferFailed(f"ZRScreenShoot wrote no whole image of the screen at slot {self.slot}",
                                 export="ZRScreenShoot", slot=self.slot, result=result)
        if destination is not None:
            put(destination, data)
        return data

    def meanings(self) -> Dict[str, Dict[int, str]]:
        """What the instrument makes of the values of its controls, {export: {value: label}}, as its device
        library publishes them: the virtual instrument's own meanings, nothing for a real instrument."""
        return self.backend.meanings()

    # -- instrument-level commands --


    def read_tdc(self) -> Tuple[int, int]:
        """The TDC word's (low, high) halves."""
        low, high = self._read("ZRReadTDC")
        return low.value, high.value

    def get_function(self) -> int:
        """The instrument's function byte (0 to 255)."""
        return self._check("ZRGetFunction", self._through("ZRGetFunction", "call"), TransferFailed)

    # The four elements as one sequence, as read_wave_cal_data gives them, in place of four parameters.
    def write_wave_cal_data(self, elements: Sequence[int]) -> None:  # type: ignore[override]
        """Sends the wave calibration word: element k stands for its byte k (four elements)."""
        if len(elements) != 4:
            raise ValueError("the wave calibration word has four elements")
        values = [rules.control_argument("ZRWriteWaveCalData", i, e) for i, e in enumerate(elements)]
        self._control("ZRWriteWaveCalData", values)

    def read_wave_cal_data(self) -> Tuple[int, int, int, int]:
        """The wave calibration word's four bytes."""
        (record,) = self._read("ZRReadWaveCalData")
        element = record.element
        return element[0], element[1], element[2], element[3]

    def get_ets_update(self) -> int:
        """The ETS update byte."""
        (out,) = self._read("ZRGetETSUpdate")
        return out.value


# ---- How a call reaches the instrument ---------------------------------------------------------------------


class Backend:
    """How the calls of an Instrument reach the instrument: the library in this process (_Local) or a
    `quorvin serve` over the network (quorvin.remote). Each operation takes the slot and the export's name
    and gives back the library's own result, so that the Instrument decides about failures the same way
    for both; the input rules are applied by the Instrument before any operation."""

    def lock(self, slot: int) -> Any:
        """A context manager held around each operation on `slot`."""
        raise NotImplementedError

    def call(self, slot: int, name: str) -> int:
        """An export that takes the slot alone (ZRUSBCheckConnect, ZRGetFunction): its result."""
        raise NotImplementedError

    def control(self, slot: int, name: str, values: List[int]) -> int:
        """The control `name` with `values` (each 0 to its field's largest): its result."""
        raise NotImplementedError

    def read(self, slot: int, name: str, types: Tuple[Any, ...], fill: int) -> Tuple[int, List[bytes]]:
        """A read into caller memory: its result and the bytes of each output (of `types`), every byte of
        which started as `fill`."""
        raise NotImplementedError

    def plan(self, slot: int, name: str, hz: float) -> Tuple[int, int, int]:
        """DDSSetFrequency: its result and the points and cycles (UNPLANNED where it left them)."""
        raise NotImplementedError

    def download(self, slot: int, name: str, table: Any) -> int:
        """DDSDownload of a ctypes array of 16-bit samples: its result."""
        raise NotImplementedError

    def screen(self, slot: int, name: str, path: Optional[PathLike]) -> Tuple[int, Optional[bytes]]:
        """ZRScreenShoot: its result and the bytes of the file it wrote (None when it wrote none). `path`
        is the user's target, for the words of a failure of the file system."""
        raise NotImplementedError

    def wait(self, slot: int, seconds: float) -> None:
        """Lets `seconds` pass for the instrument (on the virtual instrument's clock where it has one)."""
        raise NotImplementedError

    def meanings(self) -> Dict[str, Dict[int, str]]:
        """{export: {value: label}} as the device library publishes them."""
        raise NotImplementedError

    def describe(self) -> str:
        """What the Instrument's repr adds."""
        return ""

    def close(self) -> None:
        """Lets go of what the backend holds."""


class _Local(Backend):
    """The library loaded in this process (ctypes)."""

    def __init__(self, library: lib.Library) -> None:
        self.library = library

    def lock(self, slot: int) -> Any:
        return self.library.slot_lock(slot)

    def _export(self, name: str, slot: int, *args: Any) -> int:
        return int(getattr(self.library, name)(slot, *args))

    def call(self, slot: int, name: str) -> int:
        return self._export(name, slot)

    def control(self, slot: int, name: str, values: List[int]) -> int:
        if name == "ZRWriteWaveCalData":  # the word as a record of its four elements
            return self._export(name, slot, ctypes.byref(lib.WaveCalData((ctypes.c_uint32 * 4)(*values))))
        return self._export(name, slot, *(_signed(v) for v in values))

    def read(self, slot: int, name: str, types: Tuple[Any, ...], fill: int) -> Tuple[int, List[bytes]]:
        outputs = []
        for kind in types:
            output = kind()
            ctypes.memset(ctypes.byref(output), fill, ctypes.sizeof(output))
            outputs.append(output)
        arguments = [output if isinstance(output, ctypes.Array) else ctypes.byref(output) for output in outputs]
        result = self._export(name, slot, *arguments)
        return result, [bytes(output) for output in outputs]

    def plan(self, slot: int, name: str, hz: float) -> Tuple[int, int, int]:
        points, cycles = ctypes.c_int16(UNPLANNED), ctypes.c_int16(UNPLANNED)
        result = self._export(name, slot, hz, ctypes.byref(points), ctypes.byref(cycles))
        return result, points.value, cycles.value

    def download(self, slot: int, name: str, table: Any) -> int:
        return self._export(name, slot, len(table), table)

    def screen(self, slot: int, name: str, path: Optional[PathLike]) -> Tuple[int, Optional[bytes]]:
        # The library writes the screen to a private temporary file (in TMPDIR). Its result 1 stands for a
        # screen it could not read and a file it could not write alike: the file holds one marker byte before
        # the call, and a file the library never opened still holds it.
        marker = b"Q"
        where = os.fsdecode(os.fspath(path)) if path is not None else tempfile.gettempdir()
        in_folder = f"the screen's temporary file in {tempfile.gettempdir()}"
        ansi_folder_name(tempfile.gettempdir())  # a folder the library can reach, or the reason why not (ansi.py)
        try:
            with tempfile.TemporaryDirectory(prefix="quorvin-screen-") as folder:
                file = os.path.join(folder, "screen.bmp")
                with builtins.open(file, "wb") as stream:
                    stream.write(marker)
                result = self._export(name, slot, library_file_name(file))
                try:
                    with builtins.open(file, "rb") as stream:
                        data = stream.read(SCREENSHOT_BYTES + 1)
                except OSError:
                    data = b""
                full = _full(folder)
        except OSError as error:
            number = error.errno or errno.EIO
            raise OSError(number, f"{os.strerror(number)} ({in_folder})", where) from None
        failed = not lib.EXPORTS[name].succeeded(result)
        if failed and data == marker:
            return result, None
        if len(data) != SCREENSHOT_BYTES or not data.startswith(b"BM"):
            if full:
                raise OSError(errno.ENOSPC, f"{os.strerror(errno.ENOSPC)} ({in_folder})", where)
            if failed:
                raise OSError(errno.EIO, "the library could not write the screen to its temporary file in "
                                         f"{tempfile.gettempdir()}", where)
        return result, data

    def wait(self, slot: int, seconds: float) -> None:
        if self.library.sim is not None:
            self.library.sim.VirtualAdvanceClock(slot, round(seconds * 1e6))
        else:
            time.sleep(seconds)

    def meanings(self) -> Dict[str, Dict[int, str]]:
        return self.library.meanings()

    def describe(self) -> str:
        return " (virtual)" if self.library.virtual else ""


def _full(folder: str) -> bool:
    """Whether `folder` has no room for a screen image."""
    if sys.platform == "win32":
        return False  # no statvfs
    try:
        space = os.statvfs(folder)
    except (OSError, AttributeError):
        return False
    free = (space.f_bfree if os.geteuid() == 0 else space.f_bavail) * space.f_frsize
    return free < SCREENSHOT_BYTES


_PARTS = {"scope": Scope, "meter": Meter, "gen": Generator, "instrument": Instrument}


def control_method(export: str) -> Callable[..., Any]:
    """The method that sends the control `export` (as a part's attribute: Scope.set_voltdiv)."""
    return getattr(_PARTS[rules.CONTROLS[export].family], snake_case(export))


def _check_slot(slot: Any) -> int:
    return rules.slot(slot)


# ---- Entry points ------------------------------------------------------------------------------------------


def list_instruments(*, sim: bool = False, library: Optional[PathLike] = None) -> List[InstrumentEntry]:
    """The instruments present, with model and serial where their device information reads."""
    loaded = lib.load(library, sim=sim)
    present = (ctypes.c_uint8 * SLOTS)()
    loaded.ZRGetUSBDeviceList(present)
    entries = []
    for slot in range(SLOTS):
        if not present[slot]:
            continue
        record = lib.DeviceInfo()
        with loaded.slot_lock(slot):
            result = loaded.ZRGetDeviceInfo(slot, ctypes.byref(record))
        if result == 0:
            entries.append(InstrumentEntry(slot, text_of(record.textW3), text_of(record.textW23)))
        else:
            entries.append(InstrumentEntry(slot))
    return entries


def open(  # noqa: A001 - the name scripts use: quorvin.open()
    slot: int = 0, *, sim: bool = False, library: Optional[PathLike] = None, serial: Optional[str] = None
) -> Instrument:
    """The instrument at `slot`, or the one whose serial is `serial`. Raises NotConnected when none answers.

    `sim` uses the virtual instrument; `library` names the library file (see quorvin.lib for the search).
    """
    loaded = lib.load(library, sim=sim)
    if serial is not None:
        matches = [entry for entry in list_instruments(sim=sim, library=library) if entry.serial == serial]
        if not matches:
            raise NotConnected(f"no instrument with the serial {serial!r} answers", export="ZRGetDeviceInfo")
        slot = matches[0].slot
    number = _check_slot(slot)
    with loaded.slot_lock(number):
        result = loaded.ZRUSBCheckConnect(number)
    if result != 0:
        raise NotConnected(f"no instrument answers at slot {number}", export="ZRUSBCheckConnect", slot=number,
                           result=result)
    return Instrument(loaded, number)
