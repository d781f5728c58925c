"""Meter readings: the displayed number and the SI value from the decoded digits, against the library's own
single-precision reading and the ranges set on the virtual instrument."""

import ctypes
import math
import struct
import subprocess

import pytest

import quorvin
from conftest import TOOL_COMMAND, setting
from quorvin import lib
from quorvin.results import reading_from_record


def single(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


FACTORS = {1: single(0.001), 2: single(0.01), 3: single(0.1)}
DECIMALS = {1: 3, 2: 2, 3: 1}


def test_the_digits_come_back_exactly_from_every_single_precision_reading():
    # Every number the frame can carry (-53328 to 9999) under every decimal point, scaled as the library does.
    for point, factor in FACTORS.items():
        for n in range(-53328, 10000):
            reading = single(n * factor)
            assert round(abs(reading) * 10 ** DECIMALS[point]) == abs(n)


def record(**fields):
    filled = lib.DmmInfo()
    ctypes.memset(ctypes.byref(filled), 0xFF, ctypes.sizeof(filled))
    defaults = dict(mode=0, overload=0, prefixCode=7, unitCode=0, acDc=0, manualRange=0, relative=0,
                    barValue=0, barSign=0, auxValue=0.0)
    for name, value in {**defaults, **fields}.items():
        setattr(filled, name, value)
    return filled


@pytest.mark.parametrize(
    "fields, display, value, text",
    [
        (dict(reading=single(1234 * FACTORS[1]), pointCode=1), 1.234, 1.234, "1.234 V DC"),
        (dict(reading=single(-1234 * FACTORS[2]), pointCode=2, prefixCode=3), -12.34, -0.01234,
         "-12.34 mV DC"),
        (dict(reading=single(4700 * FACTORS[1]), pointCode=1, prefixCode=4, unitCode=2, mode=2), 4.7, 4700.0,
         "4.700 kΩ"),
        (dict(reading=single(1000 * FACTORS[2]), pointCode=2, prefixCode=1, unitCode=3, mode=5), 10.0, 1e-08,
         "10.00 nF"),
        (dict(reading=single(2340 * FACTORS[3]), pointCode=3, prefixCode=2, unitCode=3, mode=5), 234.0,
         0.000234, "234.0 µF"),
        (dict(reading=single(-15877 * FACTORS[1]), pointCode=1, prefixCode=5, unitCode=2, mode=2), -15.877,
         -15877000.0, "-15.877 MΩ"),
        (dict(reading=1234.0), 1234.0, 1234.0, "1234 V DC"),  # a point character the library does not name
        (dict(reading=1000.0, pointCode=0, acDc=1), 1000.0, 1000.0, "1000 V AC"),
        (dict(reading=-0.0, pointCode=1), -0.0, -0.0, "-0.000 V DC"),
    ],
)
def test_display_value_and_text_from_a_record(fields, display, value, text):
    reading = reading_from_record(record(**fields))
    assert reading.display == display and math.copysign(1, reading.display) == math.copysign(1, display)
    assert reading.value == value and math.copysign(1, reading.value) == math.copysign(1, value)
    assert reading.text == text
    assert not reading.overload


def test_an_overloaded_reading_is_not_a_number():
    reading = reading_from_record(record(overload=1, reading=0.0, manualRange=1, rangeIndex=3))
    assert reading.overload and math.isnan(reading.display) and math.isnan(reading.value)
    assert reading.text == "OL DC" and reading.range == 3


def test_range_only_in_manual_range_and_only_where_the_library_wrote_it():
    assert reading_from_record(record(reading=1.0, manualRange=0, rangeIndex=2)).range is None
    assert reading_from_record(record(reading=1.0, manualRange=1, rangeIndex=2)).range == 2
    assert reading_from_record(record(reading=1.0, manualRange=1)).range is None  # left at 0xFF


# (function, measure mode, range command, range count, unit) as the virtual instrument's meter offers them.
FUNCTIONS = [
    ("voltage", 0, "set_volt_range", "set_volt_mode", 6, "V"),
    ("resistance", 2, "set_ohm_range", "set_ohm_mode", 6, "Ω"),
    ("capacitance", 3, None, None, 0, "F"),
    ("current", 1, "set_current_range", "set_current_mode", 2, "A"),
]
POWERS = {"n": -9, "µ": -6, "m": -3, "": 0, "k": 3, "M": 6}


def check_against_the_library(reading):
    raw = reading.raw
    assert not reading.overload
    digits = round(abs(reading.display) * 10 ** DECIMALS.get(raw.pointCode, 0))
    scaled = single(digits * FACTORS[raw.pointCode]) if raw.pointCode in FACTORS else float(digits)
    assert abs(raw.reading) == scaled, "the digits do not give the library's own reading"
    power = POWERS[reading.prefix]
    assert reading.value == pytest.approx(raw.reading * 10.0**power, rel=1e-6)
    assert reading.value == float(f"{reading.display}e{power}")  # the exact decimal, not a widened float


@pytest.mark.parametrize("function, mode, range_command, mode_command, ranges, unit", FUNCTIONS)
def test_readings_in_every_range_match_the_library(instrument, library, function, mode, range_command,
                                                  mode_command, ranges, unit):
    meter = instrument.meter
    meter.set_measure_mode(value=mode)
    assert setting(library, 44) == mode
    automatic = meter.read()
    assert (automatic.function, automatic.unit, automatic.range) == (function, unit, None)
    check_against_the_library(automatic)
    if mode_command:
        getattr(meter, mode_command)(value=1)
    for index in range(ranges):
        getattr(meter, range_command)(value=index)
        for reading in meter.readings(count=3, interval=0.5):
            if reading.overload:
                assert math.isnan(reading.value)
                continue
            assert reading.range == index and reading.unit == unit
            check_against_the_library(reading)


def test_readings_wait_on_the_virtual_instruments_clock(instrument, library):
    before = library.sim.VirtualClock(0)
    readings = list(instrument.meter.readings(count=4, interval=2.5))
    assert len(readings) == 4
    assert library.sim.VirtualClock(0) - before >= 3 * 2_500_000
    assert list(instrument.meter.readings(count=0)) == []
    with pytest.raises(ValueError):
        instrument.meter.readings(interval=-1)  # refused before any reading is asked for


class FakeClock:
    """The clock of readings() where time passes in the world: each reading takes `link` seconds (the link's
    delay), each sleep what it asks for; `starts` are the times the readings began."""

    def __init__(self, link):
        self.now, self.link, self.starts = 1000.0, link, []

    def clock(self):
        return self.now

    def sleep(self, seconds):
        assert seconds > 0
        self.now += seconds


def test_readings_keep_their_schedule_where_time_passes_in_the_world(instrument, monkeypatch):
    """Reading i at start + i x interval, as the tool's dmm: the time a reading takes does not push the next
    one later (0.25 s apart with 50 ms of link delay: reading 20 at 5 s, not 6 s), and one that came late is
    followed by the next at once."""
    from quorvin import instrument as layer

    fake = FakeClock(link=0.05)
    monkeypatch.setattr(layer, "_clock", fake.clock)
    monkeypatch.setattr(layer, "_sleep", fake.sleep)
    monkeypatch.setattr(instrument.backend, "advance", lambda slot, seconds: False)  # no virtual clock
    read = instrument.meter.read

    def timed_read():
        fake.starts.append(fake.now - 1000.0)
        fake.now += fake.link
        return read()

    monkeypatch.setattr(instrument.meter, "read", timed_read)
    assert len(list(instrument.meter.readings(count=21, interval=0.25))) == 21
    assert fake.starts == pytest.approx([0.25 * i for i in range(21)])
    fake.starts.clear()
    fake.link = 0.4  # slower than the interval: each reading follows the last at once, none is skipped
    assert len(list(instrument.meter.readings(count=4, interval=0.25))) == 4
    assert fake.starts[-1] - fake.starts[0] == pytest.approx(3 * 0.4)


def test_a_meter_that_is_off_is_said_in_the_tools_words(instrument, tmp_path):
    instrument.meter.open_dmm(0)
    with pytest.raises(quorvin.TransferFailed) as caught:
        instrument.meter.read()
    state = tmp_path / "off.state"
    for arguments in (["meter", "open-dmm", "0"], ["dmm"]):
        done = subprocess.run([*TOOL_COMMAND, "--sim-state", str(state), *arguments], capture_output=True,
                              text=True)
    assert done.stderr.startswith("quorvin: "), done.stderr
    words = done.stderr[len("quorvin: "):].rstrip("\n")
    assert words.startswith("DMMGetInfo got no reading from the instrument at slot 0 (no frame, or the meter "
                            "flags no function: is it on?)"), done.stderr
    assert str(caught.value).startswith(words)
    assert (caught.value.export, caught.value.slot) == ("DMMGetInfo", 0)


def test_a_dc_voltage_reading_reads_as_the_tool_shows_it(instrument):
    reading = instrument.meter.read()
    assert reading.text.endswith(" V DC") and reading.ac is False
    assert 1.0 < reading.value < 2.5  # the virtual instrument's DC input: 1.65 V +- 0.35 V
    assert str(reading) == reading.text
    # The first reading of a fresh virtual instrument shows 1.651 V: the value is that decimal, not the
    # single-precision field widened (1.6510000228881836).
    assert reading.value == reading.display == 1.651 and float(reading.raw.reading) != 1.651
