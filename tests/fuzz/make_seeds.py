#!/usr/bin/env python3
"""Writes the seed corpora under tests/fuzz/corpus/<target>/: for each target a few inputs that run its
transaction to the end the way a sound instrument would, so that the fuzzer starts from the successful paths.

Layout of an input (see hostile_device.h): the target's own parameters first, then one decision per device
call: open and write one byte each (0 succeeds), a read one control byte (0: deliver all that was asked)
followed by the bytes delivered; the slot query four bytes, the bitmap.

    python3 tests/fuzz/make_seeds.py          # rewrites the seed files; new inputs the fuzzer finds stay in build/
    python3 tests/fuzz/make_seeds.py --check  # exit status 1, naming them, when a seed file is not what it writes
"""
import pathlib
import struct
import sys

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"
MANIFEST = pathlib.Path(__file__).resolve().parents[2] / "exports" / "exports.txt"

OK = b"\x00"


def u32(value):
    return struct.pack("<I", value & 0xFFFFFFFF)


def read(content, asked):
    """A read that delivers everything asked: the control byte, then `asked` bytes."""
    return b"\x00" + bytes(content)[:asked].ljust(asked, b"\x00")


def command(reply):
    """One command transaction: open, write, a 64-byte reply, close."""
    return OK + OK + read(reply, 64)


def block(number, data):
    """One block read: open, the request, the preamble read of `number` bytes, then 64-byte data reads."""
    out = OK + OK + read(b"\x55" * number, number)
    for offset in range(0, len(data), 64):
        out += read(data[offset:offset + 64], 64)
    return out


ACK = b"\x84\x00\x00\x00" + b"\x3c" * 60


def dmm_frame(sign=b"+", digits=b"1234", point=b"1", b8=0x10, b9=0, b10=0, b11=0x80, bar=5, aux=12345,
              tail=b"\x04\x07\x09"):
    return (b"\x00" + sign + digits + b"\x00" + point + bytes([b8, b9, b10, b11, bar]) + b"\x00\x00" +
            struct.pack("<i", aux) + tail)


DMM_FRAMES = {
    "voltage-manual-range": dmm_frame(),
    "current-milliamperes": dmm_frame(point=b"2", b10=0x40, b11=0x40),
    "resistance-prefix-4": dmm_frame(point=b"4", b10=0x20, b11=0x20),
    "capacitance": dmm_frame(b9=0x02, b11=0x04),
    "overload": dmm_frame(digits=b"?0:?", point=b"2"),
    "negative-unknown-point": dmm_frame(sign=b"-", digits=b" 123", point=b"3"),
    "no-function-refused": dmm_frame(b11=0),
}


def device_info_block():
    words = [0] * 88
    words[0:3] = [0x0102, 0x0201, 0x0302]
    for i, ch in enumerate(b"QUORVIN"):
        words[3 + i] = ch
    for i in range(25):
        words[23 + i] = ord("a") + i
    words[43], words[45] = 0x4343, 0x4545
    words[47], words[48], words[50], words[51], words[53], words[54] = map(ord, "123109")
    return b"".join(struct.pack("<H", w) for w in words)


def pattern(length, step):
    return bytes((i * step + 1) & 0xFF for i in range(length))


def seeds():
    handle = u32(3)
    yield "transport", "set-acknowledged", bytes([0]) + handle + u32(17) + u32(0x10005) + u32(0) + b"\x08" + command(ACK)
    yield "transport", "get-status", bytes([1]) + handle + u32(6) + u32(0) + u32(0) + b"\x08" + command(pattern(64, 3))
    yield "transport", "exchange", bytes([2]) + handle + u32(73) + u32(10) + u32(0) + b"\x08" + command(ACK)
    yield "transport", "block-read-176", bytes([3]) + handle + u32(0) + u32(0) + u32(176) + b"\x06" + block(6, pattern(176, 5))
    yield "transport", "chunked-write-10000", bytes([4]) + handle + u32(0) + u32(0) + u32(10000) + b"\x08" + OK + OK * 3
    yield "transport", "device-list", bytes([5]) + handle + u32(2) + u32(0) + u32(0) + b"\x08" + u32(0x405) + OK

    for name, frame in DMM_FRAMES.items():
        yield "dmm_get_info", name, handle + block(8, frame)
        yield "dmm_frame", name, frame
    yield "dmm_get_info", "open-fails", handle + b"\x0f"

    yield "device_info", "block", handle + block(6, device_info_block())
    yield "device_info_block", "block", device_info_block()
    # The settings and the screen are long; past the end of the input the device delivers zeros.
    yield "upload_setting", "first-reads", handle + block(3, pattern(640, 7))
    yield "screen_shoot", "first-reads", b"\x00" + handle + block(5, pattern(640, 13))
    yield "screen_shoot", "file-cannot-be-created", b"\x01" + handle + block(5, pattern(128, 13))

    announce = command(ACK)
    yield "download", "5000-samples", handle + u32(5000) + announce + OK + OK * 3
    yield "download", "count-with-high-bits", handle + u32(0x12345) + announce + OK + OK * 5
    yield "download", "announcement-refused", handle + u32(1000) + command(b"\x85")

    for name, frequency in [("1000-hz", 1000.0), ("1-hz", 1.0), ("48828.125-hz", 48828.125),
                            ("100000-hz", 100000.0), ("100001-hz", 100001.0), ("20-mhz", 2e7), ("200-mhz", 2e8),
                            ("below-1-hz", 0.5), ("negative", -2500.0)]:
        yield "frequency_plan", name, struct.pack("<d", frequency) + handle + command(ACK)


def manifest_order():
    """The exports in the order of the manifest, which is the mixed target's table (generated from it)."""
    lines = MANIFEST.read_text().splitlines()
    return [line.split()[0] for line in lines if line.strip() and not line.startswith("#")]


def mixed(export, a=0, b=0, frequency=0.0, file_choice=0):
    """The mixed target's parameters: which export (its place in the table), no null pointer, handle 3."""
    place = manifest_order().index(export)
    return bytes([place, 0]) + u32(3) + u32(a) + u32(b) + struct.pack("<d", frequency) + bytes([file_choice])


def mixed_seeds():
    yield "device-list", mixed("ZRGetUSBDeviceList") + u32(0x405)
    yield "get-status", mixed("DSOGetStatus") + command(pattern(64, 3))
    yield "set-volts-per-division", mixed("DSOSetVOLTDIV", 1, 5) + command(ACK)
    yield "read-tdc", mixed("ZRReadTDC") + command(b"\x78\x56\x34\x12")
    yield "ets-update", mixed("ZRGetETSUpdate") + command(b"\x01")
    yield "multimeter-reading", mixed("DMMGetInfo") + block(8, DMM_FRAMES["voltage-manual-range"])
    yield "device-information", mixed("ZRGetDeviceInfo") + block(6, device_info_block())
    yield "screenshot-to-dev-null", mixed("ZRScreenShoot") + block(5, pattern(256, 13))
    yield "settings-upload", mixed("DSOUploadSetting") + block(3, pattern(256, 7))
    yield "frequency", mixed("DDSSetFrequency", frequency=1000.0) + command(ACK)
    yield "download", mixed("DDSDownload", a=3000) + command(ACK) + OK + OK * 2


def main():
    check = sys.argv[1:] == ["--check"]
    stale = []
    for target, name, data in list(seeds()) + [("mixed", name, data) for name, data in mixed_seeds()]:
        path = CORPUS / target / name
        if check:
            if not path.is_file() or path.read_bytes() != data:
                stale.append(f"{target}/{name}")
            continue
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    if stale:
        print("seeds that python3 tests/fuzz/make_seeds.py would write otherwise (the manifest changed?): "
              + ", ".join(stale))
        sys.exit(1)


if __name__ == "__main__":
    main()
