"""Quorvin: scripting the Quorvin bench instrument (oscilloscope, multimeter, signal generator) from Python.

    import quorvin
    with quorvin.open(sim=True) as instrument:      # sim=True: the virtual instrument
        print(instrument.meter.read())
        instrument.screenshot("screen.bmp")

The package is pure Python over ctypes and the shipped library (libquorvin.so.1, QuorvinDLL.dll):
``quorvin.lib`` is the raw layer with every export, the rest is the pythonic layer in ``quorvin.instrument``.
"""

from . import lib
from ._exports import VERSION as _VERSION
from .errors import NotAcknowledged, NotConnected, QuorvinError, TransferFailed
from .instrument import Generator, Instrument, Meter, Scope, list_instruments, open
from .rules import InputRefused
from .results import DeviceInformation, GeneratorPlan, InstrumentEntry, MeterReading

__version__ = _VERSION or "0"
__all__ = [
    "lib",
    "open",
    "list_instruments",
    "Instrument",
    "InstrumentEntry",
    "DeviceInformation",
    "MeterReading",
    "GeneratorPlan",
    "Meter",
    "Scope",
    "Generator",
    "QuorvinError",
    "NotConnected",
    "NotAcknowledged",
    "TransferFailed",
    "InputRefused",
]
