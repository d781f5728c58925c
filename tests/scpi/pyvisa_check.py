"""The SCPI session's answers read, and its input written, by PyVISA's own block and number code.

PyVISA (Debian's python3-pyvisa) formats the blocks that write_binary_values sends and parses the answers of
query_ascii_values and query_binary_values; here those functions meet the session directly, without a socket:
the transcript program runs one session against the fake instrument.
"""
import subprocess
import sys

try:
    from pyvisa import util
except ImportError as missing:
    print(f"skipped: PyVISA is not installed ({missing})")
    sys.exit(77)

transcript = sys.argv[1]
samples = [0, 1, 32768, 65535, 10, 13, 59, 34]  # newline, carriage return, ';' and '"' as low bytes
block = util.to_ieee_block(samples, datatype="H", is_big_endian=False)
# What write_binary_values('DATA ', 200000 samples, 'H') sends: a block beyond the session's bound, full of
# 0x0A bytes and with a command hidden in it. It is skipped by its length with one -223, nothing in it runs.
large = util.to_ieee_block([0x0A0A] * 500 + [0x4F0A, 0x5455, 0x2050, 0x4E4F, 0x0A0A] + [0x0A0A] * 199495,
                           datatype="H", is_big_endian=False)
assert b"\nOUTP ON\n" in large and large[:8] == b"#6400000", large[:8]
client = (b"SOUR:DATA " + large + b"\n"
          b"SYST:ERR:ALL?\n"
          b"*IDN?\n"
          b"MEAS:VOLT:DC?\n"
          b"SOUR:FREQ 2.5MHZ;FREQ?\n"
          b"HCOP:SDUM:DATA? PNG\n"
          b"SOUR:DATA " + block + b"\n"
          b"SOUR:FUNC?\n"
          b"MEASure:RESistance? 1.5MOHM\n"
          b"NO:SUCH:HEADER\n"
          b"SYST:ERR?\n")
run = subprocess.run([transcript], input=client, capture_output=True, check=True)
calls = run.stderr.decode().splitlines()


def take_line(data):
    end = data.index(b"\n")
    return data[:end].decode("ascii"), data[end + 1:]


out = run.stdout
errors, out = take_line(out)
assert errors.startswith('-223,"Too much data') and errors.count(",") == 1, errors
idn, out = take_line(out)
assert idn.split(",") == ["Quorvin", "QV-100", "SN0001", "1.2.3"], idn
meter, out = take_line(out)
assert util.from_ascii_block(meter) == [1.652], meter
frequency, out = take_line(out)
assert util.from_ascii_block(frequency) == [2e6], frequency
screen = util.from_ieee_block(out, datatype="B")
assert bytes(screen) == b"\x89PNG\r\n\x1a\n", screen
offset, length = util.parse_ieee_block_header(out)
out = out[offset + length:]
assert out[:1] == b"\n", out
shape, out = take_line(out[1:])
assert shape == "USER", shape
resistance, out = take_line(out)
assert util.from_ascii_block(resistance) == [1.652], resistance
error, out = take_line(out)
code, text = error.split(",", 1)
assert (int(code), text) == (-113, '"Undefined header"'), error
assert out == b"", out

loaded = "LoadWaveform(" + ",".join(str(s) for s in samples) + ")"
assert loaded in calls, calls
assert not any(call.startswith("SetOutput") for call in calls), calls
assert sum(call.startswith("LoadWaveform") for call in calls) == 1, calls
assert "SetMeterRange(Resistance,2e+06)" in calls, calls
print("PyVISA read and wrote every block and number")
