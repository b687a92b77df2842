"""Finding and loading the driver library, and its log.

The driver is loaded as a host loads it: the host log library beside it
first, then the driver, whose reference to the log's versioned ``err`` binds
to that library (never to the C library's err(3), which would end the
interpreter). Every message reaches the package through the host log's sink:
it goes to the logger ``zyltorm.driver`` and to the operation running on the
same thread, whose exception carries it should the operation fail.
"""
import ctypes
import importlib
import logging
import os
import subprocess
import sysconfig
import threading
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, Iterator, List, Optional, Tuple, Union

from . import _abi
from .errors import DriverLoadError, LogMessage
from .linesettings import line_text

DRIVER_FILE = "libzyltorm.so"
HOST_LOG_FILE = "libmodrak.so"
DRIVER_VARIABLE = "ZYLTORM_DRIVER"
PKG_CONFIG_NAME = "zyltorm"
_PKG_CONFIG_SECONDS = 10

PathText = Union[str, "os.PathLike[str]"]

logger = logging.getLogger("zyltorm.driver")
# The host log's levels: 8 for every message but the notices at 32 (a new
# station, a port that does not open, a receive buffer that overflowed).
_LOGGING_LEVELS = {8: logging.DEBUG, 32: logging.INFO}

_capture = threading.local()


def _deliver(level: int, message: Optional[bytes], _user: Optional[int]) -> None:
    # Runs inside ZylMain on the caller's thread; nothing may escape into C.
    try:
        text = (message or b"").decode("latin-1")
        messages = getattr(_capture, "messages", None)
        if messages is not None:
            messages.append(LogMessage(level, text))
        logger.log(_LOGGING_LEVELS.get(level, logging.INFO), "%s", text,
                   extra={"zyltorm_level": level, "zyltorm_port": getattr(_capture, "port", None)})
    except Exception:  # pragma: no cover - a failing logging handler
        pass


_SINK = _abi.ModrakSink(_deliver)


def installed_folder(name: str) -> Optional[Path]:
    """A folder of the installation this package came with (``LIBRARY_FOLDER``
    or ``PROGRAM_FOLDER``); None for a package that came otherwise."""
    try:
        installed = importlib.import_module(__name__.rpartition(".")[0] + "._installed")
    except ImportError:  # written by make install and the .deb alone
        return None
    return (Path(__file__).resolve().parent / str(getattr(installed, name))).resolve()


def _pkg_config_folder() -> Optional[Path]:
    # The .pc file comes with the development files; without it, or without
    # pkg-config, the usual prefixes stand in.
    try:
        run = subprocess.run(["pkg-config", "--variable=driverdir", PKG_CONFIG_NAME], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, universal_newlines=True, timeout=_PKG_CONFIG_SECONDS)
    except (OSError, subprocess.SubprocessError):
        return None
    folder = run.stdout.strip()
    return Path(folder) if run.returncode == 0 and folder else None


def _system_folders() -> List[Path]:
    # GNUInstallDirs: lib below /usr/local, lib/<multiarch> below /usr.
    multiarch = sysconfig.get_config_var("MULTIARCH")
    libdirs = ["lib/%s" % multiarch, "lib"] if multiarch else ["lib"]
    return [Path(prefix) / libdir / "zyltorm" for prefix in ("/usr/local", "/usr") for libdir in libdirs]


def _build_tree_folder() -> Path:
    # python/zyltorm/ in a source tree whose plain build is build/.
    return Path(__file__).resolve().parent.parent.parent / "build" / "lib"


def _driver_file(where: PathText) -> Path:
    path = Path(where)
    return path / DRIVER_FILE if path.is_dir() else path


def _found_folders() -> Iterator[Optional[Path]]:
    # Lazily: pkg-config runs only when the package's own installation has no driver.
    yield installed_folder("LIBRARY_FOLDER")
    yield _pkg_config_folder()
    yield from _system_folders()
    yield _build_tree_folder()


def find_driver(path: Optional[PathText] = None) -> Path:
    """The driver library to load, looked for in this order:

    1. ``path``, a library file or the folder that holds it, when given;
    2. the environment variable ``ZYLTORM_DRIVER`` (a file or a folder);
    3. the driver folder of the installation this package came with
       (``make install``, the .deb);
    4. the driver folder of an installed ZYLTORM: pkg-config's ``driverdir``
       of ``zyltorm``, else ``lib/zyltorm`` below ``/usr/local`` and ``/usr``
       (for a package installed by pip);
    5. ``build/lib`` of the source tree this package lies in.

    A path named by 1 or 2 is taken as it is, found or not; of 3 to 5 the
    first that holds the library. Raises :class:`DriverLoadError` when there
    is none.
    """
    named = path if path is not None else os.environ.get(DRIVER_VARIABLE) or None
    if named is not None:
        candidate = _driver_file(named)
        if not candidate.is_file():
            source = "path" if path is not None else DRIVER_VARIABLE
            raise DriverLoadError("zyltorm: no driver library at %s (from %s)" % (candidate, source))
        return candidate
    looked = []
    for folder in _found_folders():
        if folder is None:
            continue
        candidate = folder / DRIVER_FILE
        if candidate.is_file():
            return candidate
        looked.append(str(folder))
    raise DriverLoadError("zyltorm: no %s in %s; name it with %s or the driver argument"
                          % (DRIVER_FILE, ", ".join(looked), DRIVER_VARIABLE))


@dataclass(frozen=True)
class DriverInfo:
    """What GetZylInfo tells the host about the driver."""
    code: int
    maker: str
    banner: str
    context_size: int
    default_line: str


class Driver:
    """One loaded driver library and the host log library beside it."""

    def __init__(self, path: Path) -> None:
        self.path = path
        host_log_path = path.parent / HOST_LOG_FILE
        try:
            self._host_log = ctypes.CDLL(str(host_log_path), mode=os.RTLD_NOW | os.RTLD_LOCAL)
        except OSError as error:
            raise DriverLoadError("zyltorm: cannot load the host log library %s: %s"
                                  % (host_log_path, error)) from None
        try:
            self._library = ctypes.CDLL(str(path), mode=os.RTLD_NOW | os.RTLD_LOCAL)
            zyl_main = self._library.ZylMain
            set_sink = self._host_log.modrak_set_sink
        except (OSError, AttributeError) as error:
            raise DriverLoadError("zyltorm: cannot load the driver %s: %s" % (path, error)) from None
        zyl_main.argtypes = [ctypes.POINTER(_abi.ZylRequest)]
        zyl_main.restype = ctypes.c_int32
        set_sink.argtypes = [_abi.ModrakSink, ctypes.c_void_p]
        set_sink.restype = None
        set_sink(_SINK, None)
        self._zyl_main = zyl_main
        self.info = self._read_info()

    def _read_info(self) -> DriverInfo:
        record = _abi.DriverInfo()
        result, messages = self.call(_abi.OP_GET_ZYL_INFO, None, ctypes.addressof(record))
        if result != 0 or record.contextSize < _abi.CONTEXT_SIZE:
            raise DriverLoadError("zyltorm: %s is not a driver this package can host (GetZylInfo: "
                                  "result %d, context size %d)" % (self.path, result, record.contextSize))
        return DriverInfo(record.driverCode, (record.makerName or b"").decode("latin-1"),
                          (record.banner or b"").decode("cp437"), record.contextSize,
                          line_text(record.defaultLine))

    def call(self, operation: int, context: Optional[_abi.Cells], parameter: Optional[int],
             port: Optional[str] = None) -> Tuple[int, List[LogMessage]]:
        """Runs one operation through ZylMain on this thread: its result and
        the messages the driver logged meanwhile."""
        request = _abi.ZylRequest()
        if context is not None:
            request.context = ctypes.cast(context, ctypes.POINTER(_abi.DeviceContext))
        request.operationCode = operation
        request.parameter = parameter
        outer = getattr(_capture, "messages", None), getattr(_capture, "port", None)
        _capture.messages, _capture.port = [], port
        try:
            result = self._zyl_main(ctypes.byref(request))
            return result, _capture.messages
        finally:
            _capture.messages, _capture.port = outer


_drivers: Dict[Path, Driver] = {}
_drivers_lock = threading.Lock()


def load_driver(path: Optional[PathText] = None) -> Driver:
    """The driver found as :func:`find_driver` says, loaded once per file."""
    found = find_driver(path).resolve()
    with _drivers_lock:
        driver = _drivers.get(found)
        if driver is None:
            driver = _drivers[found] = Driver(found)
        return driver
