"""A pytest plugin: the instrument simulator zylsim as a fixture.

Load it with ``-p zyltorm.testing`` or ``pytest_plugins = ["zyltorm.testing"]``
in the top conftest.py; an installed package registers it by itself. Then::

    @pytest.mark.zylsim(plant={"instruments": [...]}, faults={"nak": 0.1}, seed=7)
    def test_set_point(zylsim):
        with zyltorm.open_line(zylsim.device) as line:
            line.write("01 SLF", 80.0)
        assert zylsim.value("01", "SL") == 80.0

``zylsim`` is a running :class:`~zyltorm.simulator.Zylsim`: its plant and
options come from the ``zylsim`` marker (the arguments of Zylsim), or from
``request.param`` when the fixture is parametrized indirectly with plants;
without either it serves zylsim's demo plant. ``zylsim_factory`` starts any
number of them inside a test. After the test each simulator the test did not
stop itself is stopped, and the test errs if one had not run to a clean exit.
"""
from typing import Any, Callable, Iterator, List, Optional

import pytest

from .simulator import Plant, Zylsim

__all__ = ["Zylsim", "zylsim", "zylsim_factory"]


def pytest_configure(config: Any) -> None:
    config.addinivalue_line(
        "markers", "zylsim(plant=None, *, faults=None, seed=None, link=None, options=(), trace=False): "
        "the plant and options of the zylsim fixture's simulator")


@pytest.fixture
def zylsim_factory() -> Iterator[Callable[..., Zylsim]]:
    """Starts simulators: ``zylsim_factory(plant, faults=..., seed=...)``
    takes the arguments of :class:`~zyltorm.simulator.Zylsim`."""
    started: List[Zylsim] = []

    def start(plant: Optional[Plant] = None, **options: Any) -> Zylsim:
        simulator = Zylsim(plant, **options)
        started.append(simulator)
        return simulator

    yield start
    unclean = []
    for simulator in started:
        stopped_by_test = simulator.status is not None
        status = simulator.stop()
        if not stopped_by_test and status != 0:
            said = simulator.stderr.strip()
            unclean.append("%s ended with status %s%s" % (simulator.device, status, ": " + said if said else ""))
        simulator.close()
    if unclean:
        pytest.fail("zylsim did not run to a clean exit: " + "; ".join(unclean), pytrace=False)


@pytest.fixture
def zylsim(request: Any, zylsim_factory: Callable[..., Zylsim]) -> Zylsim:
    """A running zylsim, as the test's ``zylsim`` marker or parameter says."""
    marker = request.node.get_closest_marker("zylsim")
    args, kwargs = (marker.args, dict(marker.kwargs)) if marker is not None else ((), {})
    if hasattr(request, "param"):
        args = (request.param,)
    return zylsim_factory(*args, **kwargs)
