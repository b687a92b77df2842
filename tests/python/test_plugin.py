"""The pytest plugin as a project uses it: the zylsim fixture from a marker,
from indirect parameters and from the factory, and its clean stop."""
import textwrap

PROJECT_TESTS = textwrap.dedent('''
    import json, os, signal
    import pytest
    import zyltorm

    PLANT = {"instruments": [{"group": "0", "unit": "1", "parameters": [
        {"mnemonic": "SL", "form": "float", "decimals": 1, "value": 20.0}]}]}

    @pytest.mark.zylsim(PLANT, seed=3)
    def test_marker(zylsim):
        with zyltorm.open_line(zylsim) as line:
            line.write("01 SLF", 42.5)
        assert zylsim.value("01", "SL") == 42.5
        assert zylsim.counters()["writes"] == 1

    @pytest.fixture
    def plant_file(tmp_path):
        path = tmp_path / "plant.json"
        path.write_text(json.dumps(PLANT))
        return path

    def test_file_and_factory(zylsim_factory, plant_file):
        first, second = zylsim_factory(plant_file), zylsim_factory(str(plant_file))
        assert first.device != second.device
        assert first.value("01", "SL") == second.value("01", "SL") == 20.0

    @pytest.mark.parametrize("zylsim", [PLANT, None], indirect=True)
    def test_parameters(zylsim):
        with zyltorm.open_line(zylsim.device) as line:
            assert isinstance(line.read("01 SLF"), float)

    def test_stopped_by_the_test(zylsim):
        assert zylsim.stop() == 0 and not zylsim.running

    def test_crashed(zylsim):
        os.kill(zylsim.pid, signal.SIGKILL)
''')


def test_the_fixture_in_a_project(pytester):
    pytester.makepyfile(test_project=PROJECT_TESTS)
    result = pytester.runpytest_subprocess("-p", "zyltorm.testing", "-p", "no:cacheprovider")
    # The demo plant (the None parameter) has a float SL at station 01 too.
    result.assert_outcomes(passed=6, errors=1)
    result.stdout.fnmatch_lines(["*ERROR at teardown of test_crashed*",
                                 "*zylsim did not run to a clean exit*ended with status -9*"])


def test_a_simulator_that_cannot_start(zylsim_factory, tmp_path):
    broken = tmp_path / "broken.json"
    broken.write_text('{"instruments": [{"group": "0"')
    try:
        zylsim_factory(broken)
    except RuntimeError as error:
        assert str(error).startswith("zylsim did not start: ")
    else:
        raise AssertionError("zylsim started on a broken plant")
