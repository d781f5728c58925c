#!/usr/bin/env python3
"""Counts one test run from ctest's JUnit report (ctest --output-junit, the test presets' outputJUnitFile).

    test-summary.py WORKFLOW CTEST_JUNIT [--seconds S] [--json FILE] [--failed-before-tests] [--fresh]
    test-summary.py --total FILE [--seconds S]

Every ctest entry counts once as passed, failed or skipped, except a pytest entry (the Python tests: one ctest
entry per test file), which counts its test cases from pytest's own JUnit report, junit/pytest/<entry>.xml in
the same build tree, so that a skipped case inside a file is counted as skipped. Skipped means the test said so
(SKIP_RETURN_CODE, GoogleTest's SKIPPED, pytest.skip); a test that could not start (no executable, a failed
fixture) is a failure. Prints one line per skipped test with its reason, one per failure, and
"WORKFLOW: N passed, N failed[, N skipped]"; with --json appends the counts to FILE (a list, one object per
workflow). --total sums the workflows of FILE into the closing line "N passed, N failed[, N skipped]" and stamps
FILE with the date, the machine's CPU and the whole run's seconds. The summary also keeps how many processors
the run could use (fewer than the machine's under taskset), the commit it tested and, with --fresh, that a
workflow's build tree was new (configured and built from nothing). The exit code is 0 when nothing failed.
"""
import argparse
import datetime
import platform
import json
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

SKIPPED_BY_TEST = ("SKIP_RETURN_CODE", "SKIP_REGULAR_EXPRESSION_MATCHED")


def skip_reason(output: str) -> str:
    """The reason a test gave for its skip: GoogleTest's line after "Skipped", else its last line of output."""
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    for index, line in enumerate(lines):
        if line.endswith(": Skipped") and index + 1 < len(lines):
            return lines[index + 1]
    return lines[-1] if lines else "no reason given"


def pytest_cases(path: str):
    """(name, outcome, reason) for every case of a pytest JUnit report."""
    root = ElementTree.parse(path).getroot()
    for case in root.iter("testcase"):
        name = case.get("classname", "") + "::" + case.get("name", "")
        skipped = case.find("skipped")
        problem = case.find("failure")
        if problem is None:
            problem = case.find("error")
        if problem is not None:
            yield name, "failed", problem.get("message", "")
        elif skipped is not None:
            yield name, "skipped", skipped.get("message", "") or "no reason given"
        else:
            yield name, "passed", ""


def ctest_cases(path: str):
    """(name, outcome, reason, pytest report or None) for every entry of ctest's JUnit report."""
    root = ElementTree.parse(path).getroot()
    build = os.path.dirname(os.path.dirname(os.path.abspath(path)))
    try:  # a pytest report older than this run is left over from another
        started = datetime.datetime.fromisoformat(root.get("timestamp", "")).timestamp() - 1
    except ValueError:
        started = 0
    for case in root.iter("testcase"):
        name = case.get("name", "")
        status = case.get("status", "")
        output = case.findtext("system-out") or ""
        report = os.path.join(build, "junit", "pytest", name + ".xml")
        report = report if os.path.isfile(report) and os.path.getmtime(report) >= started else None
        if status == "run":
            yield name, "passed", "", report
        elif status == "disabled":
            yield name, "skipped", "disabled in the build", report
        elif status == "notrun":
            skipped = case.find("skipped")
            message = skipped.get("message", "") if skipped is not None else ""
            if message.startswith(SKIPPED_BY_TEST):
                yield name, "skipped", skip_reason(output), report
            else:
                yield name, "failed", message or "not run", report
        else:
            yield name, "failed", (output.strip().splitlines() or ["failed"])[-1], report


def counts_line(counts) -> str:
    line = f"{counts['passed']} passed, {counts['failed']} failed"
    if counts["skipped"]:
        line += f", {counts['skipped']} skipped"
    return line


def cpu() -> str:
    """The machine's CPU model and its number of processors, for the figures."""
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as info:
            for line in info:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} processors"


def commit() -> str:
    """The commit the run tests (HEAD), with "and changes" when the tree holds any; empty outside git."""
    try:
        head = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                              check=True).stdout.strip()
        changes = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"], capture_output=True,
                                 text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return ""
    return head + (" and changes" if changes else "")


def cores() -> int:
    """The processors this process may run on: the machine's, or fewer under taskset."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def write_json(path: str, value) -> None:
    with open(path + ".partial", "w", encoding="utf-8") as out:
        json.dump(value, out, indent=1)
        out.write("\n")
    os.replace(path + ".partial", path)


def total(path: str, seconds) -> int:
    with open(path, encoding="utf-8") as existing:
        summary = json.load(existing)
    counts = {key: sum(run[key] for run in summary["workflows"]) for key in ("passed", "failed", "skipped")}
    summary["total"] = {**counts, "seconds": seconds}
    write_json(path, summary)
    print(counts_line(counts))
    return 1 if counts["failed"] else 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("workflow", nargs="?")
    parser.add_argument("junit", nargs="?")
    parser.add_argument("--seconds", type=int)
    parser.add_argument("--json")
    parser.add_argument("--total")
    parser.add_argument("--failed-before-tests", action="store_true")
    parser.add_argument("--fresh", action="store_true")
    options = parser.parse_args()
    if options.total:
        return total(options.total, options.seconds)
    if not options.workflow or not options.junit:
        parser.error("give WORKFLOW and CTEST_JUNIT, or --total FILE")

    counts = {"passed": 0, "failed": 0, "skipped": 0}
    entries = 0
    problems = []
    if options.failed_before_tests or not os.path.isfile(options.junit):
        counts["failed"] = 1
        problems.append(("failed", options.workflow, "failed before its tests"))
    else:
        for name, outcome, reason, report in ctest_cases(options.junit):
            entries += 1
            if report is None:
                counts[outcome] += 1
                if outcome != "passed":
                    problems.append((outcome, name, reason))
                continue
            cases = list(pytest_cases(report))
            for case, case_outcome, case_reason in cases:
                counts[case_outcome] += 1
                if case_outcome != "passed":
                    problems.append((case_outcome, name + " " + case, case_reason))
            if outcome == "failed" and not any(case[1] == "failed" for case in cases):
                counts["failed"] += 1  # pytest itself failed (no cases, a crash, a timeout)
                problems.append(("failed", name, reason))
        if entries == 0:
            counts["failed"] += 1
            problems.append(("failed", options.workflow, "ran no tests"))

    for outcome, name, reason in sorted(problems):
        print(f"{options.workflow}: {outcome}: {name}: {reason}")
    print(f"{options.workflow}: {counts_line(counts)}")

    if options.json:
        summary = {"date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
                   "cpu": cpu(), "cores": cores(), "commit": commit(),
                   "as": "root" if os.geteuid() == 0 else "a normal user",
                   "workflows": []}
        if os.path.isfile(options.json):
            with open(options.json, encoding="utf-8") as existing:
                summary = json.load(existing)
        summary["workflows"] = [run for run in summary["workflows"] if run["workflow"] != options.workflow]
        summary["workflows"].append({"workflow": options.workflow, "ctest_entries": entries, **counts,
                                     "seconds": options.seconds, "fresh": options.fresh,
                                     "skipped_tests": [{"name": name, "reason": reason} for outcome, name, reason
                                                       in problems if outcome == "skipped"]})
        write_json(options.json, summary)
    return 1 if counts["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
