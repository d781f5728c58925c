"""The file names the library can open on Windows, whatever the account is called.

ZRScreenShoot takes its file name in the system's ANSI code page (CreateFileA), and an account's temporary
folder may have no name there (``C:\\Users\\Иван\\AppData\\Local\\Temp`` under code page 1252). Every front end
follows one rule (the tool's is tools/quorvin/layer/ansi_folder.h):

1. the folder's own name, when every character of it has a form in the ANSI code page;
2. else its 8.3 short name (``C:\\Users\\____~J3S\\...``), when it has one that the code page can carry;
3. else an OSError that names the folder and the cause: never another folder, never the instrument.

On other systems a name is its bytes (``os.fsencode``) and the first rule always holds. The system's parts are
arguments, so that the rule can be tried anywhere with a code page of one's choosing.
"""

import errno
import os
import sys
from typing import Callable, Optional

__all__ = ["ansi_folder_name", "library_file_name"]

WINDOWS = sys.platform == "win32"

Encode = Callable[[str], bytes]  # the ANSI form of a name; raises UnicodeEncodeError where there is none
ShortName = Callable[[str], Optional[str]]  # a folder's 8.3 name, or None


def _system_encode(name: str) -> bytes:
    # "mbcs" is the ANSI code page; its strict errors refuse a character without a form there (no best fit).
    return name.encode("mbcs") if WINDOWS else os.fsencode(name)


def _system_short_name(folder: str) -> Optional[str]:
    if not WINDOWS:
        return None
    import ctypes

    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)  # type: ignore[attr-defined]
    get_short_path_name = kernel32.GetShortPathNameW
    get_short_path_name.argtypes = [ctypes.c_wchar_p, ctypes.c_wchar_p, ctypes.c_uint32]
    get_short_path_name.restype = ctypes.c_uint32
    length = get_short_path_name(folder, None, 0)
    if length == 0:
        return None
    buffer = ctypes.create_unicode_buffer(length)
    written = get_short_path_name(folder, buffer, length)
    return buffer.value if 0 < written < length else None


def _system_code_page() -> str:
    if not WINDOWS:
        return "the file system's encoding"
    import ctypes

    return str(ctypes.windll.kernel32.GetACP())  # type: ignore[attr-defined]


def _encoded(name: str, encode: Encode) -> Optional[bytes]:
    try:
        return encode(name)
    except UnicodeEncodeError:
        return None


def ansi_folder_name(folder: str, encode: Optional[Encode] = None, short_name: Optional[ShortName] = None,
                     code_page: Optional[str] = None) -> bytes:
    """The name of `folder` that the library can open, by the rule above.

    encode, short_name and code_page stand in for the system's ANSI code page, GetShortPathNameW and the code
    page's number (in the message); by default this system's. Raises OSError (EILSEQ, with the folder as its
    filename) when the folder has no such name.
    """
    encode = encode or _system_encode
    short_name = short_name or _system_short_name
    own = _encoded(folder, encode)
    if own is not None:
        return own
    short = short_name(folder)
    if short:
        encoded = _encoded(short, encode)
        if encoded is not None:
            return encoded
    cause = f"so has its short name {short}" if short else \
        "it has no short (8.3) name (short names may be turned off on its drive)"
    raise OSError(errno.EILSEQ,
                  f"{folder} has no name the library can open: its name has characters outside the ANSI code page "
                  f"({code_page or _system_code_page()}), and {cause}; set TMP and TEMP to a folder whose name "
                  "the code page holds", folder)


def library_file_name(path: str, encode: Optional[Encode] = None, short_name: Optional[ShortName] = None,
                      code_page: Optional[str] = None) -> bytes:
    """The name of the file `path`, in a folder that exists, to hand the library: its folder by
    ansi_folder_name(), its own name (which must have an ANSI form) after the separator."""
    folder, leaf = os.path.split(path)
    encode = encode or _system_encode
    leaf_bytes = _encoded(leaf, encode)
    if leaf_bytes is None:
        raise OSError(errno.EILSEQ, f"the file name {leaf} has characters outside the ANSI code page", path)
    separator = os.sep.encode()
    return ansi_folder_name(folder, encode, short_name, code_page).rstrip(separator) + separator + leaf_bytes
