"""Failures raise the QuorvinError subclass that says what went wrong, with the export, slot and result."""

import inspect
import os

import pytest

import quorvin
from conftest import LIBRARY, remote_only_skip
from quorvin import NotAcknowledged, NotConnected, QuorvinError, TransferFailed, lib, rules
from quorvin.instrument import snake_case


def details(error):
    return error.export, error.slot, error.result


def test_every_error_is_a_quorvin_error():
    for cls in (NotConnected, NotAcknowledged, TransferFailed):
        assert issubclass(cls, QuorvinError)


def test_an_empty_slot_is_not_connected(library):
    with pytest.raises(NotConnected) as caught:
        quorvin.open(3, sim=True, library=LIBRARY)
    assert details(caught.value) == ("ZRUSBCheckConnect", 3, 1)
    assert "slot 3" in str(caught.value)


@pytest.mark.parametrize(
    "call, export",
    [(lambda i: i.meter.read(), "DMMGetInfo"), (lambda i: i.scope.set_voltdiv(1, 5), "DSOSetVOLTDIV"),
     (lambda i: i.generator.set_frequency(1000), "DDSSetFrequency"), (lambda i: i.info(), "ZRGetDeviceInfo"),
     (lambda i: i.settings(), "DSOUploadSetting"), (lambda i: i.status(), "DSOGetStatus"),
     (lambda i: i.get_function(), "ZRGetFunction"), (lambda i: i.generator.load([1, 2]), "DDSDownload"),
     (lambda i: i.set_ets_update(1), "ZRSetETSUpdate")],
)
def test_an_instrument_that_goes_away_is_not_connected(instrument, library, call, export):
    library.sim.VirtualSetSlots(0)
    with pytest.raises(NotConnected) as caught:
        call(instrument)
    assert caught.value.export == export and caught.value.slot == 0
    failed = {"ZRGetFunction": -1, "ZRSetETSUpdate": 0}.get(export, 1)  # each export's own failure result
    assert caught.value.result == failed


def test_a_meter_that_is_off_gives_no_reading(instrument):
    instrument.meter.open_dmm(value=0)
    with pytest.raises(TransferFailed) as caught:
        instrument.meter.read()
    assert details(caught.value) == ("DMMGetInfo", 0, 1)


@pytest.mark.parametrize("export, refused",
                         [("DSOSetVOLTDIV", 1), ("ZRSetETSUpdate", 0), ("DMMSetVoltRange", 1)])
def test_a_refused_setting_is_not_acknowledged(instrument, monkeypatch, export, refused):
    remote_only_skip(instrument, "the library's function is replaced in this process")
    monkeypatch.setitem(instrument.library._functions, export, lambda *arguments: refused)
    call = {"DSOSetVOLTDIV": lambda: instrument.scope.set_voltdiv(sel=1, val=5),
            "ZRSetETSUpdate": lambda: instrument.set_ets_update(value=1),
            "DMMSetVoltRange": lambda: instrument.meter.set_volt_range(3)}[export]
    with pytest.raises(NotAcknowledged) as caught:
        call()
    assert details(caught.value) == (export, 0, refused)


def test_the_instrument_acknowledges_one_ok_settings_with_1(instrument):
    instrument.set_ets_update(value=1)
    assert instrument.get_ets_update() == 1


@pytest.mark.parametrize("slot, error",
                         [(-1, ValueError), (16, ValueError), (65536, ValueError), (1.5, TypeError), ("0", TypeError),
                          (True, TypeError)])
def test_a_slot_is_a_device_index(library, slot, error):
    with pytest.raises(error):
        quorvin.open(slot, sim=True, library=LIBRARY)


def test_controls_take_their_header_names_and_32_bit_integers(instrument):
    scope = instrument.scope
    assert list(inspect.signature(scope.set_voltdiv).parameters) == ["sel", "val"]
    with pytest.raises(TypeError):
        scope.set_voltdiv(1, 5, 6)
    with pytest.raises(TypeError):
        scope.set_voltdiv(channel=1, val=5)
    with pytest.raises(TypeError):
        scope.set_voltdiv(1, 5.5)
    with pytest.raises(ValueError):
        scope.set_voltdiv(1, 2**32)
    with pytest.raises(ValueError, match="^DSOSetVOLTDIV val must be a whole number from 0 to 255, not 256$"):
        scope.set_voltdiv(1, 256)  # the export would cut it to 0: the field is 8 bits
    scope.set_pulse_trigger_time(sel=1, val=0x7FFFFFFF)  # the widest fields pass whole
    with pytest.raises(ValueError, match="from 0 to 2147483647, not 4294967295"):
        scope.set_pulse_trigger_time(sel=1, val=0xFFFFFFFF)


def test_a_closed_instrument_refuses_calls(library):
    with quorvin.open(sim=True, library=LIBRARY) as instrument:
        pass
    with pytest.raises(QuorvinError, match="closed"):
        instrument.meter.read()


def test_instruments_are_found_by_serial(library):
    library.sim.VirtualSetSlots(0b1001)
    entries = quorvin.list_instruments(sim=True, library=LIBRARY)
    assert [(e.slot, e.model, e.serial) for e in entries] == [(0, "QUORVIN-SIM", "QVS-2407-0000"),
                                                              (3, "QUORVIN-SIM", "QVS-2407-0003")]
    assert quorvin.open(sim=True, library=LIBRARY, serial="QVS-2407-0003").slot == 3
    with pytest.raises(NotConnected):
        quorvin.open(sim=True, library=LIBRARY, serial="QVS-0000-0000")


# Exports the pythonic layer reaches by other names, or not at all (the raw layer has them).
BY_OTHER_NAMES = {"DSOGetStatus": "status", "DSOUploadSetting": "settings", "DMMGetInfo": "meter.read",
                  "ZRGetDeviceInfo": "info", "ZRScreenShoot": "screenshot", "DDSDownload": "generator.load",
                  "ZRGetUSBDeviceList": "list_instruments", "ZRUSBCheckConnect": "open"}
RAW_ONLY = {"ZRGetCOMDeviceList", "ZRNetCheckConnect", "ZRSetSyncWork"}
OWN_PARAMETERS = {"ZRWriteWaveCalData"}  # the four elements as one sequence
PARTS = {"oscilloscope": "scope", "multimeter": "meter", "generator": "generator", "instrument": None}


def test_every_control_of_the_manifest_has_its_snake_case_method(instrument):
    for export in lib.EXPORTS.values():
        if export.name in BY_OTHER_NAMES or export.name in RAW_ONLY:
            continue
        part = PARTS[export.family]
        owner = getattr(instrument, part) if part else instrument
        method = getattr(owner, snake_case(export.name))
        assert method.__doc__, export.name
        if export.name in rules.CONTROLS and export.name not in OWN_PARAMETERS:
            # ... and a control that cannot be undone its confirm=, as the tool its --yes
            confirm = ["confirm"] if rules.CONTROLS[export.name].confirm else []
            assert list(inspect.signature(method).parameters) == [n for _, n in export.arguments[1:]] + confirm, \
                export.name


def test_the_instrument_level_reads_round_trip(instrument):
    instrument.write_tdc(high=0x1234, low=0x5678, confirm=True)
    assert instrument.read_tdc() == (0x5678, 0x1234)
    instrument.write_wave_cal_data([1, 2, 3, 4], confirm=True)
    assert instrument.read_wave_cal_data() == (1, 2, 3, 4)
    instrument.change_function(value=2)
    assert instrument.get_function() == 2
    assert len(instrument.status()) == 64 and instrument.settings()[:4] == b"QVSB"


def test_every_public_name_has_a_docstring():
    missing = []
    for name in quorvin.__all__:
        value = getattr(quorvin, name)
        if not inspect.getdoc(value):
            missing.append(name)
        if inspect.isclass(value):
            for member, attribute in vars(value).items():
                if not member.startswith("_") and callable(attribute) and not inspect.getdoc(attribute):
                    missing.append(f"{name}.{member}")
    for name in lib.__all__:
        value = getattr(lib, name)
        if (inspect.isclass(value) or inspect.isfunction(value)) and not inspect.getdoc(value):
            missing.append(f"lib.{name}")
    assert missing == []


def test_one_instrument_shared_by_threads_keeps_its_transactions_apart(instrument, library, tmp_path):
    import threading

    target = tmp_path / "screen.bmp"
    instrument.screenshot(target)
    problems = []

    def work(n):
        try:
            for k in range(6):
                assert instrument.meter.read().unit == "V"
                instrument.scope.set_voltdiv(sel=1 + n % 2, val=k)
                instrument.screenshot(target)
                assert target.stat().st_size == 230454  # always the old whole file or the new one
                instrument.generator.load(range(n, n + 64))
        except Exception as error:  # reported below, with the thread's number
            problems.append((n, repr(error)))

    threads = [threading.Thread(target=work, args=(n,)) for n in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert problems == []
    assert library.sim.VirtualFaultCount() == 0  # no two transactions overlapped on the slot
    assert sorted(os.listdir(tmp_path)) == ["screen.bmp"]
