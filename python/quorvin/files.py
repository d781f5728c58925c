"""Writing a file whole or not at all."""

from __future__ import annotations

import builtins
import os
import sys
import tempfile
from typing import Union

PathLike = Union[str, "os.PathLike[str]"]


def _umask() -> int:
    try:
        with builtins.open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except OSError:
        pass
    return 0o022


def write_atomically(path: PathLike, data: bytes) -> None:
    """Writes `data` to `path` through a temporary file in the same folder and a rename: a reader sees the old
    file or the whole new one, never a part. A symlink at `path` is replaced, not followed."""
    target = os.fspath(path)
    folder = os.path.dirname(os.path.abspath(target))
    prefix = "." + os.path.basename(target) + "."
    descriptor, temporary = tempfile.mkstemp(prefix=prefix, suffix=".partial", dir=folder)
    try:
        with os.fdopen(descriptor, "wb") as stream:
            stream.write(data)
            stream.flush()
            os.fsync(stream.fileno())
        if sys.platform != "win32":
            os.chmod(temporary, 0o666 & ~_umask())
        os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def file_name_bytes(path: str) -> bytes:
    # The library hands the name to the system unchanged: the ANSI code page on Windows.
    return path.encode("mbcs") if sys.platform == "win32" else os.fsencode(path)
