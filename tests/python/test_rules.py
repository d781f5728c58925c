"""One table of refused inputs through the tool and through the Python package: each refuses it with the
same words and sends nothing. And every control of the table of the control exports is a method, its
meanings read from the device library."""

import subprocess

import pytest

import quorvin
from conftest import LIBRARY, TOOL_COMMAND
from quorvin import rules
from quorvin.instrument import control_method, snake_case

def reopen(instrument, slot):
    """The instrument at `slot`, opened the way `instrument` was."""
    if instrument.library is None:
        return quorvin.connect(instrument.backend.url, instrument.backend.token, slot=slot)
    return quorvin.open(slot, sim=True, library=LIBRARY)


# (the tool's arguments, what Python calls, the words both refuse it with)
REFUSED = [
    ("gen freq 1e9", lambda i: i.generator.set_frequency(1e9),
     "the frequency must be a number of hertz above 0 and at most 200000000"),
    ("gen freq 200000000.5", lambda i: i.generator.set_frequency(200000000.5),
     "the frequency must be a number of hertz above 0 and at most 200000000"),
    ("--yes instrument write-tdc 1 0x10000", lambda i: i.write_tdc(1, 0x10000),
     "ZRWriteTDC low must be a whole number from 0 to 65535, not 65536"),
    ("--yes instrument write-tdc 65536 0", lambda i: i.write_tdc(65536, 0),
     "ZRWriteTDC high must be a whole number from 0 to 65535, not 65536"),
    ("--yes instrument write-wave-cal 256 -1 0x1FF 4", lambda i: i.write_wave_cal_data([256, -1, 0x1FF, 4]),
     "ZRWriteWaveCalData element0 must be a whole number from 0 to 255, not 256"),
    ("--yes instrument write-wave-cal 1 -1 0x1FF 4", lambda i: i.write_wave_cal_data([1, -1, 0x1FF, 4]),
     "ZRWriteWaveCalData element1 must be a whole number from 0 to 255, not -1"),
    ("dmm --count 2.5", lambda i: list(i.meter.readings(count=2.5)),
     "count must be a whole number from 0 to 100000000, not 2.5"),
    ("dmm --count 100000001", lambda i: list(i.meter.readings(count=100000001)),
     "count must be a whole number from 0 to 100000000, not 100000001"),
    ("scope volt-div 1 256", lambda i: i.scope.set_voltdiv(1, 256),
     "DSOSetVOLTDIV val must be a whole number from 0 to 255, not 256"),
    ("scope lever-pos 1 65536", lambda i: i.scope.set_channel_lever_pos(1, 65536),
     "DSOSetChannelLeverPos val must be a whole number from 0 to 65535, not 65536"),
    ("meter volt-range -1", lambda i: i.meter.set_volt_range(-1),
     "DMMSetVoltRange value must be a whole number from 0 to 255, not -1"),
    ("scope pulse-trigger-time 1 2147483648", lambda i: i.scope.set_pulse_trigger_time(1, 2**31),
     "DSOSetPulseTriggerTime val must be a whole number from 0 to 2147483647, not 2147483648"),
    ("--device 16 info", lambda i: reopen(i, 16),
     "slot must be a whole number from 0 to 15, not 16"),
]


@pytest.mark.parametrize("arguments, call, words", REFUSED, ids=[case[0] for case in REFUSED])
def test_the_tool_and_python_refuse_the_same_inputs_with_the_same_words(instrument, library, arguments, call,
                                                                          words, tmp_path):
    state = tmp_path / "lab.state"
    done = subprocess.run([*TOOL_COMMAND, "--sim-state", str(state)] + arguments.split(), capture_output=True,
                          text=True, cwd=tmp_path)
    assert (done.returncode, done.stdout, done.stderr) == (2, "", f"quorvin: {words}\n")
    assert not state.exists(), "the tool ran no session"
    clock = library.sim.VirtualClock(0)
    with pytest.raises(quorvin.InputRefused) as refused:
        call(instrument)
    assert str(refused.value) == words
    assert library.sim.VirtualClock(0) == clock, "nothing was sent"


# What only Python can be handed: other kinds of value than numbers, in the same words.
@pytest.mark.parametrize("call, words", [
    (lambda i: i.generator.set_frequency("1000"),
     "the frequency must be a number of hertz above 0 and at most 200000000"),
    (lambda i: i.generator.set_frequency(True), "the frequency must be a number of hertz above 0 and at most 200000000"),
    (lambda i: i.scope.set_voltdiv(1, "5"), "DSOSetVOLTDIV val must be a whole number from 0 to 255, not '5'"),
    (lambda i: i.scope.set_voltdiv(True, 5), "DSOSetVOLTDIV sel must be a whole number from 0 to 255, not True"),
    (lambda i: i.scope.set_voltdiv(1, 5.0), "DSOSetVOLTDIV val must be a whole number from 0 to 255, not 5.0"),
    (lambda i: reopen(i, True),
     "slot must be a whole number from 0 to 15, not True"),
    (lambda i: list(i.meter.readings(count="3")), "count must be a whole number from 0 to 100000000, not '3'"),
    (lambda i: i.generator.load([]), "the generator takes 1 to 65535 samples, not 0"),
])
def test_python_refuses_what_is_no_number_of_its_kind(instrument, library, call, words):
    clock = library.sim.VirtualClock(0)
    with pytest.raises(quorvin.InputRefused, match=f"^{words.replace('.', '[.]')}$") as refused:
        call(instrument)
    assert isinstance(refused.value, TypeError) and isinstance(refused.value, ValueError)
    assert library.sim.VirtualClock(0) == clock


def test_every_control_of_the_table_is_a_method_that_sends_it(instrument, library):
    assert rules.CONTROLS, "the generated table holds the controls"
    parts = {"scope": instrument.scope, "meter": instrument.meter, "gen": instrument.generator,
             "instrument": instrument}
    for name, control in rules.CONTROLS.items():
        method = control_method(name)
        assert getattr(method, "export", name) == name and method.__name__ == snake_case(name), name
        if control.confirm:
            continue  # not sent here: they cannot be undone
        # Sent with every argument at its field's largest value: the virtual instrument acknowledges it.
        getattr(parts[control.family], snake_case(name))(*(most for _, _, most in control.arguments))
    assert quorvin.rules.LIMITS["QUORVIN_SCREENSHOT_FILE_SIZE"] == quorvin.instrument.SCREENSHOT_BYTES


def test_the_meanings_come_from_the_device_library_and_offer_run(instrument):
    meanings = instrument.meanings()
    assert meanings["DSOSetStatus"] == {0: "run", 1: "stop"}
    assert meanings["DSOSetTimeBase"][12] == "1ms"
    assert meanings["DMMSetCurrentRange"][0] == "40.00 mA (mA set) / 10.00 A (A set)"
    # A device library without the function (a real instrument's) gives none: the numbers stand alone.
    assert quorvin.lib.parse_meanings("control\tDSOSetStatus\t6\t\t\tacquisition\n") == {}
