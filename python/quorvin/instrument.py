"""The pythonic layer: an instrument with its meter, oscilloscope and generator, and readings as dataclasses.

Every method is one or two calls of the library, each a short transaction with the instrument; a failure
raises a QuorvinError subclass that names the library function, the slot and its raw result. Arguments go
through the input rules first (quorvin.rules, the tool's own, with its words): a refusal is an InputRefused
and sends nothing. A control that cannot be undone is sent only with confirm=True, as the tool's --yes.

Threads: the library keeps no state, so different instruments may be used from different threads at once.
The transactions on one instrument must not overlap, so this package holds a lock per slot around each call:
one Instrument (or several for the same slot) may be shared between threads of one process. Other processes,
and raw calls through quorvin.lib, are safe only where the device library serialises the transactions on
one device index, as the USB device library does.
"""

from __future__ import annotations

import array
import builtins  # this module defines its own open()
import ctypes
import os
import sys
import time
import warnings
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple, Type

from . import _exports, lib, rules
from .rules import InputRefused
from ._exports import GeneratorControls, InstrumentControls, MeterControls, ScopeControls
from .ansi import ansi_folder_name, library_file_name
from .errors import NotAcknowledged, NotConnected, PlanWarning, QuorvinError, TransferFailed
from .files import PathLike, capture_file, examine, put, temporary_folder
from .results import UNTOUCHED, DeviceInformation, GeneratorPlan, InstrumentEntry, MeterReading
from .results import build_date_of, plan_warnings, reading_from_record, text_of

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
    """Sends the generated control methods (quorvin._exports) through the input rules: every argument must fit
    its field, and a control that cannot be undone needs confirm=True (as the tool needs --yes)."""

    _instrument: "Instrument"

    def _send_control(self, export: str, *values: int, confirm: bool = False) -> None:
        checked = [rules.control_argument(export, index, value) for index, value in enumerate(values)]
        rules.confirmation(export, checked, confirm)
        self._instrument._control(export, checked, confirm)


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
        """Yields `count` readings (without end when None), `interval` seconds apart (0 to 86400, the limits
        table's most_interval), as the tool's dmm --count --interval reads them: reading i at start + i x
        interval, so that the log does not drift with the time each reading takes (a reading that comes late
        is followed at once by the next one due). On the virtual instrument the time passes on its own clock
        instead. Both arguments are checked here, before the first reading."""
        if count is not None:
            count = rules.reading_count(count)
        return self._readings(count, rules.interval(interval))

    def _readings(self, count: Optional[int], interval: float) -> Iterator[MeterReading]:
        instrument = self._instrument
        start = _clock()
        taken = 0
        while count is None or taken < count:
            if taken and not instrument.backend.advance(instrument.slot, interval):
                late = start + taken * interval - _clock()
                if late > 0:
                    _sleep(late)
            yield self.read()
            taken += 1


# The clock and the sleep of readings(), for the tests to stand in for.
_clock = time.monotonic
_sleep = time.sleep


class Scope(_Part, ScopeControls):
    """The oscilloscope's controls (the DSO... exports). `sel` is the channel in the channel group."""



class Generator(_Part, GeneratorControls):
    """The signal generator: frequency plan, waveform download, output and sync."""


    def set_frequency(self, hz: float) -> GeneratorPlan:
        """Plans the generator for `hz` hertz and sends the clock divider; returns the plan.

        `hz` is any real number (an int, a float, a Decimal, a Fraction, a numpy scalar) above 0 and at most
        200000000. Below 1 Hz the library plans 1 Hz; ``frequency`` of the plan is what the divider, points and
        cycles actually produce, and ``warnings`` says, in the tool's words, where it is not what was asked
        (each is also issued with warnings.warn, category quorvin.PlanWarning). Raises InputRefused for a
        frequency the rules refuse, ValueError for one the library cannot plan, NotAcknowledged when the
        instrument refuses the divider.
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
        produced = rate * cycles / points if points > 0 else 0.0
        said = plan_warnings(requested, produced, points, cycles)
        for text in said:
            warnings.warn(text, PlanWarning, stacklevel=2)
        return GeneratorPlan(divider, points, cycles, produced, requested, said)

    def load(self, samples: Sequence[int]) -> None:
        """Downloads a waveform table of 16-bit samples (0 to 65535, 1 to MAX_SAMPLES of them): any sequence of whole
        numbers, or a numpy array. Raises InputRefused naming the first sample the rules refuse (with its
        index), TransferFailed when the download fails."""
        values = rules.samples(samples)
        rules.sample_count(len(values))
        table = (ctypes.c_uint16 * len(values)).from_buffer_copy(array.array("H", values).tobytes())
        result = self._instrument._through("DDSDownload", "download", table)
        self._instrument._check("DDSDownload", result, TransferFailed)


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
        if name == "DMMGetInfo":  # the tool's words
            text = (f"DMMGetInfo got no reading from the instrument at slot {self.slot} (no frame, or the meter "
                    f"flags no function: is it on?) (result {result})")
        else:
            what = "was not acknowledged by" if failure is NotAcknowledged else "did not complete with"
            text = f"{name} {what} the instrument at slot {self.slot} (result {result})"
        raise failure(text, export=name, slot=self.slot, result=result)

    def _check(self, name: str, result: int, failure: Type[QuorvinError] = NotAcknowledged) -> int:
        if not lib.EXPORTS[name].succeeded(result):
            self._raise(name, result, failure)
        return result

    def _control(self, name: str, values: Sequence[int], confirm: bool = False) -> None:
        """Sends the control `name` with `values`, each already through the rules (and its confirmation)."""
        self._check(name, self._through(name, "control", list(values), confirm))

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
    def write_wave_cal_data(self, elements: Sequence[int], *,  # type: ignore[override]
                            confirm: bool = False) -> None:
        """Sends the wave calibration word: element k stands for its byte k (four elements). It overwrites the
        instrument's calibration for good, so it needs confirm=True (InputRefused without, nothing sent)."""
        if len(elements) != 4:
            raise InputRefused("the wave calibration word has four elements, not " + str(len(elements)))
        self._send_control("ZRWriteWaveCalData", *elements, confirm=confirm)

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

    def control(self, slot: int, name: str, values: List[int], confirm: bool) -> int:
        """The control `name` with `values` (each 0 to its field's largest), confirmed by the caller when
        `confirm` (the Instrument refused it already when it needed that and was not): its result."""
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

    def advance(self, slot: int, seconds: float) -> bool:
        """Lets `seconds` pass on the instrument's own clock where it has one (the virtual instrument's) and
        says so (True); False where time passes in the world, and the caller waits itself."""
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

    def control(self, slot: int, name: str, values: List[int], confirm: bool) -> int:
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
        # The library writes the screen to a private temporary file in TMPDIR (quorvin.files.capture_file: on
        # Linux one without a name, so that nothing is left behind whatever ends the process), reached by a name
        # it can open (on Windows an ANSI one: ansi.py). Its result 1 stands for a screen it could not read and
        # a file it could not write alike: the file holds one marker byte before the call, and a file the
        # library never opened still holds it.
        ansi_folder_name(temporary_folder())  # a folder the library can reach, or the reason why not
        with capture_file(path) as capture:
            result = self._export(name, slot, library_file_name(capture.name))
            data = capture.read(SCREENSHOT_BYTES + 1)
            failed = not lib.EXPORTS[name].succeeded(result)
            if failed and capture.untouched(data):
                return result, None
            if len(data) != SCREENSHOT_BYTES or not data.startswith(b"BM"):
                capture.refuse_short(failed)
        return result, data

    def advance(self, slot: int, seconds: float) -> bool:
        if self.library.sim is None:
            return False
        self.library.sim.VirtualAdvanceClock(slot, round(seconds * 1e6))
        return True

    def meanings(self) -> Dict[str, Dict[int, str]]:
        return self.library.meanings()

    def describe(self) -> str:
        return " (virtual)" if self.library.virtual else ""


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
