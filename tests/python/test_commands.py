"""The two commands: the test command's counting (scripts/test-summary.py over ctest's and pytest's JUnit
reports) and the package list that the install script and the README share (scripts/packages.txt)."""

import json
import os
import re
import subprocess
import sys
import time

import pytest

from conftest import SOURCE

SUMMARY = SOURCE / "scripts" / "test-summary.py"


def ctest_report(cases):
    """A JUnit report as ctest 3.25 writes it: (name, status, skipped message or None, output)."""
    rows = []
    for name, status, skipped, output in cases:
        inner = f'<skipped message="{skipped}"/>' if skipped else ""
        if status == "fail":
            inner = '<failure message=""/>'
        rows.append(f'<testcase name="{name}" classname="{name}" time="0.1" status="{status}">{inner}'
                    f"<system-out>{output}</system-out></testcase>")
    stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.localtime(time.time() - 5))
    return (f'<?xml version="1.0" encoding="UTF-8"?><testsuite name="t" tests="{len(cases)}" failures="0" '
            f'disabled="0" skipped="0" hostname="" time="1" timestamp="{stamp}">' + "".join(rows) + "</testsuite>")


def pytest_report(cases):
    """A JUnit report as pytest writes it: (name, outcome, message)."""
    rows = []
    for name, outcome, message in cases:
        inner = {"passed": "", "failed": f'<failure message="{message}">x</failure>',
                 "error": f'<error message="{message}">x</error>',
                 "skipped": f'<skipped type="pytest.skip" message="{message}">x</skipped>'}[outcome]
        rows.append(f'<testcase classname="test_x" name="{name}" time="0.01">{inner}</testcase>')
    return '<?xml version="1.0" encoding="utf-8"?><testsuites><testsuite name="pytest">' + "".join(rows) + \
        "</testsuite></testsuites>"


def summarize(tree, *extra):
    done = subprocess.run([sys.executable, str(SUMMARY), "linux", str(tree / "junit" / "linux.xml"), *extra],
                          capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout.splitlines()


GTEST_SKIP = "[ RUN      ] Files.Full\nfiles_test.cpp:194: Skipped\nneeds root and unshare -m\n[  SKIPPED ] Files.Full"

CASES = [
    # what ctest saw, the pytest report beside it (or None), the closing line, the lines before it
    ([("a", "run", None, "")], None, "1 passed, 0 failed", []),
    ([("a", "run", None, ""), ("b", "notrun", "SKIP_RETURN_CODE=77", "line\nno mount namespace here")], None,
     "1 passed, 0 failed, 1 skipped", ["linux: skipped: b: no mount namespace here"]),
    ([("tool.Files.Full", "notrun", "SKIP_REGULAR_EXPRESSION_MATCHED", GTEST_SKIP)], None,
     "0 passed, 0 failed, 1 skipped", ["linux: skipped: tool.Files.Full: needs root and unshare -m"]),
    # a test that cannot start, or whose fixture failed, is a failure although ctest files it as skipped
    ([("gone", "notrun", "Unable to find executable", ""), ("late", "notrun", "Fixture dependency failed", "")],
     None, "0 passed, 2 failed",
     ["linux: failed: gone: Unable to find executable", "linux: failed: late: Fixture dependency failed"]),
    ([("a", "fail", None, "boom")], None, "0 passed, 1 failed", ["linux: failed: a: boom"]),
    # a pytest entry counts its cases: a skip inside a passing file is a skip
    ([("python_test_x", "run", None, "")], [("one", "passed", ""), ("two", "skipped", "no namespace")],
     "1 passed, 0 failed, 1 skipped", ["linux: skipped: python_test_x test_x::two: no namespace"]),
    ([("python_test_x", "fail", None, "")], [("one", "passed", ""), ("two", "error", "fixture")],
     "1 passed, 1 failed", ["linux: failed: python_test_x test_x::two: fixture"]),
    # pytest failed with no failing case (it crashed, or timed out): the entry itself is the failure
    ([("python_test_x", "fail", None, "Timeout")], [("one", "passed", "")], "1 passed, 1 failed",
     ["linux: failed: python_test_x: Timeout"]),
    ([], None, "0 passed, 1 failed", ["linux: failed: linux: ran no tests"]),
]


@pytest.mark.parametrize("ctest, pytest_cases, closing, lines", CASES)
def test_the_summary_counts_what_each_test_said(tmp_path, ctest, pytest_cases, closing, lines):
    (tmp_path / "junit" / "pytest").mkdir(parents=True)
    (tmp_path / "junit" / "linux.xml").write_text(ctest_report(ctest))
    if pytest_cases is not None:
        (tmp_path / "junit" / "pytest" / "python_test_x.xml").write_text(pytest_report(pytest_cases))
    code, out = summarize(tmp_path)
    assert out == lines + ["linux: " + closing]
    assert code == (0 if ", 0 failed" in closing else 1)


def test_a_pytest_report_left_from_an_earlier_run_is_not_counted(tmp_path):
    (tmp_path / "junit" / "pytest").mkdir(parents=True)
    (tmp_path / "junit" / "linux.xml").write_text(ctest_report([("python_test_x", "fail", None, "crashed")]))
    old = tmp_path / "junit" / "pytest" / "python_test_x.xml"
    old.write_text(pytest_report([("one", "passed", "")]))
    os.utime(old, (time.time() - 3600, time.time() - 3600))
    assert summarize(tmp_path) == (1, ["linux: failed: python_test_x: crashed", "linux: 0 passed, 1 failed"])


def test_a_run_without_a_report_and_the_total_of_several(tmp_path):
    summary = tmp_path / "summary.json"
    code, out = summarize(tmp_path, "--json", str(summary), "--seconds", "3")
    assert (code, out) == (1, ["linux: failed: linux: failed before its tests", "linux: 0 passed, 1 failed"])
    (tmp_path / "junit").mkdir()
    (tmp_path / "junit" / "linux.xml").write_text(ctest_report([("a", "run", None, ""),
                                                                 ("b", "notrun", "SKIP_RETURN_CODE=77", "why")]))
    # the same workflow again replaces its counts; the total sums the workflows
    assert summarize(tmp_path, "--json", str(summary), "--seconds", "4")[0] == 0
    done = subprocess.run([sys.executable, str(SUMMARY), "--total", str(summary), "--seconds", "9"],
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "1 passed, 0 failed, 1 skipped\n")
    recorded = json.loads(summary.read_text())
    assert [run["workflow"] for run in recorded["workflows"]] == ["linux"]
    assert recorded["workflows"][0]["skipped_tests"] == [{"name": "b", "reason": "why"}]
    assert recorded["total"] == {"passed": 1, "failed": 0, "skipped": 1, "seconds": 9}
    assert recorded["date"] and recorded["cpu"]


def package_list():
    rows = []
    for line in (SOURCE / "scripts" / "packages.txt").read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            package, command, why = line.split(None, 2)
            rows.append((package, command, why))
    return rows


def test_the_table_of_dependencies_is_the_package_list():
    page = (SOURCE / "docs" / "dependencies.md").read_text()
    section = page.split("## Debian's packages", 1)[1].split("\n## ", 1)[0]
    table = [tuple(cell.strip() for cell in row.strip("|").split("|"))
             for row in section.splitlines() if row.startswith("| `")]
    assert table == [(f"`{package}`", command, why) for package, command, why in package_list()]


def test_the_install_script_reads_the_package_list():
    rows = package_list()
    assert {command for _, command, _ in rows} == {"demo", "test"}

    def listed(command):
        done = subprocess.run(["bash", str(SOURCE / "scripts" / "install-dependencies.sh"), "--list", command],
                              capture_output=True, text=True, timeout=60, check=True)
        return done.stdout.split()

    assert listed("demo") == [package for package, command, _ in rows if command == "demo"]
    assert listed("test") == [package for package, _, _ in rows]
    # the demo installs none of the test tools
    assert not {"wine", "wine32", "chromium", "g++-mingw-w64-i686", "clang", "llvm-14", "valgrind",
                "doxygen", "libbenchmark-dev", "umockdev"} & set(listed("demo"))


WORDS = ["zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven", "twelve"]


def test_the_counts_in_the_documents_are_those_of_the_sources():
    """README.md and docs/ keep counts that follow from the sources only where this test checks them."""
    pages = [SOURCE / "README.md", *sorted((SOURCE / "docs").glob("*.md"))]
    readme = "\n".join(page.read_text() for page in pages if page.name != "figures.md")  # figures.md: measured
    # No page counts the exports, so that adding one (docs/architecture.md) leaves no number to update.
    assert re.findall(r"\b\d+ (?:exports|exported functions|control exports|controls)\b", readme) == []
    targets = re.findall(r"^quorvin_fuzz_target\(", (SOURCE / "tests" / "fuzz" / "CMakeLists.txt").read_text(),
                         re.MULTILINE)
    said = re.findall(r"\b(\w+) targets: ", readme)
    assert said and {WORDS.index(word.lower()) for word in said} == {len(targets)}
