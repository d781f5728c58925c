"""The generator: frequency plans read back from the virtual instrument's state, and waveform round trips."""

import array
import math
import random
import subprocess
import sys
import warnings

import pytest

import quorvin

from conftest import TOOL_COMMAND, remote_only_skip, setting, waveform

# Worked plans: (frequency, divider, points, cycles).
PLANS = [
    (0.5, 48828, 2048, 1), (1, 48828, 2048, 1), (2, 24414, 2048, 1), (50, 976, 2049, 1), (1000, 48, 2083, 1),
    (10000, 4, 2500, 1), (24414, 2, 2048, 1), (30000, 1, 3333, 1), (48828.125, 1, 2048, 1),
    (48828.126, 0, 4095, 1), (50000, 0, 4000, 1), (97656.25, 0, 2048, 1), (100000, 0, 2000, 1),
    (100001, 0, 3999, 2), (200000, 0, 4000, 4), (1000000, 0, 4000, 20), (20000000, 0, 4090, 409),
    (100000000, 0, 4096, 2048), (200000000, 0, 4096, 4096), (48828.125 / 11, 11, 2048, 1),
    (2e8 / 3000, 0, 2999, 1), (2e8 / 2004, 0, 2003, 1),
]


@pytest.mark.parametrize("hz, divider, points, cycles", PLANS)
def test_the_plan_and_the_divider_the_instrument_received(instrument, library, hz, divider, points, cycles):
    plan = instrument.generator.set_frequency(hz)
    assert (plan.divider, plan.points, plan.cycles) == (divider, points, cycles)
    assert setting(library, 60) == divider
    rate = 2e8 if divider == 0 else 1e8 / divider
    assert plan.frequency == pytest.approx(rate * cycles / points, rel=1e-15)
    assert plan.frequency == pytest.approx(max(hz, 1.0), rel=1e-3)  # within a point of what was asked
    assert plan.requested == hz


def test_the_divider_matches_the_instrument_over_many_frequencies(instrument, library):
    rng = random.Random(12)
    frequencies = [2e8 / k for k in range(1, 5000, 7)] + [48828.125 / k for k in range(1, 48829, 97)]
    frequencies += [math.nextafter(f, math.inf) for f in frequencies[1::5]]  # above 200 MHz is refused
    frequencies += [10 ** rng.uniform(0, 8.3) for _ in range(300)]
    for hz in frequencies:
        plan = instrument.generator.set_frequency(hz)
        assert plan.divider == setting(library, 60), hz
        assert 2000 <= plan.points <= 4096 and plan.cycles >= 1, hz


@pytest.mark.parametrize("hz", [0, -5.0, math.nan, math.inf, -math.inf])
def test_frequencies_that_are_not_a_positive_number_are_refused_before_any_call(instrument, library, hz):
    clock = library.sim.VirtualClock(0)
    with pytest.raises(ValueError):
        instrument.generator.set_frequency(hz)
    assert library.sim.VirtualClock(0) == clock and setting(library, 60) == 48  # nothing sent


@pytest.mark.parametrize("hz", [2e9, 1e9, math.nextafter(2e8, math.inf), "1000", True, None])
def test_a_frequency_above_the_generators_or_not_a_number_is_refused_and_sends_nothing(instrument, library, hz):
    with pytest.raises(ValueError, match="^the frequency must be a number of hertz above 0 and at most 200000000$"):
        instrument.generator.set_frequency(hz)
    assert setting(library, 60) == 48
    assert instrument.generator.set_frequency(2e8).divider == 0  # the limit itself plays


# Frequencies whose plans warn (or do not), as the tool's gen freq and the panel warn.
WARNED = [110e6, 150e6, 0.001, 1000, 3e6, 48828.126, 199999999.5, 200e6]


@pytest.mark.parametrize("hz", WARNED)
def test_a_plan_warns_in_the_tools_words(instrument, hz, tmp_path):
    done = subprocess.run([*TOOL_COMMAND, "--sim", "gen", "freq", repr(hz)], capture_output=True, text=True,
                          cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    said = [line[len("quorvin: warning: "):] for line in done.stderr.splitlines()]
    assert all(line.startswith("quorvin: warning: ") for line in done.stderr.splitlines()), done.stderr
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        plan = instrument.generator.set_frequency(hz)
    assert list(plan.warnings) == said
    assert [str(w.message) for w in caught if issubclass(w.category, quorvin.PlanWarning)] == said
    assert all(issubclass(w.category, quorvin.QuorvinWarning) for w in caught)
    if hz == 110e6:
        assert said == ["2252 cycles in 4094 points is above half the sample rate: the output is not the shape "
                        "downloaded"]


SINE = [round(32767.5 + 32767.5 * math.sin(2 * math.pi * k / 2083)) for k in range(2083)]


@pytest.mark.parametrize(
    "samples",
    [SINE, tuple(SINE), range(0, 65536, 16), array.array("H", SINE), [0xFFFF] * 65535],
    ids=["list", "tuple", "range", "array", "longest"],
)
def test_a_download_reaches_the_instrument_sample_for_sample(instrument, library, samples):
    instrument.generator.load(samples)
    assert waveform(library) == list(samples)


def test_a_generator_session_round_trips_through_the_saved_state(instrument, library, tmp_path):
    remote_only_skip(library, "the state is saved to a file of this process; the server takes no path")
    generator = instrument.generator
    plan = generator.set_frequency(1000)
    generator.load(SINE[: plan.points])
    generator.set_power_on(value=1)
    generator.set_sync_out(1)
    state = tmp_path / "lab.state"
    assert library.sim.VirtualSaveState(str(state).encode()) == 0
    lines = state.read_text().splitlines()
    assert "slot 0 set 60 0 48" in lines and "slot 0 set 59 0 1" in lines and "slot 0 set 58 0 1" in lines
    saved = next(line.split() for line in lines if line.startswith("slot 0 waveform "))
    assert int(saved[3]) == 2083 and [int(word) for word in saved[4:]] == SINE[:2083]
    # ...and loaded into a fresh instrument, the same state answers again.
    library.sim.VirtualReset(1)
    assert waveform(library) == []
    assert library.sim.VirtualLoadState(str(state).encode()) == 0
    assert waveform(library) == SINE[:2083] and setting(library, 59) == 1


@pytest.mark.parametrize(
    "samples, error",
    [([0, 65536], ValueError), ([-1], ValueError), ([0] * 65536, ValueError), ([1.5], TypeError),
     (["1"], TypeError), (b"\x01\x02", TypeError), ("12", TypeError), ([], ValueError)],
    ids=["too-big", "negative", "too-many", "float", "text", "bytes", "string", "empty"],
)
def test_samples_that_do_not_fit_are_refused_and_nothing_is_sent(instrument, library, samples, error):
    instrument.generator.load([1, 2, 3])
    with pytest.raises(error):
        instrument.generator.load(samples)
    assert waveform(library) == [1, 2, 3]


def test_numpy_arrays_when_numpy_is_there_and_no_numpy_needed_otherwise(instrument, library):
    try:
        import numpy
    except ImportError:
        assert "numpy" not in sys.modules  # the package never imports it
        instrument.generator.load(array.array("H", [5, 6]))
        assert waveform(library) == [5, 6]
        return
    instrument.generator.load(numpy.arange(0, 65536, 64, dtype=numpy.int64))
    assert waveform(library) == list(range(0, 65536, 64))
    instrument.generator.load(numpy.zeros(4, dtype=float))  # whole values, as any whole number
    assert waveform(library) == [0, 0, 0, 0]
    with pytest.raises(quorvin.InputRefused, match="^sample 2 must be a whole number from 0 to 65535, not 0.5$"):
        instrument.generator.load(numpy.array([0, 1, 0.5]))
    with pytest.raises(ValueError):
        instrument.generator.load(numpy.array([70000]))
