"""Writing a user's file: the same rules as the tool's writer (files/user_file.h), checked by the same table of
targets (tests/support/file_targets.txt).

What stands at the path decides what happens:

- nothing: a new file with the usual permissions (0666 less the umask); a dangling symbolic link makes the
  file it names;
- a regular file: replaced atomically through a temporary file beside it (made exclusively under a short
  unpredictable name, so that names of up to 255 bytes work), which gets the old file's mode and owner, is
  flushed and renamed over it;
- a symbolic link: followed to the file it finally names, which is then treated as here; the link stays;
- a file with several names (hard links): rewritten in place, so that every name sees the new bytes. Room for
  them is reserved first, as the tool reserves it (fallocate on Linux, which keeps the file's size; elsewhere
  the free space is compared), so that a full disk leaves the file as it was; then the bytes are written over
  the old ones and the file is cut to their length; it is never emptied first. A Python host cannot hold its
  own signals as the tool does: a KeyboardInterrupt or a SIGTERM in the middle of this rewrite may leave the
  new bytes' first part over the old file's rest;
- a character device: written straight through;
- a FIFO, a socket, a folder, a block device or a loop of links: refused, and left as it is.

A file or folder that cannot be written is refused with the system's reason (an OSError whose ``filename`` is
the user's path, never the temporary file) and the old file is left as it was; so is a full disk. A failure
or a KeyboardInterrupt leaves no temporary file; a SIGTERM that Python does not handle ends the process at
once and may leave one (``NAME.partial-XXXXXXXX``) beside the target.

The library writes a screen into a file it names; capture_file() gives it a private one in the temporary
folder, the tool's: TMPDIR, or /tmp when TMPDIR is unset or empty (on Windows, the system's, as tempfile
finds it). A TMPDIR that cannot take the file (missing, not a folder, read-only, full) is refused with the
tool's words, naming the folder; no other folder is tried. On Linux the file has no name at all (O_TMPFILE,
reached by the library through /proc/self/fd), so that nothing is left in TMPDIR whatever ends the process.
"""

from __future__ import annotations

import builtins
import ctypes
import errno
import os
import secrets
import stat
import sys
import tempfile
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Iterator, Optional, Union

from . import _exports

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

WINDOWS = sys.platform == "win32"
# At most this much of the file's own name goes into its temporary's name.
_STEM_BYTES = 32


def _umask() -> int:
    try:
        with builtins.open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except OSError:
        pass
    return 0o022


def _name(path: PathLike) -> bytes:
    """The path as the system's bytes (a str, bytes or path-like object), or TypeError naming what it got."""
    try:
        name = os.fspath(path)
    except TypeError:
        raise TypeError(f"a file name must be a str, bytes or path-like object, not {type(path).__name__}") from None
    return os.fsencode(name)


def _error(number: int, reason: str, path: bytes) -> OSError:
    error = OSError(number, reason, os.fsdecode(path))
    return error


@dataclass(frozen=True)
class Destination:
    """What stands at a user's path: `kind` is "new", "file", "linked" (several names) or "device"."""

    given: bytes
    name: bytes  # the file that is written: every symbolic link followed
    kind: str


def _stem(base: bytes) -> bytes:
    stem = base[:_STEM_BYTES]
    while stem and len(stem) < len(base) and (base[len(stem)] & 0xC0) == 0x80:
        stem = stem[:-1]  # cut at a character boundary of UTF-8
    return stem


def examine(path: PathLike) -> Destination:
    """Follows `path` to the file it finally names and checks that it can take a file; raises OSError (with
    the user's path) when it cannot. Nothing is written."""
    given = _name(path)
    if not given:
        raise _error(errno.ENOENT, "the name is empty", given)
    name = given
    status = None
    for depth in range(41):
        try:
            status = os.lstat(name)
        except FileNotFoundError:
            status = None
            break
        except OSError as error:
            raise _error(error.errno or errno.EIO, error.strerror or str(error), given) from None
        if not stat.S_ISLNK(status.st_mode):
            break
        if depth == 40:
            raise _error(errno.ELOOP, os.strerror(errno.ELOOP), given)
        target = os.readlink(name)
        name = target if os.path.isabs(target) else os.path.join(os.path.dirname(name), target)
    folder = os.path.dirname(name) or b"."
    if status is None:
        try:
            folder_status = os.stat(folder)
        except FileNotFoundError:
            raise FileNotFoundError(errno.ENOENT, f"there is no folder {os.fsdecode(folder)}",
                                    os.fsdecode(given)) from None
        if not stat.S_ISDIR(folder_status.st_mode):
            raise NotADirectoryError(errno.ENOTDIR, f"{os.fsdecode(folder)} is not a folder", os.fsdecode(given))
        kind = "new"
    elif stat.S_ISCHR(status.st_mode):
        kind = "device"
    elif stat.S_ISDIR(status.st_mode):
        raise IsADirectoryError(errno.EISDIR, "it is a folder", os.fsdecode(given))
    elif stat.S_ISFIFO(status.st_mode):
        raise _error(errno.EINVAL, "it is a FIFO (named pipe)", given)
    elif stat.S_ISSOCK(status.st_mode):
        raise _error(errno.EINVAL, "it is a socket", given)
    elif not stat.S_ISREG(status.st_mode):
        raise _error(errno.EINVAL, "it is a block device" if stat.S_ISBLK(status.st_mode)
                     else "it is not a regular file", given)
    else:
        kind = "linked" if status.st_nlink > 1 else "file"
        if sys.platform == "win32" and status.st_file_attributes & stat.FILE_ATTRIBUTE_READONLY:
            raise PermissionError(errno.EACCES, "it is read-only", os.fsdecode(given))
    if status is not None and not os.access(name, os.W_OK):
        number = errno.EROFS if _read_only(folder) else errno.EACCES
        raise _error(number, os.strerror(number), given)
    if kind in ("new", "file") and not WINDOWS and not os.access(folder, os.W_OK | os.X_OK):
        number = errno.EROFS if _read_only(folder) else errno.EACCES
        raise _error(number, os.strerror(number), given)
    return Destination(given, name, kind)


# The read-only flag of statvfs (1 on Linux and the BSDs); PyPy's os module lacks the name.
_ST_RDONLY = getattr(os, "ST_RDONLY", 1)


def _read_only(folder: bytes) -> bool:
    if WINDOWS:
        return False  # no statvfs: the refusal says Permission denied
    try:
        return bool(os.statvfs(folder).f_flag & _ST_RDONLY)
    except (OSError, AttributeError):
        return False


def _write_all(descriptor: int, data: bytes, at: Union[int, None]) -> None:
    if at is not None:
        os.lseek(descriptor, at, os.SEEK_SET)  # Windows has no pwrite
    view = memoryview(data)
    done = 0
    while done < len(view):
        written = os.write(descriptor, view[done:])
        if written <= 0:
            raise OSError(errno.EIO, os.strerror(errno.EIO))
        done += written


def _fallocate() -> Optional[object]:
    """libc's fallocate (Linux), or None."""
    if not sys.platform.startswith("linux"):
        return None
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        function = getattr(libc, "fallocate64", None) or libc.fallocate
    except (OSError, AttributeError):
        return None
    function.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int64, ctypes.c_int64]
    function.restype = ctypes.c_int
    return function


_FALLOC_FL_KEEP_SIZE = 1


def _reserve(descriptor: int, size: int, current: int) -> None:
    """Room for `size` bytes in the open file, reserved without changing what it holds or its size: OSError
    ENOSPC when there is none. Where the file system cannot reserve, its free space is compared instead."""
    fallocate = _fallocate()
    if fallocate is not None:
        if fallocate(descriptor, _FALLOC_FL_KEEP_SIZE, 0, size) == 0:  # type: ignore[operator]
            return
        if ctypes.get_errno() in (errno.ENOSPC, errno.EDQUOT):
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
    if WINDOWS or not hasattr(os, "fstatvfs"):
        return  # nothing to compare with: the write will tell
    space = os.fstatvfs(descriptor)
    free = (space.f_bfree if os.geteuid() == 0 else space.f_bavail) * space.f_frsize
    if free + current < size:
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))


def _in_place(destination: Destination, data: bytes) -> None:
    linked = destination.kind == "linked"
    flags = os.O_WRONLY | getattr(os, "O_NOCTTY", 0) | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_NONBLOCK", 0)
    # O_BINARY: Windows would otherwise write every 0x0A byte of the image as 0x0D 0x0A.
    descriptor = os.open(destination.name, flags | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_BINARY", 0))
    try:
        if not WINDOWS:
            os.set_blocking(descriptor, True)
        status = os.fstat(descriptor)
        if not (stat.S_ISREG(status.st_mode) if linked else stat.S_ISCHR(status.st_mode)):
            raise OSError(errno.EAGAIN, "it changed while it was opened")
        if linked:
            _reserve(descriptor, len(data), status.st_size)
            _write_all(descriptor, data, 0)
            os.ftruncate(descriptor, len(data))
            os.fsync(descriptor)
        else:
            _write_all(descriptor, data, None)
    finally:
        os.close(descriptor)


def put(destination: Destination, data: bytes) -> None:
    """Puts `data` at an examined destination as the module's text sets out; raises OSError for the user's
    path."""
    try:
        if destination.kind in ("linked", "device"):
            _in_place(destination, data)
            return
        _replace(destination, data)
    except OSError as error:
        if error.filename == os.fsdecode(destination.given):
            raise
        if WINDOWS and getattr(error, "winerror", None) in (32, 33):
            raise PermissionError(errno.EACCES, "it is in use by another program",
                                  os.fsdecode(destination.given)) from None
        raise _error(error.errno or errno.EIO, error.strerror or str(error), destination.given) from None


def _replace(destination: Destination, data: bytes) -> None:
    name = destination.name
    folder = os.path.dirname(name) or b"."
    stem = _stem(os.path.basename(name)) + b".partial-"
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_BINARY", 0)
    descriptor = -1
    for _ in range(16):
        temporary = os.path.join(folder, stem + secrets.token_hex(4).encode())
        try:
            descriptor = os.open(temporary, flags, 0o600)
            break
        except FileExistsError:
            continue
    else:
        raise OSError(errno.EEXIST, "no free temporary name")
    try:
        try:
            old = os.stat(name)
        except FileNotFoundError:
            old = None
        if not WINDOWS:
            if old is not None and stat.S_ISREG(old.st_mode):
                try:
                    os.fchown(descriptor, old.st_uid, old.st_gid)
                except OSError:
                    pass  # only root may give a file away; a user's own file keeps its owner in any case
                os.fchmod(descriptor, stat.S_IMODE(old.st_mode))
            else:
                os.fchmod(descriptor, 0o666 & ~_umask())
        _write_all(descriptor, data, None)
        os.fsync(descriptor)
        os.close(descriptor)
        descriptor = -1
        os.replace(temporary, name)
    except BaseException:
        if descriptor >= 0:
            os.close(descriptor)
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    if not WINDOWS:
        try:
            folder_descriptor = os.open(folder, os.O_RDONLY)
        except OSError:
            return
        try:
            os.fsync(folder_descriptor)  # the rename itself on disk; a folder that cannot be synced is no failure
        except OSError:
            pass
        finally:
            os.close(folder_descriptor)


def write_user_file(path: PathLike, data: bytes) -> None:
    """Writes `data` to `path` by the rules of the module's text."""
    put(examine(path), data)


# The earlier name of write_user_file (which replaced a symbolic link instead of following it).
write_atomically = write_user_file


def file_name_bytes(path: PathLike) -> bytes:
    """The name as the library hands it to the system: the ANSI code page on Windows."""
    name = os.fspath(path)
    if isinstance(name, bytes):
        return name
    return name.encode("mbcs") if WINDOWS else os.fsencode(name)


# ---- The screen's temporary file ----------------------------------------------------------------------------


def temporary_folder() -> str:
    """The folder of the screen's temporary file: TMPDIR (or /tmp), as the tool takes it; on Windows the
    system's."""
    if WINDOWS:
        return tempfile.gettempdir()
    return os.environ.get("TMPDIR") or "/tmp"


_MARKER = b"Q"
SCREEN_FILE_BYTES = _exports.LIMITS["QUORVIN_SCREENSHOT_FILE_SIZE"]


class Capture:
    """A private file for the library to write a screen into: `name` is what the library opens."""

    def __init__(self, descriptor: int, name: str, folder: str, where: str) -> None:
        self.descriptor, self.name, self.folder, self.where = descriptor, name, folder, where

    def _fail(self, number: int, text: str) -> OSError:
        return OSError(number, text, self.where)

    def _full(self) -> bool:
        if WINDOWS or self.descriptor < 0 or not hasattr(os, "fstatvfs"):
            return False
        try:
            space = os.fstatvfs(self.descriptor)
        except OSError:
            return False
        free = (space.f_bfree if os.geteuid() == 0 else space.f_bavail) * space.f_frsize
        return free < SCREEN_FILE_BYTES

    def _full_error(self) -> OSError:
        return self._fail(errno.ENOSPC, f"{os.strerror(errno.ENOSPC)} (the screen's temporary file in "
                                        f"{self.folder})")

    def prepare(self) -> None:
        """The marker byte, and room for the screen, or the tool's words for the folder."""
        if self._full():
            raise self._full_error()
        try:
            if self.descriptor < 0:
                with builtins.open(self.name, "wb") as stream:
                    stream.write(_MARKER)
                return
            os.lseek(self.descriptor, 0, os.SEEK_SET)
            os.write(self.descriptor, _MARKER)
        except OSError as error:
            number = error.errno or errno.EIO
            raise self._fail(number, f"{os.strerror(number)} (the screen's temporary file in {self.folder})") \
                from None

    def read(self, most: int) -> bytes:
        """What the library wrote, at most `most` bytes."""
        try:
            if self.descriptor < 0:
                with builtins.open(self.name, "rb") as stream:
                    return stream.read(most)
            os.lseek(self.descriptor, 0, os.SEEK_SET)
            chunks = []
            left = most
            while left > 0:
                chunk = os.read(self.descriptor, left)
                if not chunk:
                    break
                chunks.append(chunk)
                left -= len(chunk)
            return b"".join(chunks)
        except OSError:
            return b""

    def untouched(self, data: bytes) -> bool:
        """Whether the library never opened the file (it holds the marker alone)."""
        return data == _MARKER

    def refuse_short(self, failed: bool) -> None:
        """What is there is no whole image: a full folder, or a library that could not write it, is the file
        system's failure; else the caller sees the short image."""
        if self._full():
            raise self._full_error()
        if failed:
            raise self._fail(errno.EIO, f"the library could not write the screen to its temporary file in "
                                        f"{self.folder}")


def _anonymous(folder: str) -> Optional[int]:
    """A file without a name in `folder` (Linux's O_TMPFILE), or None where the system or the file system
    has none; OSError for a folder that cannot take a file."""
    flag = getattr(os, "O_TMPFILE", 0)
    if not flag or not os.path.isdir("/proc/self/fd"):
        return None
    try:
        return os.open(folder, flag | os.O_RDWR | getattr(os, "O_CLOEXEC", 0), 0o600)
    except OSError as error:
        if error.errno in (errno.EOPNOTSUPP, errno.EINVAL, errno.EISDIR):
            return None  # a file system without O_TMPFILE: the folder itself may well take a named file
        raise


@contextmanager
def capture_file(path: Optional[PathLike]) -> Iterator[Capture]:
    """A private temporary file for one screen, gone when the block ends; OSError naming `path` (or the
    folder) with the tool's words when the temporary folder cannot take it."""
    folder = temporary_folder()
    where = os.fsdecode(os.fspath(path)) if path is not None else folder
    named: Optional[str] = None
    private: Optional[str] = None
    descriptor = -1
    try:
        if WINDOWS:
            # The library opens the file without read sharing: it is named, and not held open meanwhile.
            private = tempfile.mkdtemp(prefix="quorvin-screen-", dir=folder)
            named = os.path.join(private, "screen.bmp")
        else:
            anonymous = _anonymous(folder)
            if anonymous is None:
                descriptor, named = tempfile.mkstemp(prefix="quorvin-screen-", suffix=".bmp", dir=folder)
                if os.path.isdir("/proc/self/fd"):
                    os.unlink(named)  # reached through its descriptor: no name is left behind
                    named = None
            else:
                descriptor = anonymous
    except OSError as error:
        number = error.errno or errno.EIO
        raise OSError(number, f"cannot make the screen's temporary file in {folder}: {os.strerror(number)}",
                      where) from None
    capture = Capture(descriptor, named if named is not None else f"/proc/self/fd/{descriptor}", folder, where)
    try:
        capture.prepare()
        yield capture
    finally:
        if descriptor >= 0:
            os.close(descriptor)
        for leftover, remove in ((named, os.unlink), (private, os.rmdir)):
            if leftover is not None:
                try:
                    remove(leftover)
                except OSError:
                    pass
