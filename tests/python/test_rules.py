"""One table of refused inputs through every front end: the tool, the Python package in this process and over
quorvin.connect, the panel's HTTP API and SCPI. Each refuses an input with the same words (SCPI with its
error code before them) and sends nothing. Then what all of them take alike: the kinds of number Python
accepts, as the tool takes their text. And every control of the table of the control exports is a method,
its meanings read from the device library."""

import decimal
import fractions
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


def sample_file(samples):
    """A `gen load` file of `samples`, one a line (the tool's way to be handed samples)."""
    return ("file", "".join(f"{sample}\n" for sample in samples))


class Row:
    """An input the rules refuse, as each front end is handed it (None: that front end takes no such input):
    `tool` the tool's arguments (a list, or ("file", text) for a gen load file, whose refusal names the file
    and line before the words), `python` a call of the instrument, `panel` (path, body) of the HTTP API,
    `scpi` a SCPI command (answered -222 with the words, or `scpi_code` with them). A `{remedy}` in the
    words is each front end's way to confirm."""

    def __init__(self, words, tool=None, python=None, panel=None, scpi=None, scpi_code=-222, name=None):
        self.words, self.tool, self.python, self.panel, self.scpi = words, tool, python, panel, scpi
        self.scpi_code = scpi_code
        self.name = name or (" ".join(tool) if isinstance(tool, list) else words)


FREQUENCY = "the frequency must be a number of hertz above 0 and at most 200000000"
VOLTDIV = "DSOSetVOLTDIV val must be a whole number from 0 to 255, not "
SHUTDOWN = "ZRShutDown(sel=5) would send the instrument the shut-down command; nothing was sent: {remedy}"
REMEDIES = {"tool": "add --yes to do it", "python": "pass confirm=True to do it",
            "panel": 'send "confirm": true with it'}

ROWS = [
    # Frequencies: a real number above 0 and at most the generator's highest, in one grammar.
    Row(FREQUENCY, ["gen", "freq", "1e9"], lambda i: i.generator.set_frequency(1e9),
        ("/api/generator/frequency", {"hz": 1e9})),
    Row(FREQUENCY, ["gen", "freq", "200000000.5"], lambda i: i.generator.set_frequency(200000000.5),
        ("/api/call", {"name": "DDSSetFrequency", "hz": 200000000.5})),
    Row(FREQUENCY, ["gen", "freq", "0x1p3"], lambda i: i.generator.set_frequency("0x1p3"),
        ("/api/generator/frequency", {"hz": "0x1p3"})),
    Row(FREQUENCY, ["gen", "freq", "0"], lambda i: i.generator.set_frequency(0),
        ("/api/generator/frequency", {"hz": 0})),
    Row(FREQUENCY, None, lambda i: i.generator.set_frequency(10**400)),
    Row(FREQUENCY, None, lambda i: i.generator.set_frequency(decimal.Decimal("NaN"))),
    Row(FREQUENCY, None, lambda i: i.generator.set_frequency(True)),
    # A control's arguments: whole numbers that fit their fields.
    Row("ZRWriteTDC low must be a whole number from 0 to 65535, not 65536",
        ["--yes", "instrument", "write-tdc", "1", "65536"], lambda i: i.write_tdc(1, 65536, confirm=True),
        ("/api/control", {"name": "ZRWriteTDC", "args": [1, 65536], "confirm": True}),
        "QUOR:CONT:CONF ZRWriteTDC,1,65536"),
    Row("ZRWriteTDC high must be a whole number from 0 to 65535, not '0x10000'",
        ["--yes", "instrument", "write-tdc", "0x10000", "0"], lambda i: i.write_tdc("0x10000", 0, confirm=True),
        ("/api/control", {"name": "ZRWriteTDC", "args": ["0x10000", 0], "confirm": True})),
    Row("ZRWriteWaveCalData element1 must be a whole number from 0 to 255, not -1",
        ["--yes", "instrument", "write-wave-cal", "1", "-1", "2", "4"],
        lambda i: i.write_wave_cal_data([1, -1, 2, 4], confirm=True),
        ("/api/call", {"name": "ZRWriteWaveCalData", "args": [1, -1, 2, 4], "confirm": True}),
        'QUOR:CONT:CONF "ZRWriteWaveCalData",1,-1,2,4'),
    Row(VOLTDIV + "256", ["scope", "volt-div", "1", "256"], lambda i: i.scope.set_voltdiv(1, 256),
        ("/api/control", {"name": "DSOSetVOLTDIV", "args": [1, 256]}), 'QUOR:CONT "DSOSetVOLTDIV",1,256'),
    Row(VOLTDIV + "12.4", ["scope", "volt-div", "1", "12.4"], lambda i: i.scope.set_voltdiv(1, 12.4),
        ("/api/call", {"name": "DSOSetVOLTDIV", "args": [1, 12.4]}), 'QUOR:CONT "DSOSetVOLTDIV",1,12.4'),
    Row("DSOSetTimeBase val must be a whole number from 0 to 255, not 12.4", ["scope", "time-base", "0", "12.4"],
        lambda i: i.scope.set_time_base(0, 12.4), ("/api/control", {"name": "DSOSetTimeBase", "args": [0, 12.4]}),
        "TIM:SCAL:CODE 12.4"),
    Row("DSOSetTimeBase val must be a whole number from 0 to 255, not 300", ["scope", "time-base", "0", "300"],
        lambda i: i.scope.set_time_base(0, 300), ("/api/control", {"name": "DSOSetTimeBase", "args": [0, 300]}),
        "TIM:SCAL:CODE 300"),
    Row(VOLTDIV + "'05'", ["scope", "volt-div", "1", "05"], lambda i: i.scope.set_voltdiv(1, "05"),
        ("/api/control", {"name": "DSOSetVOLTDIV", "args": [1, "05"]})),
    Row(VOLTDIV + "'+5'", ["scope", "volt-div", "1", "+5"], lambda i: i.scope.set_voltdiv(1, "+5"),
        ("/api/control", {"name": "DSOSetVOLTDIV", "args": [1, "+5"]})),
    Row(VOLTDIV + "' 1'", ["scope", "volt-div", "1", " 1"], lambda i: i.scope.set_voltdiv(1, " 1"),
        ("/api/control", {"name": "DSOSetVOLTDIV", "args": [1, " 1"]})),
    Row(VOLTDIV + "'0x10'", ["scope", "volt-div", "1", "0x10"], lambda i: i.scope.set_voltdiv(1, "0x10"),
        ("/api/control", {"name": "DSOSetVOLTDIV", "args": [1, "0x10"]})),
    Row(VOLTDIV + "'5'", None, lambda i: i.scope.set_voltdiv(1, "5"),
        ("/api/control", {"name": "DSOSetVOLTDIV", "args": [1, "5"]}), 'QUOR:CONT "DSOSetVOLTDIV",1,"5"',
        scpi_code=-104),
    Row("DSOSetVOLTDIV sel must be a whole number from 0 to 255, not True", None,
        lambda i: i.scope.set_voltdiv(True, 5)),
    Row("DMMSetVoltRange value must be a whole number from 0 to 255, not -1", ["meter", "volt-range", "-1"],
        lambda i: i.meter.set_volt_range(-1), ("/api/control", {"name": "DMMSetVoltRange", "args": [-1]}),
        'QUOR:CONT "DMMSetVoltRange",-1'),
    Row("DSOSetPulseTriggerTime val must be a whole number from 0 to 2147483647, not 2147483648",
        ["scope", "pulse-trigger-time", "1", "2147483648"], lambda i: i.scope.set_pulse_trigger_time(1, 2**31),
        ("/api/control", {"name": "DSOSetPulseTriggerTime", "args": [1, 2**31]}),
        'QUOR:CONT "DSOSetPulseTriggerTime",1,2147483648'),
    # A control that cannot be undone, without its confirmation.
    Row(SHUTDOWN, ["instrument", "shutdown", "5"], lambda i: i.shut_down(5),
        ("/api/control", {"name": "ZRShutDown", "args": [5]})),
    Row(SHUTDOWN, None, lambda i: i.shut_down(5, confirm=False),
        ("/api/call", {"name": "ZRShutDown", "args": [5], "confirm": False})),
    # Slots, counts, intervals and seeds.
    Row("slot must be a whole number from 0 to 15, not 16", ["--device", "16", "info"], lambda i: reopen(i, 16),
        ("/api/call?slot=16", {"name": "DMMGetInfo"})),
    Row("slot must be a whole number from 0 to 15, not ''", ["--device", "", "info"], lambda i: reopen(i, ""),
        ("/api/info?slot=", None)),
    Row("slot must be a whole number from 0 to 15, not True", None, lambda i: reopen(i, True)),
    Row("count must be a whole number from 0 to 100000000, not 2.5", ["dmm", "--count", "2.5"],
        lambda i: i.meter.readings(count=2.5)),
    Row("count must be a whole number from 0 to 100000000, not 100000001", ["dmm", "--count", "100000001"],
        lambda i: i.meter.readings(count=100000001)),
    Row("count must be a whole number from 0 to 100000000, not '3'", None, lambda i: i.meter.readings(count="3")),
    Row("interval must be a number of seconds from 0 to 86400, not 86401", ["dmm", "--interval", "86401"],
        lambda i: i.meter.readings(2, interval=86401)),
    Row("interval must be a number of seconds from 0 to 86400, not 'abc'", ["dmm", "--interval", "abc"],
        lambda i: i.meter.readings(2, interval="abc")),
    Row("interval must be a number of seconds from 0 to 86400, not True", None,
        lambda i: i.meter.readings(2, interval=True)),
    Row("seed must be a whole number from 0 to 18446744073709551615, not -1", ["--sim-seed", "-1", "list"],
        "seed -1", ("/api/virtual", {"call": "VirtualReset", "args": [-1]})),
    Row("seed must be a whole number from 0 to 18446744073709551615, not 18446744073709551616",
        ["--sim-seed", "18446744073709551616", "list"], "seed 2**64"),
    # Waveforms: 1 to 65535 samples, each a whole number from 0 to 65535, named by its index.
    Row("sample 1 must be a whole number from 0 to 65535, not 70000", sample_file([1, 70000]),
        lambda i: i.generator.load([1, 70000]), ("/api/generator/waveform", {"samples": [1, 70000]})),
    Row("sample 2 must be a whole number from 0 to 65535, not -1", sample_file([1, 2, -1]),
        lambda i: i.generator.load([1, 2, -1]), ("/api/call", {"name": "DDSDownload", "samples": [1, 2, -1]})),
    Row("sample 0 must be a whole number from 0 to 65535, not 1.5", sample_file(["1.5"]),
        lambda i: i.generator.load([1.5]), ("/api/generator/waveform", {"samples": [1.5]})),
    Row("sample 1 must be a whole number from 0 to 65535, not True", None, lambda i: i.generator.load([1, True])),
    Row("the generator takes 1 to 65535 samples, not 65536", sample_file([0] * 65536),
        lambda i: i.generator.load([0] * 65536), ("/api/generator/waveform", {"samples": [0] * 65536})),
    Row("the generator takes 1 to 65535 samples, not 0", None, lambda i: i.generator.load([]),
        ("/api/generator/waveform", {"samples": []})),
]

# What stands for a seed in Python: the virtual instrument's hook, in this process or the server's.
SEEDS = {"seed -1": -1, "seed 2**64": 2**64}


def tool_refusal(arguments, folder):
    """(exit code, stdout, stderr) of the tool run on `arguments` with a state file it must not make."""
    state = folder / "lab.state"
    if isinstance(arguments, tuple):  # a sample file
        (folder / "samples.csv").write_text(arguments[1])
        arguments = ["gen", "load", "samples.csv"]  # relative: the Windows tool reads /x as an option
    done = subprocess.run([*TOOL_COMMAND, "--sim-state", str(state), *arguments], capture_output=True, text=True,
                          cwd=folder)
    assert not state.exists(), "the tool ran no session"
    return done.returncode, done.stdout, done.stderr


@pytest.mark.parametrize("row", [r for r in ROWS if r.tool], ids=[r.name for r in ROWS if r.tool])
def test_the_tool_refuses_with_the_words_of_the_rule(row, tmp_path):
    code, out, err = tool_refusal(row.tool, tmp_path)
    words = row.words.format(remedy=REMEDIES["tool"])
    assert (code, out) == (2 if not isinstance(row.tool, tuple) else 1, "")
    if isinstance(row.tool, tuple):  # the file and the line, then the rule's words
        assert err.startswith("quorvin: ") and err.endswith(f": {words}\n") and "samples.csv line " in err, err
    else:
        assert err == f"quorvin: {words}\n"


@pytest.mark.parametrize("row", [r for r in ROWS if r.python], ids=[r.name for r in ROWS if r.python])
def test_python_refuses_with_the_words_of_the_rule(instrument, library, row):
    clock = library.sim.VirtualClock(0)
    with pytest.raises(quorvin.InputRefused) as refused:
        if isinstance(row.python, str):
            library.sim.VirtualReset(SEEDS[row.python])
        else:
            row.python(instrument)
    assert str(refused.value) == row.words.format(remedy=REMEDIES["python"])
    assert isinstance(refused.value, TypeError) and isinstance(refused.value, ValueError)
    assert library.sim.VirtualClock(0) == clock, "nothing was sent"


@pytest.mark.parametrize("row", [r for r in ROWS if r.panel], ids=[r.name for r in ROWS if r.panel])
def test_the_panel_refuses_with_the_words_of_the_rule(server, library, row):
    path, body = row.panel
    clock = library.sim.VirtualClock(0)
    with pytest.raises(quorvin.InputRefused) as refused:
        server.hooks.request("GET" if body is None else "POST", path, body)
    assert str(refused.value) == row.words.format(remedy=REMEDIES["panel"])
    assert library.sim.VirtualClock(0) == clock, "nothing was sent"


@pytest.mark.parametrize("row", [r for r in ROWS if r.scpi], ids=[r.name for r in ROWS if r.scpi])
def test_scpi_refuses_with_the_words_of_the_rule(server, library, row):
    clock = library.sim.VirtualClock(0)
    answer = server.scpi(row.scpi)
    code, _, text = answer.partition(",")
    assert int(code) == row.scpi_code, answer
    if row.scpi_code == -222:
        assert text == f'"Data out of range;{row.words}"'
    assert library.sim.VirtualClock(0) == clock, "nothing was sent"


def numpy_or_none():
    try:
        import numpy
    except ImportError:  # PyPy's numpy of Debian does not load
        return None
    return numpy


# What all of them take alike: every kind of number Python has, as the tool takes the texts of its value.
TAKEN = [
    (["scope", "volt-div", "1", "5e0"], lambda i, n: i.scope.set_voltdiv(1, n),
     [5, 5.0, decimal.Decimal("5"), decimal.Decimal("5.00"), fractions.Fraction(10, 2)]),
    (["gen", "freq", "1e3"], lambda i, n: i.generator.set_frequency(n),
     [1000, 1000.0, decimal.Decimal("1000"), fractions.Fraction(2000, 2), 1e3]),
]


@pytest.mark.parametrize("arguments, call, numbers", TAKEN, ids=[" ".join(t[0]) for t in TAKEN])
def test_every_kind_of_number_is_taken_as_its_value(instrument, arguments, call, numbers, tmp_path):
    done = subprocess.run([*TOOL_COMMAND, "--sim", *arguments], capture_output=True, text=True, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    numpy = numpy_or_none()
    if numpy is not None:
        numbers = numbers + [numpy.int16(numbers[0]), numpy.float32(numbers[0]), numpy.uint64(numbers[0])]
    answers = {repr(call(instrument, number)) for number in numbers}
    assert len(answers) == 1, answers


def test_scpi_takes_the_numbers_of_ieee_488_2_by_their_value(server, library):
    for command in ('QUOR:CONT "DSOSetVOLTDIV",1,5e0', 'QUOR:CONT "DSOSetVOLTDIV",1,+5', "TIM:SCAL:CODE 12.0"):
        assert server.scpi(command) == '0,"No error"', command


def test_numpy_numbers_and_bools_are_taken_and_refused_as_python_s(instrument):
    numpy = numpy_or_none()
    if numpy is None:
        pytest.skip("no numpy that loads in this Python")
    instrument.scope.set_voltdiv(numpy.int64(1), numpy.uint8(5))
    assert instrument.generator.set_frequency(numpy.float32(1000)).requested == 1000.0
    instrument.generator.load(numpy.array([1, 2, 3], dtype=numpy.uint16))
    for refused in (numpy.bool_(True), True):
        with pytest.raises(quorvin.InputRefused, match="^DSOSetVOLTDIV sel must be a whole number from 0 to 255, "
                                                       "not True$"):
            instrument.scope.set_voltdiv(refused, 5)
        with pytest.raises(quorvin.InputRefused, match="^sample 1 must be a whole number from 0 to 65535, not True$"):
            instrument.generator.load([1, refused])
    with pytest.raises(quorvin.InputRefused, match="^sample 0 must be a whole number from 0 to 65535, not True$"):
        instrument.generator.load(numpy.array([True, False]))
    with pytest.raises(quorvin.InputRefused, match="^sample 1 must be a whole number from 0 to 65535, not 70000$"):
        instrument.generator.load(numpy.array([1, 70000]))


def test_the_limits_come_from_one_table_in_every_front_end(server):
    """The panel's limits are the table Python has (both generated from the header and the limit lines), and the
    tool's help states them."""
    assert server.hooks.request("GET", "/api/controls")["limits"] == rules.LIMITS
    limits = rules.LIMITS

    def help_text(*arguments):
        return subprocess.run([*TOOL_COMMAND, *arguments, "--help"], capture_output=True, text=True).stdout

    assert f"Slot of the instrument, 0-{limits['QUORVIN_DEVICE_LIST_SIZE'] - 1}" in help_text()
    shape = help_text("gen", "shape")
    assert f"1 to {limits['QUORVIN_DOWNLOAD_MAX_SAMPLES']} (default {limits['QUORVIN_GENERATOR_MAX_POINTS']}" in shape
    assert f"0 to {limits['full_scale_volts']}" in shape
    assert f"0 to {limits['most_interval']}" in help_text("dmm")
    assert f"at most {limits['QUORVIN_GENERATOR_MAX_HZ']}" in help_text("gen", "freq")


def test_the_largest_plan_is_the_shape_every_front_end_draws_by_default(tmp_path):
    """gen shape without --points draws the planner's largest table, as the panel does before any plan."""
    state = tmp_path / "lab.state"
    done = subprocess.run([*TOOL_COMMAND, "--sim-state", str(state), "gen", "shape", "sine"], capture_output=True,
                          text=True, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert f"of {rules.LIMITS['QUORVIN_GENERATOR_MAX_POINTS']} points" in done.stdout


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
