"""Writing a user's file: the same rules as the tool's writer (files/user_file.h), checked by the same table of
targets (tests/support/file_targets.txt).

What stands at the path decides what happens:

- nothing: a new file with the usual permissions (0666 less the umask); a dangling symbolic link makes the
  file it names;
- a regular file: replaced atomically through a temporary file beside it (made exclusively under a short
  unpredictable name, so that names of up to 255 bytes work), which gets the old file's mode and owner, is
  flushed and renamed over it;
- a symbolic link: followed to the file it finally names, which is then treated as here; the link stays;
- a file with several names (hard links): rewritten in place, so that every name sees the new bytes. Room is
  checked first (a full disk leaves the file as it was), then the bytes are written over the old ones and the
  file is cut to their length; it is never emptied first. A Python host cannot hold its own signals as the
  tool does: a KeyboardInterrupt or a SIGTERM in the middle of this rewrite may leave the new bytes' first part
  over the old file's rest;
- a character device: written straight through;
- a FIFO, a socket, a folder, a block device or a loop of links: refused, and left as it is.

A file or folder that cannot be written is refused with the system's reason (an OSError whose ``filename`` is
the user's path, never the temporary file) and the old file is left as it was; so is a full disk. A failure
or a KeyboardInterrupt leaves no temporary file; a SIGTERM that Python does not handle ends the process at
once and may leave one (``NAME.partial-XXXXXXXX``) beside the target.
"""

from __future__ import annotations

import builtins
import errno
import os
import secrets
import stat
import sys
from dataclasses import dataclass
from typing import Union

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
            if not WINDOWS and hasattr(os, "fstatvfs"):
                space = os.fstatvfs(descriptor)
                free = (space.f_bfree if os.geteuid() == 0 else space.f_bavail) * space.f_frsize
                if free + status.st_size < len(data):
                    raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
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
