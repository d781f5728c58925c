"""The package as a type checker sees it (Debian's mypy): the package itself checks clean on Linux and Windows,
and a user's script sees every control method with the header's parameter names, so that a wrong argument is
caught before it runs."""
import os
import textwrap

import pytest

import quorvin

mypy = pytest.importorskip("mypy.api", reason="needs mypy (Debian package mypy)")

PACKAGE = os.path.dirname(os.path.abspath(quorvin.__file__))

# Each line of the script, with the error code mypy must give for it (None: none).
SCRIPT = [
    ("import quorvin", None),
    ("instrument = quorvin.open(sim=True)", None),
    ("instrument.scope.set_voltdiv(sel=1, val=5)", None),
    ("instrument.scope.set_time_base(0, 12)", None),
    ("instrument.meter.set_measure_mode(0)", None),
    ("instrument.generator.set_power_on(1)", None),
    ("instrument.write_wave_cal_data([1, 2, 3, 4])", None),
    ("quorvin.connect('http://127.0.0.1:8080').scope.set_coupling(1, 0)", None),
    ("instrument.scope.set_voltdiv('1', 5)", "arg-type"),
    ("instrument.scope.set_voltdiv(1)", "call-arg"),
    ("instrument.scope.set_voltdiv(sel=1, value=5)", "call-arg"),
    ("instrument.scope.set_volt_div(1, 5)", "attr-defined"),
    ("instrument.meter.set_voltdiv(1, 5)", "attr-defined"),
    ("answer: int = instrument.scope.set_voltdiv(1, 5)", "func-returns-value"),
]


def check(paths, cache):
    out, err, status = mypy.run(["--show-error-codes", "--no-error-summary", "--no-color-output",
                                 "--cache-dir", str(cache), *paths])
    return out + err, status


def test_the_package_checks_clean_for_linux_and_windows(tmp_path):
    # No Windows Python here: the type checker is what reads the package's Windows paths (the os functions
    # Windows lacks) on this machine. The package's WINDOWS is sys.platform == "win32".
    for platform, windows in (("linux", "--always-false"), ("win32", "--always-true")):
        output, status = check(["--platform", platform, windows, "WINDOWS", PACKAGE], tmp_path / platform)
        assert status == 0, platform + "\n" + output


def test_a_script_sees_every_control_with_its_parameters(tmp_path, monkeypatch):
    script = tmp_path / "script.py"
    script.write_text("\n".join(line for line, _ in SCRIPT) + "\n")
    monkeypatch.setenv("MYPYPATH", os.path.dirname(PACKAGE))
    output, _ = check([str(script)], tmp_path / "cache")
    found = {}
    for line in output.splitlines():
        # script.py:9: error: Argument 1 to "set_voltdiv" of "ScopeControls" has incompatible type ... [arg-type]
        where, _, rest = line.partition(": error: ")
        if rest and where.rsplit(":", 1)[0].endswith("script.py"):
            found[int(where.rsplit(":", 1)[1])] = rest.rsplit("[", 1)[1].rstrip("]")
    expected = {number: code for number, (_, code) in enumerate(SCRIPT, 1) if code}
    assert found == expected, textwrap.indent(output, "  ")
