"""The rig of zylgate's service tests: zylsim (the Python package's Zylsim,
through its pytest plugin), zylgate on a configuration the test writes, and
mosquitto on a free loopback port. Whatever a test starts is ended after it,
whether it passed or not; a test that fails shows what each part said."""

import os
import sys

import pytest

# The package of this source tree, whatever else the interpreter has, and the
# tests' look-up of their peers.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "python"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))

from gateway_rig import (GATES, PLANT, PREFIX, ZYLSIM, Broker, Gateway, Subscriber, config_text,  # noqa: E402
                 short_link)
from zyltorm import testing  # noqa: E402
from zyltorm.testing import zylsim_factory  # noqa: E402,F401 (a fixture)
from peers import pytest_sessionfinish  # noqa: E402,F401 (a hook: a run skipped on purpose ends with 77)


def pytest_configure(config):
    testing.pytest_configure(config)


class Rig:
    """Starts the parts of one test in its folder, and ends them."""

    def __init__(self, folder, start_zylsim):
        self.folder = folder
        self.database = os.path.join(folder, "history.db")
        self._start_zylsim = start_zylsim
        self.simulators = []
        self.gateways = []
        self.brokers = []
        self.subscribers = []

    def simulator(self, plant=PLANT, **options):
        """A running zylsim (Zylsim's arguments) at a short link of its own."""
        options.setdefault("link", short_link())
        simulator = self._start_zylsim(plant, program=ZYLSIM, **options)
        self.simulators.append(simulator)
        return simulator

    def gateway(self, config, env=None, folder=None):
        """zylgate listening on a configuration's text (zylgate.toml in the
        folder, the test's by default)."""
        gateway = Gateway(folder or self.folder, config, env)
        self.gateways.append(gateway)
        return gateway.start()

    def broker(self, settings="allow_anonymous true\n", folder=None):
        """mosquitto listening on a free loopback port, with persistence."""
        broker = Broker(folder or self.folder, settings)
        self.brokers.append(broker)
        return broker.start()

    def subscriber(self, broker, topic=PREFIX + "/#", args=(), probe_args=()):
        """mosquitto_sub on a topic, once a probe (mosquitto_pub with
        probe_args) showed its subscription stands."""
        subscriber = Subscriber(broker, topic, args)
        self.subscribers.append(subscriber)
        return subscriber.ready(broker, PREFIX + "/probe" if topic.endswith("#") else topic, probe_args)

    def end(self):
        """Kills the gateways still running, stops subscribers and brokers;
        the simulators are zylsim_factory's to stop."""
        failures = []
        for gateway in self.gateways:
            gateway.close()
        for part in self.subscribers + self.brokers:
            try:
                part.stop()
            except AssertionError as failure:
                failures.append(str(failure))
        assert not failures, "; ".join(failures)

    def logs(self):
        """What every part said, to tell why a test failed."""
        said = []
        for number, gateway in enumerate(self.gateways, 1):
            said.append(("zylgate %d (%s)" % (number, gateway.config_path), gateway.log()))
        for number, broker in enumerate(self.brokers, 1):
            said.append(("mosquitto %d (port %d)" % (number, broker.port), broker.log()[-20000:]))
        for simulator in self.simulators:
            said.append(("zylsim at %s" % simulator.link, simulator.stderr))
        return [(what, text) for what, text in said if text.strip()]


@pytest.fixture
def rig(request, tmp_path, zylsim_factory):
    started = Rig(str(tmp_path), zylsim_factory)
    request.node.zylgate_rig = started
    yield started
    started.end()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    started = getattr(item, "zylgate_rig", None)
    if report.failed and started is not None:
        for what, text in started.logs():
            report.sections.append(("what %s said" % what, text))


@pytest.fixture
def plant(request, rig):
    """A simulator of PLANT, or of the test's zylsim marker, and a function
    that starts a gateway on it: ``sim, start = plant``."""
    marker = request.node.get_closest_marker("zylsim")
    args, kwargs = (marker.args, dict(marker.kwargs)) if marker is not None else ((), {})
    sim = rig.simulator(*args, **kwargs)

    def start(gates=GATES, gateway_extra="", line_extra="", timeout_ms=100, env=None):
        return rig.gateway(config_text(rig.database, sim.link, gates, gateway_extra, line_extra, timeout_ms), env)

    return sim, start


@pytest.fixture
def broker(rig):
    """mosquitto on a free loopback port, ended after the test."""
    return rig.broker()
