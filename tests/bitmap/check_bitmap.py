"""Reads the screen bitmap with Pillow, a reader of its own, and checks what it sees.

Usage: check_bitmap.py WRITER, where WRITER is the program that captures the known screen into a file: pixel
k (k = 320 * row + column, row 0 stored first and so the bottom row of the picture) has the value
(column + row // 15) % 16.
"""
import os
import subprocess
import sys
import tempfile

from PIL import Image

# The palette as red, green, blue.
PALETTE = [
    (0x00, 0x00, 0x00), (0x21, 0x21, 0x21), (0x42, 0x42, 0x42), (0xFF, 0xFF, 0x00),
    (0xFF, 0x84, 0x00), (0x00, 0xFF, 0x00), (0x00, 0xFF, 0xFF), (0x5A, 0x84, 0xBD),
    (0x84, 0x00, 0xFF), (0xFF, 0xFF, 0xFF), (0xFF, 0x00, 0x00), (0xA5, 0xA5, 0xA5),
    (0x5A, 0x6B, 0x5A), (0x8C, 0xBD, 0x7B), (0x00, 0x00, 0x00), (0x00, 0x00, 0x00),
]


def main():
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "screen.bmp")
        subprocess.run([sys.argv[1], path], check=True)
        problems = []
        if os.path.getsize(path) != 230454:
            problems.append(f"file size {os.path.getsize(path)}")
        with Image.open(path) as image:
            if image.format != "BMP" or image.size != (320, 240) or image.mode != "RGB":
                problems.append(f"read as {image.format} {image.size} {image.mode}")
            raw_mode, stride, direction = image.tile[0][3]
            if (raw_mode, stride, direction) != ("BGR", 960, -1):
                problems.append(f"pixels stored as {raw_mode}, rows of {stride} bytes, direction {direction}")
            pixels = image.load()
            wrong = 0
            for row in range(240):
                for column in range(320):
                    expected = PALETTE[(column + row // 15) % 16]
                    seen = pixels[column, 239 - row]
                    if seen != expected:
                        wrong += 1
                        if wrong <= 5:
                            problems.append(f"row {row} column {column}: {seen}, expected {expected}")
            if wrong:
                problems.append(f"{wrong} pixels differ")
        for problem in problems:
            print(problem)
        return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
