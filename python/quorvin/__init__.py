"""Quorvin: scripting the Quorvin bench instrument (oscilloscope, multimeter, signal generator) from Python.

    import quorvin
    with quorvin.open(sim=True) as instrument:      # sim=True: the virtual instrument
        print(instrument.meter.read())
        instrument.screenshot("screen.bmp")

    with quorvin.connect("http://127.0.0.1:8080") as instrument:   # a `quorvin serve`; token: QUORVIN_TOKEN
        print(instrument.meter.read())

The package is pure Python over ctypes and the shipped library (libquorvin.so.1, QuorvinDLL.dll):
``quorvin.lib`` is the raw layer with every export, the rest is the pythonic layer in ``quorvin.instrument``;
``quorvin.connect`` (``quorvin.remote``) gives the same Instrument over a `quorvin serve`, standard library only.
"""

from . import lib
from ._exports import VERSION as _VERSION
from .errors import NotAcknowledged, NotConnected, PlanWarning, QuorvinError, QuorvinWarning, TransferFailed
from .instrument import Generator, Instrument, Meter, Scope, list_instruments, open
from .remote import connect, list_remote_instruments
from .rules import InputRefused
from .results import DeviceInformation, GeneratorPlan, InstrumentEntry, MeterReading

__version__ = _VERSION or "0"
__all__ = [
    "lib",
    "open",
    "connect",
    "list_instruments",
    "list_remote_instruments",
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
    "QuorvinWarning",
    "PlanWarning",
]
