"""The driver as this package sees it: canhub's library loaded by name, its five entry points
resolved by name, and the two records that cross them. Nothing else of the library is used."""

import ctypes
import os
import shutil
import sys
import threading

from can import CanInterfaceNotImplementedError

from .protocol import MAX_DATA_BYTES

#: Where the driver is looked for when neither ``library=`` nor CANHUB_LIBRARY names a file:
#: the platform's library search, as for every host of canhub; then, natively, the lib/ folders
#: of a native install (see install_candidates).
DEFAULT_LIBRARY = "canhub.dll" if os.name == "nt" else "libcanhub.so"

#: CMake's default install prefix, where `cmake --install` puts canhub when told no other.
DEFAULT_PREFIX = "/usr/local"

#: Names a driver file, overriding the search by name.
LIBRARY_ENV = "CANHUB_LIBRARY"


class BoardDescriptor(ctypes.Structure):
    """The host's port descriptor. The driver keeps its address as the handle and reads both
    texts during later calls, so it and its texts must outlive the port."""

    _fields_ = [("port_text", ctypes.c_char_p), ("baud_text", ctypes.c_char_p)]


class CanFrame(ctypes.Structure):
    """The 12-byte frame record: 16-bit identifier, remote flag, length, 8 data bytes."""

    _fields_ = [
        ("identifier", ctypes.c_uint16),
        ("remote", ctypes.c_uint8),
        ("length", ctypes.c_uint8),
        ("data", ctypes.c_uint8 * MAX_DATA_BYTES),
    ]


# The records are an ABI shared with the library; a layout that drifted would corrupt frames.
assert ctypes.sizeof(CanFrame) == 12
assert CanFrame.remote.offset == 2 and CanFrame.length.offset == 3 and CanFrame.data.offset == 4
assert ctypes.sizeof(BoardDescriptor) == 2 * ctypes.sizeof(ctypes.c_void_p)

_descriptor_p = ctypes.POINTER(BoardDescriptor)
_frame_p = ctypes.POINTER(CanFrame)

# Name, result type and argument types of the five entry points.
_ENTRY_POINTS = (
    ("canOpen_driver", _descriptor_p, (_descriptor_p,)),
    ("canClose_driver", ctypes.c_int32, (_descriptor_p,)),
    ("canSend_driver", ctypes.c_uint8, (_descriptor_p, _frame_p)),
    ("canReceive_driver", ctypes.c_uint8, (_descriptor_p, _frame_p)),
    ("canChangeBaudRate_driver", ctypes.c_uint8, (_descriptor_p, ctypes.c_void_p)),
)


class Driver:
    """One loaded driver library with its entry points. All buses that name the same file share
    one Driver, because they share the library's one port table and adapter."""

    def __init__(self, name, cdll):
        self.name = name
        self.cdll = cdll
        # The loaded library itself: two names of one file are one driver with one port table.
        self.identity = cdll._handle
        self.open = None
        self.close = None
        self.send_call = None
        self.receive = None
        for entry, restype, argtypes in _ENTRY_POINTS:
            try:
                function = getattr(cdll, entry)
            except AttributeError:
                raise CanInterfaceNotImplementedError(
                    f"canhub: {name} has no entry point {entry}; is it the canhub driver?"
                ) from None
            function.restype = restype
            function.argtypes = argtypes
            setattr(self, _ATTRIBUTES[entry], function)
        self._crt_errno = _crt_errno_function()

    def send(self, handle, frame):
        """Calls the send entry point; returns its result and the adapter's last status, which
        the driver leaves in the calling thread's errno (0 when it did not touch errno)."""
        ctypes.set_errno(0)
        if self._crt_errno is not None:
            self._crt_errno().contents.value = 0
        result = self.send_call(handle, ctypes.byref(frame))
        status = ctypes.get_errno()
        if status == 0 and self._crt_errno is not None:
            status = self._crt_errno().contents.value
        return result, status & 0xFFFFFFFF


_ATTRIBUTES = {
    "canOpen_driver": "open",
    "canClose_driver": "close",
    "canSend_driver": "send_call",
    "canReceive_driver": "receive",
    "canChangeBaudRate_driver": "change_baud_rate",
}


def _crt_errno_function():
    """On Windows, Python (and so ctypes' use_errno) uses the Universal C Runtime, as does the
    canhub.dll of the release's bin/; the one of bin-msvcrt/ keeps errno in msvcrt.dll, so
    msvcrt's own errno is read as well, whichever of the two is loaded."""
    if os.name != "nt":
        return None
    try:
        function = ctypes.CDLL("msvcrt")._errno
    except (OSError, AttributeError):
        return None
    function.restype = ctypes.POINTER(ctypes.c_int)
    function.argtypes = ()
    return function


_drivers = {}
_drivers_lock = threading.Lock()


def library_name(library=None):
    """The file to load: the ``library=`` argument, else CANHUB_LIBRARY, else the platform's
    name of the driver."""
    if library:
        return os.fspath(library)
    return os.environ.get(LIBRARY_ENV) or DEFAULT_LIBRARY


def install_candidates():
    """The drivers of native installs, for when the platform's search finds none: a native
    install puts libcanhub.so in PREFIX/lib and the canhub tool in PREFIX/bin, and the library
    search does not look in /usr/local/lib until ldconfig has been run. Looked for, in this
    order, beside the canhub tool found on PATH, in this Python's prefix (an install into the
    virtual environment) and in /usr/local. Only files that exist; none on Windows, where the
    driver goes beside the host or on PATH."""
    if os.name == "nt":
        return []
    prefixes = []
    tool = shutil.which("canhub")
    if tool:
        prefixes.append(os.path.dirname(os.path.dirname(os.path.realpath(tool))))
    prefixes += [sys.prefix, DEFAULT_PREFIX]
    found = []
    for prefix in prefixes:
        path = os.path.join(prefix, "lib", DEFAULT_LIBRARY)
        if os.path.isfile(path) and path not in found:
            found.append(path)
    return found


def load(library=None):
    """Loads the driver (once per file) and resolves its five entry points.

    Raises CanInterfaceNotImplementedError when the library cannot be loaded or lacks one of the
    entry points."""
    name = library_name(library)
    with _drivers_lock:
        driver = _drivers.get(name)
        if driver is not None:
            return driver
        try:
            cdll = _load_cdll(name)
        except CanInterfaceNotImplementedError as error:
            # Named by nobody: a native install's driver, when there is one.
            if library or os.environ.get(LIBRARY_ENV):
                raise
            failures = []
            for path in install_candidates():
                driver = _drivers.get(path)
                if driver is not None:
                    return driver
                try:
                    cdll = _load_cdll(path)
                except CanInterfaceNotImplementedError as failure:
                    failures.append(str(failure.__cause__))
                    continue
                name = path
                break
            else:
                tried = "; ".join(failures) if failures else "none there"
                raise CanInterfaceNotImplementedError(
                    f"{error}. Nor is there a native install's: PREFIX/lib/{DEFAULT_LIBRARY} for the "
                    f"prefix of the canhub tool on PATH, {sys.prefix} and {DEFAULT_PREFIX} ({tried})"
                ) from None
        driver = Driver(name, cdll)
        _drivers[name] = driver
        return driver


def _load_cdll(name):
    kwargs = {"use_errno": True}
    path = name
    if os.name == "nt":
        # The standard search order of LoadLibrary, which includes PATH, for canhub.dll and for
        # the PCAN_USB.dll it imports; with a path, its folder is searched first for the latter.
        if os.path.dirname(name):
            path = os.path.abspath(name)
            kwargs["winmode"] = 0x00000008  # LOAD_WITH_ALTERED_SEARCH_PATH
        else:
            kwargs["winmode"] = 0
    try:
        return ctypes.CDLL(path, **kwargs)
    except OSError as error:
        raise CanInterfaceNotImplementedError(
            f"canhub: cannot load the driver {name}: {error}. Put it on the library path, or name "
            f"it with {LIBRARY_ENV} or library=; the adapter library PCAN_USB must be on the "
            f"library path as well"
        ) from error
