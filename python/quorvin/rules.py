"""The input rules of the instrument layer, ported from the tool's (tools/quorvin/layer/rules.cpp): what the
package takes as an argument, and the words with which it refuses the rest, the same words as the tool's,
the panel's and the SCPI server's (tests/python/test_rules.py runs one table of refused inputs through every
front end).

A whole number is any number whose value is whole: an ``int``, any ``numbers.Integral`` (numpy's integers),
and a ``float``, ``decimal.Decimal``, ``fractions.Fraction`` or numpy float whose value is whole (5.0 is 5;
12.4 is refused). A real number (a frequency, seconds) is any ``numbers.Real`` or ``decimal.Decimal``.
``bool`` and ``numpy.bool_`` are no numbers, nor is text. Every refusal is an InputRefused naming the
argument (and, for a waveform, the sample's index), before anything is sent.

The limits come from the generated limits table (``quorvin._exports.LIMITS``: the public header's constants
and the limit lines of the table of the control exports), never typed here. The library's exports themselves
cut an argument to its field and check no range; these rules refuse what would be cut.
"""

from __future__ import annotations

import decimal
import math
import numbers
import operator
import sys
from typing import Any, Dict, List, Optional, Sequence, Tuple

from . import _exports

__all__ = ["InputRefused", "whole_number", "control_argument", "frequency", "seconds", "interval", "sample",
           "sample_count", "reading_count", "seed", "slot", "confirmation", "call_text", "LIMITS", "CONTROLS"]

LIMITS: Dict[str, int] = dict(_exports.LIMITS)


class Control:
    """One row of the table of the control exports."""

    def __init__(self, name: str, family: str, tool: str, confirm: bool, wrapped: bool, help: str,
                 effect: str, arguments: Tuple[Tuple[str, int, int], ...]) -> None:
        self.name, self.family, self.tool = name, family, tool
        self.confirm, self.wrapped, self.help, self.effect = confirm, wrapped, help, effect
        self.arguments = arguments  # (name, bits, most)


CONTROLS: Dict[str, Control] = {row[0]: Control(*row) for row in _exports.CONTROLS}


class InputRefused(TypeError, ValueError):
    """An argument a rule refuses: a TypeError for a value of the wrong kind and a ValueError for one out of
    range alike, so that callers may catch either."""


def _is_bool(value: Any) -> bool:
    if isinstance(value, bool):
        return True
    numpy = sys.modules.get("numpy")  # only a caller that has numpy can hand over its bool
    return numpy is not None and isinstance(value, numpy.bool_)


def shown(value: Any) -> str:
    """How a refused value is named: a number as Python writes it, text in quotes, anything else as repr()."""
    if _is_bool(value):
        return repr(bool(value))
    if isinstance(value, numbers.Integral):
        return str(int(value))
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, (numbers.Real, decimal.Decimal)):
        return str(value)
    if isinstance(value, str):
        return "'" + value + "'"
    try:
        return str(operator.index(value))
    except TypeError:
        return repr(value)


def _whole(value: Any) -> Optional[int]:
    """The whole number `value` stands for, or None when it is no number or its value is not whole."""
    if _is_bool(value) or isinstance(value, (str, bytes, bytearray)):
        return None
    if isinstance(value, numbers.Integral):
        return int(value)
    try:
        if isinstance(value, decimal.Decimal):
            return int(value) if value.is_finite() and value == value.to_integral_value() else None
        if isinstance(value, numbers.Rational):  # Fraction: exactly
            return int(value) if value.denominator == 1 else None
        if isinstance(value, numbers.Real):
            number = float(value)
            return int(number) if math.isfinite(number) and number.is_integer() else None
        return operator.index(value)
    except (TypeError, ValueError, OverflowError, ArithmeticError):
        return None


def _real(value: Any) -> Optional[float]:
    """The finite float `value` stands for, or None when it is no number (or none a float holds)."""
    if _is_bool(value) or isinstance(value, (str, bytes, bytearray)):
        return None
    try:
        if isinstance(value, (numbers.Real, decimal.Decimal)):
            number = float(value)
        else:
            number = float(operator.index(value))
    except (TypeError, ValueError, OverflowError, ArithmeticError):
        return None
    return number if math.isfinite(number) else None


def whole_number_text(what: str, least: int, most: int, value: Any) -> str:
    return f"{what} must be a whole number from {least} to {most}, not {shown(value)}"


def whole_number(value: Any, what: str, least: int, most: int) -> int:
    """`value` when it is a whole number from `least` to `most`."""
    number = _whole(value)
    if number is None or not least <= number <= most:
        raise InputRefused(whole_number_text(what, least, most, value))
    return number


def control_argument(export: str, index: int, value: Any) -> int:
    """Argument `index` of the control `export`: it must fit the argument's field."""
    name, _, most = CONTROLS[export].arguments[index]
    return whole_number(value, f"{export} {name}", 0, most)


def call_text(export: str, values: Sequence[int]) -> str:
    """"DSOSetVOLTDIV(sel=1, val=5)", as the tool writes a call."""
    names = [argument[0] for argument in CONTROLS[export].arguments]
    signed = [value - 2**32 if value >= 2**31 else value for value in values]  # the exports' int32_t
    return f"{export}(" + ", ".join(f"{name}={value}" for name, value in zip(names, signed)) + ")"


def confirmation(export: str, values: Sequence[int], confirm: Any) -> None:
    """Refuses a control that cannot be undone unless `confirm` is True, in the tool's words."""
    if not isinstance(confirm, bool):
        raise InputRefused(f"confirm must be True or False, not {shown(confirm)}")
    control = CONTROLS[export]
    if control.confirm and not confirm:
        raise InputRefused(f"{call_text(export, values)} {control.effect}; nothing was sent: "
                           "pass confirm=True to do it")


def frequency_rule() -> str:
    return f"the frequency must be a number of hertz above 0 and at most {LIMITS['QUORVIN_GENERATOR_MAX_HZ']}"


def frequency(hz: Any) -> float:
    """A generator frequency: a real number above 0 and at most the generator's limit."""
    number = _real(hz)
    if number is None or not 0 < number <= LIMITS["QUORVIN_GENERATOR_MAX_HZ"]:
        raise InputRefused(frequency_rule())
    return number


def seconds(value: Any, what: str, least: float, most: float) -> float:
    """A number of seconds from `least` to `most`."""
    number = _real(value)
    if number is None or not least <= number <= most:
        raise InputRefused(f"{what} must be a number of seconds from {least:g} to {most:g}, not {shown(value)}")
    return number


def positive_seconds(value: Any, what: str) -> float:
    """A number of seconds above 0 (a deadline)."""
    number = _real(value)
    if number is None or not number > 0:
        raise InputRefused(f"{what} must be a number of seconds above 0, not {shown(value)}")
    return number


def interval(value: Any) -> float:
    """The interval of a log of readings: 0 to the limits table's most_interval seconds."""
    return seconds(value, "interval", 0, LIMITS["most_interval"])


def sample_count(count: int) -> int:
    most = LIMITS["QUORVIN_DOWNLOAD_MAX_SAMPLES"]
    if not 1 <= count <= most:
        raise InputRefused(f"the generator takes 1 to {most} samples, not {count}")
    return count


def sample(index: int, value: Any) -> int:
    """Sample `index` of a waveform: a whole number from 0 to 65535."""
    return whole_number(value, f"sample {index}", 0, 0xFFFF)


def samples(values: Any) -> List[int]:
    """A waveform as a list of its samples, each through sample(); a numpy array is checked as a whole."""
    if isinstance(values, (bytes, bytearray, memoryview, str)):
        # Raw bytes could be samples of one byte or 16-bit words; which, the caller says with array("H", ...).
        raise InputRefused("samples are 16-bit whole numbers; for raw bytes pass array.array('H', data)")
    numpy = sys.modules.get("numpy")  # only a caller that has numpy can hand over an array
    if numpy is not None and isinstance(values, numpy.ndarray):
        if values.ndim != 1:
            raise InputRefused(f"samples must be a sequence of numbers, not an array of shape {values.shape}")
        if values.dtype.kind in "uif":
            good = (values >= 0) & (values <= 0xFFFF)
            if values.dtype.kind == "f":
                good &= numpy.isfinite(values) & (values == numpy.floor(values))
            if not good.all():
                index = int(numpy.argmin(good))
                raise InputRefused(whole_number_text(f"sample {index}", 0, 0xFFFF, values[index].item()))
            return values.astype(numpy.int64).tolist()
        values = values.tolist()  # numpy's bools become Python's, refused below
    try:
        items = iter(values)
    except TypeError:
        raise InputRefused(f"samples must be a sequence of numbers, not {type(values).__name__}") from None
    return [sample(index, value) for index, value in enumerate(items)]


def reading_count(count: Any) -> int:
    """A count of readings (0: none), at most the table's most_readings."""
    return whole_number(count, "count", 0, LIMITS["most_readings"])


def seed(value: Any) -> int:
    """A seed of the virtual instrument's meter noise: a 64-bit whole number."""
    return whole_number(value, "seed", 0, 2**64 - 1)


def hook_arguments(hook: str, args: Sequence[Any]) -> List[Any]:
    """The arguments of a hook of the virtual instrument, through the rules that hold them (a seed of -1 or 2**64
    is refused rather than cut to 64 bits), in this process and over the network alike."""
    checks = {"VirtualReset": (seed,),
              "VirtualAdvanceClock": (slot, lambda value: whole_number(value, "microseconds", 0, 2**64 - 1))}
    rule = checks.get(hook, ())
    return [check(value) for check, value in zip(rule, args)] + list(args[len(rule):])


def slot(value: Any) -> int:
    """A slot of the device list: 0 to QUORVIN_DEVICE_LIST_SIZE - 1."""
    return whole_number(value, "slot", 0, LIMITS["QUORVIN_DEVICE_LIST_SIZE"] - 1)


def token(value: Any) -> str:
    """A token of a `quorvin serve`, as the server takes one: 16 to 128 letters, digits, '-', '_', '.' or '~'."""
    good = isinstance(value, str) and 16 <= len(value) <= 128 and all(
        c.isascii() and (c.isalnum() or c in "-_.~") for c in value)
    if not good:
        what = f"a text of {len(value)} characters" if isinstance(value, str) else type(value).__name__
        raise InputRefused("the token must be the text that quorvin serve printed or read: 16 to 128 letters, "
                           f"digits, '-', '_', '.' or '~', not {what}")
    return value
