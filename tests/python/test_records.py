"""The ctypes records against the C compiler's layout of the header, and the import-time check."""

import ctypes
import subprocess

import pytest

from conftest import LAYOUT
from quorvin import QuorvinError, _exports, lib


def c_layout():
    records, fields = {}, {}
    for line in subprocess.run([str(LAYOUT)], check=True, capture_output=True, text=True).stdout.splitlines():
        words = line.split()
        if len(words) == 2:
            records[words[0]] = int(words[1])
        else:
            fields.setdefault(words[0], {})[words[1]] = (int(words[2]), int(words[3]))
    return records, fields


def test_every_field_has_the_offset_and_size_the_compiler_gives_it():
    records, fields = c_layout()
    assert set(records) == set(lib.RECORDS)
    for name, size in records.items():
        record = lib.RECORDS[name]
        assert ctypes.sizeof(record) == size, name
        assert [f[0] for f in record._fields_] == list(fields[name]), f"{name}: fields or their order differ"
        for field, (offset, field_size) in fields[name].items():
            descriptor = getattr(record, field)
            assert (descriptor.offset, descriptor.size) == (offset, field_size), f"{name}.{field}"


def test_the_generated_table_holds_every_assertion_of_the_header():
    _, fields = c_layout()
    assert set(_exports.LAYOUTS) == set(lib.RECORDS)
    for name, (size, offsets) in _exports.LAYOUTS.items():
        assert offsets, name
        for field, offset in offsets:
            assert fields[name][field][0] == offset


def tampered(record, change):
    layouts = {name: (size, tuple(offsets)) for name, (size, offsets) in _exports.LAYOUTS.items()}
    size, offsets = layouts[record]
    layouts[record] = change(size, offsets)
    return layouts


@pytest.mark.parametrize(
    "layouts, message",
    [
        (tampered("DmmInfo", lambda size, offsets: (size + 4, offsets)), "DmmInfo is 36 bytes here but 40"),
        (tampered("DmmInfo", lambda size, offsets: (size, offsets + (("reading", 8),))),
         "DmmInfo.reading is at offset 4"),
        (tampered("DeviceInfo", lambda size, offsets: (size, offsets + (("serial", 0),))),
         "DeviceInfo.serial is missing"),
        ({"ScopeTrace": (8, ())}, "record ScopeTrace that quorvin.lib does not define"),
    ],
)
def test_a_layout_that_differs_from_the_header_raises(layouts, message):
    lib.check_layouts()  # the real table passes
    with pytest.raises(QuorvinError, match=message):
        lib.check_layouts(layouts)


def test_a_package_whose_table_disagrees_with_its_records_does_not_import(tmp_path):
    import os
    import shutil
    import sys

    from conftest import STAGED

    copy = tmp_path / "quorvin"
    shutil.copytree(STAGED, copy)
    table = (copy / "_exports.py").read_text()
    assert '"DmmInfo": (36,' in table
    (copy / "_exports.py").write_text(table.replace('"DmmInfo": (36,', '"DmmInfo": (40,'))
    done = subprocess.run([sys.executable, "-c", "import quorvin"], capture_output=True, text=True,
                          cwd=tmp_path, env={**os.environ, "PYTHONPATH": str(tmp_path)})
    assert done.returncode != 0
    assert "quorvin.errors.QuorvinError: DmmInfo is 36 bytes here but 40 in the C header" in done.stderr
