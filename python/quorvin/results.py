"""What the instrument's reads come back as: dataclasses with the library's codes given their meaning."""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from datetime import date
from fractions import Fraction
from typing import Optional, Tuple

from . import lib

__all__ = ["InstrumentEntry", "DeviceInformation", "MeterReading", "GeneratorPlan", "PREFIXES", "UNITS",
           "FUNCTIONS", "UNTOUCHED", "reading_from_record", "plan_warnings"]

# What the codes of a meter reading stand for: prefix code -> (symbol, power of ten); unit code -> unit.
PREFIXES = {1: ("n", -9), 2: ("µ", -6), 3: ("m", -3), 4: ("k", 3), 5: ("M", 6), 7: ("", 0)}
UNITS = {0: "V", 1: "A", 2: "Ω", 3: "F"}
FUNCTIONS = {0: "voltage", 1: "current", 2: "resistance", 3: "mode 3", 4: "mode 4", 5: "capacitance"}
# pointCode (digits before the decimal point, 0 none) -> digits after it.
_DECIMALS = {0: 0, 1: 3, 2: 2, 3: 1}
UNTOUCHED = 0xFF  # every byte of a record is set to this before a call, to see what the call left


@dataclass(frozen=True)
class InstrumentEntry:
    """An instrument found by list_instruments(): its slot and, where readable, its model and serial."""

    slot: int
    model: Optional[str] = None
    serial: Optional[str] = None


@dataclass(frozen=True)
class DeviceInformation:
    """The instrument's device information.

    ``model`` and ``serial`` are the two texts of the information block, ``build_date`` its date where the
    date characters make one (else None, with the raw ``date_code`` kept), and ``words`` the five words the
    library copies, by the block word they come from (W0, W1, W2, W43, W45).
    """

    model: str
    serial: str
    build_date: Optional[date]
    date_code: int
    words: Tuple[Tuple[str, int], ...]


@dataclass(frozen=True)
class MeterReading:
    """One multimeter reading.

    ``display`` is the number as the meter shows it (1.65 for "1.650 V", sign included), ``value`` the same
    in SI units (0.0234 for "23.40 mA"), both exact decimal values computed from the decoded digits; both are
    NaN when ``overload``. ``range`` is the manual range index (None in automatic range).
    """

    display: float
    value: float
    unit: str
    prefix: str
    function: str
    ac: bool
    overload: bool
    range: Optional[int]
    relative: bool
    bar: int
    aux: float
    text: str = field(repr=False)
    raw: lib.DmmInfo = field(repr=False, compare=False)

    def __str__(self) -> str:
        return self.text


@dataclass(frozen=True)
class GeneratorPlan:
    """What DDSSetFrequency planned: clock divider, table points and cycles, and the frequency they make.

    ``warnings`` says what the plan does not do as asked, one sentence each, in the words of the tool's gen
    freq and the panel: the frequency produced is more than 0.1 % from the one asked, or the table holds more
    cycles than half its points (above half the sample rate the samples no longer draw the shape).
    """

    divider: int
    points: int
    cycles: int
    frequency: float
    requested: float
    warnings: Tuple[str, ...] = ()


def plan_warnings(requested: float, produced: float, points: int, cycles: int) -> Tuple[str, ...]:
    """The warnings of a plan, as the tool writes them (tools/quorvin/layer/operations.cpp, PlanWarnings)."""
    said = []
    if requested > 0 and abs(produced - requested) > 0.001 * requested:
        said.append("%g Hz asked plays %g Hz (%+.2f %%): the generator cannot produce the frequency asked"
                    % (requested, produced, 100 * (produced - requested) / requested))
    if 2 * cycles > points:
        said.append("%d cycles in %d points is above half the sample rate: the output is not the shape "
                    "downloaded" % (cycles, points))
    return tuple(said)


def text_of(raw: bytes) -> str:
    return raw.split(b"\0", 1)[0].decode("ascii", errors="replace")


def build_date_of(code: int) -> Optional[date]:
    try:
        return date(code >> 16, (code >> 8) & 0xFF, code & 0xFF)
    except ValueError:
        return None


def reading_from_record(record: lib.DmmInfo) -> MeterReading:
    """A MeterReading from a DmmInfo that the library filled over a record of 0xFF bytes."""
    prefix, exponent = PREFIXES.get(record.prefixCode, ("", 0))
    unit = UNITS.get(record.unitCode, "")
    negative = math.copysign(1.0, record.reading) < 0
    if record.overload:
        display = value = math.nan
        number = "OL"
    else:
        # The library scales the digits in single precision; they come back exactly from the nearest whole
        # number, and the decimal value is computed from them afresh.
        decimals = _DECIMALS.get(record.pointCode, 0)
        digits = round(abs(record.reading) * 10**decimals)
        display = math.copysign(digits / 10**decimals, -1.0 if negative else 1.0)
        value = math.copysign(float(Fraction(digits) * Fraction(10) ** (exponent - decimals)), display)
        number = f"{'-' if negative else ''}{digits / 10**decimals:.{decimals}f}"
    manual = record.manualRange == 1
    ac = record.mode in (0, 1) and record.acDc == 1
    text = "OL" if record.overload else f"{number} {prefix}{unit}"
    return MeterReading(
        display=display,
        value=value,
        unit=unit,
        prefix=prefix,
        function=FUNCTIONS.get(record.mode, f"mode {record.mode}"),
        ac=ac,
        overload=bool(record.overload),
        range=record.rangeIndex if manual and record.rangeIndex != UNTOUCHED else None,
        relative=bool(record.relative),
        bar=-record.barValue if record.barSign else record.barValue,
        aux=round(record.auxValue * 1000) / 1000,  # the instrument sends thousandths
        text=text + (" AC" if ac else " DC" if record.mode in (0, 1) else ""),
        raw=record,
    )
