"""The input rules of the instrument layer, ported from the tool's (tools/quorvin/layer/rules.cpp): what the
package takes as an argument, and the words with which it refuses the rest, the same words as the tool's
and the panel's (tests/python/test_rules.py runs one table of refused inputs through the tool and through
this module).

The limits come from the generated table (``quorvin._exports``: the public header's constants and the table
of the control exports), never typed here. The library's exports themselves cut an argument to its field
and check no range; these rules refuse what would be cut.
"""

from __future__ import annotations

import math
import operator
from typing import Any, Dict, Tuple

from . import _exports

__all__ = ["InputRefused", "whole_number", "control_argument", "frequency", "sample_count", "reading_count",
           "slot", "LIMITS", "CONTROLS"]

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


def shown(value: Any) -> str:
    """How a refused value is named: a number as Python writes it, anything else quoted or as repr()."""
    if isinstance(value, bool):
        return repr(value)
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, str):
        return "'" + value + "'"
    try:
        return str(operator.index(value))
    except TypeError:
        return repr(value)


def whole_number(value: Any, what: str, least: int, most: int) -> int:
    """`value` when it is an integer (not a bool, not a float, not a string) from `least` to `most`."""
    refused = InputRefused(f"{what} must be a whole number from {least} to {most}, not {shown(value)}")
    if isinstance(value, (bool, str, bytes, float)):
        raise refused
    try:
        number = operator.index(value)
    except TypeError:
        raise refused from None
    if not least <= number <= most:
        raise refused
    return number


def control_argument(export: str, index: int, value: Any) -> int:
    """Argument `index` of the control `export`: it must fit the argument's field."""
    name, _, most = CONTROLS[export].arguments[index]
    return whole_number(value, f"{export} {name}", 0, most)


def frequency_rule() -> str:
    return f"the frequency must be a number of hertz above 0 and at most {LIMITS['QUORVIN_GENERATOR_MAX_HZ']}"


def frequency(hz: Any) -> float:
    """A generator frequency: a real number above 0 and at most the generator's limit."""
    if isinstance(hz, (bool, str, bytes)):
        raise InputRefused(frequency_rule())
    if not isinstance(hz, (int, float)):
        try:
            hz = operator.index(hz)
        except TypeError:
            raise InputRefused(frequency_rule()) from None
    number = float(hz)
    if not (math.isfinite(number) and 0 < number <= LIMITS["QUORVIN_GENERATOR_MAX_HZ"]):
        raise InputRefused(frequency_rule())
    return number


def sample_count(count: int) -> int:
    most = LIMITS["QUORVIN_DOWNLOAD_MAX_SAMPLES"]
    if not 1 <= count <= most:
        raise InputRefused(f"the generator takes 1 to {most} samples, not {count}")
    return count


def reading_count(count: Any) -> int:
    """A count of readings (0: none), at most the table's most_readings."""
    return whole_number(count, "count", 0, LIMITS["most_readings"])


def slot(value: Any) -> int:
    """A slot of the device list: 0 to QUORVIN_DEVICE_LIST_SIZE - 1."""
    return whole_number(value, "slot", 0, LIMITS["QUORVIN_DEVICE_LIST_SIZE"] - 1)
