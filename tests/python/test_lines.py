"""Lines over time and threads: a port that is lost and found again, two
lines at once from two threads, one line shared by threads, the log."""
import logging
import os
import random
import sys
import threading
import types

import pytest
from conftest import PLANT

import zyltorm


def plant_with(set_point):
    return {"instruments": [{"group": "0", "unit": "1", "parameters": [
        {"mnemonic": "SP", "form": "float", "decimals": 2, "value": set_point},
        {"mnemonic": "SL", "form": "hex8", "value": 0}]}]}


@pytest.fixture
def link_path():
    """A free path for zylsim's link, short enough for the driver's port field."""
    for _ in range(100):
        path = "/tmp/zl%04x" % random.getrandbits(16)
        if not os.path.lexists(path):
            yield path
            if os.path.lexists(path):
                os.unlink(path)
            return
    pytest.fail("no free link path in /tmp")


def test_a_lost_port_and_its_return(zylsim_factory, link_path):
    first = zylsim_factory(plant_with(1.5), link=link_path)
    with zyltorm.open_line(link_path, timeout_ms=200) as line:
        assert line.read("01 SPF") == 1.5
        first.stop()  # the device goes: its pseudo-terminal hangs up
        with pytest.raises(zyltorm.LinkError) as lost:
            line.read("01 SPF")
        assert lost.value.result == 2
        with pytest.raises(zyltorm.LinkError) as gone:
            line.reopen()  # nothing behind the link yet
        assert (gone.value.operation, line.is_open) == ("ReOpenCom", False)
        with pytest.raises(zyltorm.RefusedError):
            line.read("01 SPF")  # no port: result 1, nothing sent

        zylsim_factory(plant_with(2.5), link=link_path)  # plugged in again
        line.reopen()
        assert line.is_open
        assert line.read("01 SPF") == 2.5


def test_reopen_of_a_port_that_is_still_there(zylsim_factory):
    # The driver refuses to reopen a port it holds; reopen() closes it first.
    sim = zylsim_factory(plant_with(1.5))
    with zyltorm.open_line(sim, timeout_ms=200) as line:
        for _ in range(2):
            line.reopen()
            assert line.is_open and line.read("01 SPF") == 1.5


def test_two_lines_at_once_from_two_threads(zylsim_factory):
    simulators = [zylsim_factory(plant_with(0.0)) for _ in range(2)]
    lines = [zyltorm.open_line(sim, timeout_ms=500) for sim in simulators]
    failures = []
    rounds = 25

    def work(line, base):
        try:
            for n in range(rounds):
                line.write("01 SPF", base + n)
                line.write("01 SLY", base * 1000 + n)
                assert (line.read("01 SPF"), line.read("01 SLY")) == (base + n, base * 1000 + n)
        except Exception as error:  # reported by the main thread
            failures.append(error)

    threads = [threading.Thread(target=work, args=(line, base)) for line, base in zip(lines, (100, 200))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    for line in lines:
        line.close()
    assert not failures
    assert [sim.value("01", "SP") for sim in simulators] == [100 + rounds - 1, 200 + rounds - 1]


def test_a_failing_line_neither_stops_nor_mixes_with_another(zylsim_factory):
    # The silent read holds its thread for four time-outs; the other line goes
    # on meanwhile, and each exception carries only its own line's messages.
    good, silent = (zyltorm.open_line(zylsim_factory(PLANT), timeout_ms=250) for _ in range(2))
    caught = []
    silent_done = threading.Event()

    def read_silent():
        try:
            silent.read("02 PVF")
        except zyltorm.LinkError as error:
            caught.append(error)
        silent_done.set()

    thread = threading.Thread(target=read_silent)
    thread.start()
    reads_meanwhile = 0
    while not silent_done.is_set():
        assert good.read("01 PVF") == 123.4
        if not silent_done.is_set():
            reads_meanwhile += 1
    thread.join(60)
    assert reads_meanwhile > 0
    [error] = caught
    assert error.port == silent.port
    assert all("'02 PVF'" in m.text for m in error.messages if "retry" in m.text)
    assert not any("01 PVF" in m.text for m in error.messages)
    good.close()
    silent.close()


@pytest.mark.zylsim(plant_with(0.0))
def test_one_line_shared_by_threads_takes_turns(line, zylsim):
    failures = []

    def work(address, base):
        try:
            for n in range(20):
                line.write(address, base + n)
                assert line.read(address) == base + n
        except Exception as error:
            failures.append(error)

    threads = [threading.Thread(target=work, args=args) for args in (("01 SPF", 10), ("01 SLY", 7000))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert not failures
    assert (zylsim.value("01", "SP"), zylsim.value("01", "SL")) == (29, 7019)


@pytest.mark.zylsim(PLANT)
def test_the_driver_log_goes_to_logging(zylsim, caplog):
    caplog.set_level(logging.DEBUG, logger="zyltorm.driver")
    with zyltorm.open_line(zylsim) as line:
        line.read("01 PVF")
        port = line.port
    records = [(r.levelno, r.zyltorm_level, r.zyltorm_port, r.getMessage()) for r in caplog.records
               if r.name == "zyltorm.driver"]
    assert (logging.INFO, 32, port, "ZYLTA> Station 0= group '0', unit '1'") in records
    assert (logging.DEBUG, 8, port, "ZYLTA> ColdStart() exited, 0") in records
    assert records[-1] == (logging.DEBUG, 8, port, "ZYLTA> CloseCom() exited 0")


def test_the_driver_is_found_in_order(tmp_path, monkeypatch):
    """Each place in turn, with every place standing in a folder of the
    test's own: what is installed on the machine (pkg-config's .pc files, the
    system's folders, a build tree) plays no part."""
    def library_in(name):
        folder = tmp_path / name
        folder.mkdir()
        (folder / "libzyltorm.so").touch()
        return folder

    explicit, from_variable, installed = library_in("explicit"), library_in("variable"), library_in("installed")
    from_pkg_config, system, build_tree = library_in("driverdir"), library_in("system"), library_in("build")
    pc_folder = tmp_path / "pkgconfig"
    pc_folder.mkdir()
    (pc_folder / "zyltorm.pc").write_text("driverdir=%s\nName: zyltorm\nDescription: d\nVersion: 1\n" % from_pkg_config)
    # pkg-config reads PKG_CONFIG_LIBDIR instead of its system folders.
    monkeypatch.setenv("PKG_CONFIG_LIBDIR", str(pc_folder))
    monkeypatch.setenv("PKG_CONFIG_PATH", "")
    monkeypatch.setattr(zyltorm._library, "_system_folders", lambda: [tmp_path / "nothing", system])
    monkeypatch.setattr(zyltorm._library, "_build_tree_folder", lambda: build_tree)

    monkeypatch.setenv("ZYLTORM_DRIVER", str(from_variable))
    assert zyltorm.find_driver(explicit) == explicit / "libzyltorm.so"
    assert zyltorm.find_driver(explicit / "libzyltorm.so") == explicit / "libzyltorm.so"
    assert zyltorm.find_driver() == from_variable / "libzyltorm.so"
    with pytest.raises(zyltorm.DriverLoadError):
        zyltorm.find_driver(tmp_path / "nowhere")  # a named path is taken as it is

    monkeypatch.delenv("ZYLTORM_DRIVER")
    package = os.path.dirname(zyltorm.__file__)
    installed_module = types.ModuleType("zyltorm._installed")
    installed_module.LIBRARY_FOLDER = os.path.relpath(installed, package)
    monkeypatch.setitem(sys.modules, "zyltorm._installed", installed_module)
    for folder in (installed, from_pkg_config, system, build_tree):
        assert zyltorm.find_driver() == folder / "libzyltorm.so"
        (folder / "libzyltorm.so").unlink()
    with pytest.raises(zyltorm.DriverLoadError) as none:
        zyltorm.find_driver()
    for folder in (installed, from_pkg_config, system, build_tree):
        assert str(folder) in str(none.value)


def test_the_driver_describes_itself():
    info = zyltorm.load_driver().info
    assert (info.code, info.context_size, info.default_line) == (70, 4639, "9600-7E1")
    assert info.maker and "\u2554" in info.banner  # the banner's box, in code page 437
    assert zyltorm.load_driver() is zyltorm.load_driver()


def test_a_simulator_paused_killed_and_started_again(zylsim_factory, link_path):
    sim = zylsim_factory(plant_with(1.5), link=link_path, trace=True)
    with zyltorm.open_line(link_path, timeout_ms=200) as line:
        line.write("01 SPF", 3.5)
        assert sim.values("01") == {"SP": 3.5, "SL": 0}
        assert "SP3.5" in sim.trace_file.read_text(errors="replace")
        sim.pause()
        with pytest.raises(zyltorm.LinkError):
            line.read("01 SPF")  # no answer while it is frozen
        sim.resume()
        assert line.read("01 SPF") == 3.5

        sim.kill()  # pulled out: the link goes with it
        assert not sim.running and not os.path.lexists(link_path)
        with pytest.raises(zyltorm.LinkError):
            line.read("01 SPF")
        sim.start()  # plugged in again: the plant as configured
        with pytest.raises(RuntimeError):
            sim.start()
        line.reopen()
        assert line.read("01 SPF") == 1.5
