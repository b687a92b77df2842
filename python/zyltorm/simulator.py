"""The instrument simulator zylsim, run for a test or a script.

::

    with Zylsim({"instruments": [...]}, faults={"silence": 0.1}, seed=7) as sim:
        with zyltorm.open_line(sim.device) as line:
            line.write("01 SLF", 80.0)
        assert sim.value("01", "SL") == 80.0
"""
import json
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Any, Dict, List, Mapping, Optional, Sequence, Union

from ._library import PathText, installed_folder

__all__ = ["Zylsim", "find_zylsim", "value_in", "values_in"]

ZYLSIM_VARIABLE = "ZYLTORM_ZYLSIM"
_START_SECONDS = 10.0
_STOP_SECONDS = 10.0

Plant = Union[Mapping[str, Any], PathText]


def find_zylsim(program: Optional[PathText] = None) -> Path:
    """The zylsim program, looked for in this order: ``program`` when given;
    the environment variable ``ZYLTORM_ZYLSIM``; the program folder of the
    installation this package belongs to; ``build/bin`` of the source tree it
    lies in; the PATH. Raises FileNotFoundError when there is none."""
    named = program if program is not None else os.environ.get(ZYLSIM_VARIABLE) or None
    if named is not None:
        if not os.access(named, os.X_OK) or os.path.isdir(named):
            raise FileNotFoundError("zyltorm: no zylsim program at %s" % os.fspath(named))
        return Path(named)
    build_tree = Path(__file__).resolve().parent.parent.parent / "build" / "bin"
    for folder in (installed_folder("PROGRAM_FOLDER"), build_tree):
        if folder is not None and os.access(folder / "zylsim", os.X_OK):
            return folder / "zylsim"
    on_path = shutil.which("zylsim")
    if on_path is None:
        raise FileNotFoundError("zyltorm: no zylsim program found; name it with %s" % ZYLSIM_VARIABLE)
    return Path(on_path)


class Zylsim:
    """zylsim on a fresh pseudo-terminal, serving a plant.

    ``plant``: the configuration as a dict (zylsim's JSON schema) or the path
    of a JSON file; None for zylsim's demo plant. ``faults``: probability per
    exchange of each fault mode (``{"silence": 0.1, "nak": 0.05}``; modes:
    silence, bcc, stray, truncate, eot, nak, delay). ``seed``: repeats the
    faults. ``link``: a path that zylsim makes a link to its pseudo-terminal
    (at most 11 characters, for the driver's port name field). ``options``:
    further command-line options of zylsim (``["--max-block", "8"]``).
    ``trace``: zylsim writes every exchange to :attr:`trace_file`.

    Stop it with :meth:`stop` (:meth:`close` also removes its files), or use
    it in a ``with`` block. :meth:`kill` ends it as a device pulled out,
    :meth:`start` starts it again on a new pseudo-terminal (at the same
    ``link``), :meth:`pause` and :meth:`resume` make it silent for a while.
    It is also a path: ``open_line(sim)`` opens its device.
    """

    def __init__(self, plant: Optional[Plant] = None, *, faults: Optional[Mapping[str, float]] = None,
                 seed: Optional[int] = None, link: Optional[PathText] = None, options: Sequence[str] = (),
                 program: Optional[PathText] = None, trace: bool = False) -> None:
        self.program = find_zylsim(program)
        self._folder = Path(tempfile.mkdtemp(prefix="zylsim-"))
        self._dump_path = self._folder / "dump.json"
        self._process: Optional["subprocess.Popen[bytes]"] = None
        self.status: Optional[int] = None
        self.link = os.fspath(link) if link is not None else None
        self.trace_file = self._folder / "trace.txt" if trace else None
        try:
            arguments = [str(self.program), "--dump", str(self._dump_path)]
            arguments += self._config_arguments(plant)
            for mode, probability in (faults or {}).items():
                arguments += ["--fault", "%s=%s" % (mode, probability)]
            if seed is not None:
                arguments += ["--seed", str(seed)]
            if self.link is not None:
                arguments += ["--link", self.link]
            if self.trace_file is not None:
                arguments += ["--trace", str(self.trace_file)]
            arguments += [str(option) for option in options]
            self._arguments = arguments
            self.device = self._launch(arguments)
        except BaseException:
            self.close()
            raise

    def _config_arguments(self, plant: Optional[Plant]) -> List[str]:
        if plant is None:
            return []
        if isinstance(plant, Mapping):
            config = self._folder / "plant.json"
            config.write_text(json.dumps(plant))
            return ["--config", str(config)]
        if not os.path.isfile(plant):
            raise FileNotFoundError("zyltorm: no plant file %s" % os.fspath(plant))
        return ["--config", os.fspath(plant)]

    def _launch(self, arguments: List[str]) -> str:
        with open(self._folder / "stderr.txt", "ab") as errors:
            self._process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                             stderr=errors)
        # The device path is the first line zylsim prints, once it serves it.
        line = b""
        give_up = time.monotonic() + _START_SECONDS
        stdout = self._process.stdout
        assert stdout is not None
        while not line.endswith(b"\n") and time.monotonic() < give_up:
            ready, _, _ = select.select([stdout], [], [], 0.1)
            if ready:
                byte = os.read(stdout.fileno(), 1)
                if not byte:
                    break
                line += byte
        if not line.endswith(b"\n"):
            self.stop()
            raise RuntimeError("zylsim did not start: %s" % (self.stderr.strip() or "no message"))
        return line.decode().strip()

    def __fspath__(self) -> str:
        return self.device

    def __enter__(self) -> "Zylsim":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return "<zyltorm.Zylsim %s %s>" % (getattr(self, "device", "?"), "running" if self.running else "stopped")

    @property
    def pid(self) -> Optional[int]:
        """zylsim's process id, once started."""
        return self._process.pid if self._process is not None else None

    @property
    def running(self) -> bool:
        """Whether zylsim's process still runs."""
        return self._process is not None and self._process.poll() is None

    def dump(self) -> Dict[str, Any]:
        """zylsim's values now, in its configuration's schema, with its
        counters under ``"counters"``. It counts only what it has taken so
        far: ask once the driver has its answer."""
        if self._process is not None and self.running:
            try:
                self._dump_path.unlink()
            except FileNotFoundError:
                pass
            self._process.send_signal(signal.SIGUSR1)
            give_up = time.monotonic() + _START_SECONDS
            while not self._dump_path.exists() and self.running:
                if time.monotonic() > give_up:
                    raise RuntimeError("zylsim gave no dump within %d s" % _START_SECONDS)
                time.sleep(0.002)
        with open(self._dump_path) as dump:
            state: Dict[str, Any] = json.load(dump)
        return state

    def value(self, station: str, mnemonic: str, channel: Optional[str] = None) -> Any:
        """The value zylsim holds now of a parameter: a number, a text for
        string forms, the list of a composite's field values. ``station`` is
        the group and unit characters (``"01"``)."""
        return value_in(self.dump(), station, mnemonic, channel)

    def values(self, station: str) -> Dict[str, Any]:
        """Every value zylsim holds now at a station (``"01"``), by mnemonic,
        a channel's before it (``"2PV"``)."""
        return values_in(self.dump(), station)

    def counters(self) -> Dict[str, Any]:
        """zylsim's counters now: polls, writes, replies, acks, naks, faults..."""
        counters: Dict[str, Any] = self.dump()["counters"]
        return counters

    @property
    def stderr(self) -> str:
        """What zylsim wrote on standard error so far: its messages and, once
        stopped, its summary."""
        try:
            return (self._folder / "stderr.txt").read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def start(self) -> "Zylsim":
        """Starts zylsim again, as it was first started, once it has stopped:
        the same plant as configured (not as written since), on a new
        pseudo-terminal that :attr:`device` and the link then name."""
        if self.running:
            raise RuntimeError("zylsim runs already on %s" % self.device)
        self.stop()
        self.status = None
        self.device = self._launch(self._arguments)
        return self

    def kill(self) -> Optional[int]:
        """Ends zylsim at once (SIGKILL), as a device pulled out: its link
        goes with it. Gives the exit status, as :meth:`stop` does."""
        if self._process is not None and self.running:
            self._process.kill()
        status = self.stop()
        if self.link is not None and os.path.lexists(self.link):
            os.unlink(self.link)
        return status

    def pause(self) -> None:
        """Freezes zylsim (SIGSTOP): its pseudo-terminal stays, nothing answers."""
        if self._process is not None and self.running:
            self._process.send_signal(signal.SIGSTOP)

    def resume(self) -> None:
        """Lets a paused zylsim go on (SIGCONT)."""
        if self._process is not None and self.running:
            self._process.send_signal(signal.SIGCONT)

    def stop(self) -> Optional[int]:
        """Stops zylsim (SIGTERM; SIGKILL after 10 s) and gives its exit
        status, 0 for a clean exit, negative for a signal. Safe to call again."""
        process = self._process
        if process is not None and self.status is None:
            if process.poll() is None:
                process.terminate()
                process.send_signal(signal.SIGCONT)  # a paused one takes its SIGTERM only once going on
                try:
                    process.wait(_STOP_SECONDS)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
            if process.stdout is not None:
                process.stdout.close()
            self.status = process.returncode
        return self.status

    def close(self) -> None:
        """Stops zylsim and removes its files (dump, standard error)."""
        self.stop()
        shutil.rmtree(self._folder, ignore_errors=True)


def value_in(dump: Mapping[str, Any], station: str, mnemonic: str, channel: Optional[str] = None) -> Any:
    """The value of a parameter in a zylsim dump (see :meth:`Zylsim.value`)."""
    for parameter in _parameters(dump, station):
        if parameter["mnemonic"] == mnemonic and parameter.get("channel") == channel:
            return _parameter_value(parameter)
    raise KeyError("no parameter %s%s at station %s in zylsim's plant" % (channel or "", mnemonic, station))


def values_in(dump: Mapping[str, Any], station: str) -> Dict[str, Any]:
    """Every value of a station in a zylsim dump (see :meth:`Zylsim.values`)."""
    return {(parameter.get("channel") or "") + parameter["mnemonic"]: _parameter_value(parameter)
            for parameter in _parameters(dump, station)}


def _parameters(dump: Mapping[str, Any], station: str) -> List[Dict[str, Any]]:
    if len(station) != 2:
        raise ValueError("station %r: give its group and unit characters, e.g. '01'" % station)
    found: List[Dict[str, Any]] = []
    for instrument in dump["instruments"]:
        if instrument["group"] == station[0] and instrument["unit"] == station[1]:
            found += instrument["parameters"]
    return found


def _parameter_value(parameter: Mapping[str, Any]) -> Any:
    if "fields" in parameter:
        return [one["value"] for one in parameter["fields"]]
    return parameter["value"]
