"""Fixtures for the end-to-end tests: a sandboxed Mac (`mac`), the HTTPS
server (`server`), the forward proxies (`proxy` on 3128, `proxy2` on 3129,
`proxy6` on [::1]:3130) and the test CA (`ca`). Run inside a private network namespace (make test)."""
import json
import os
import signal

import pytest

import sandbox
import servers

HOW_TO_RUN = ("the end-to-end tests need root and a private network namespace with only lo; "
              "run them via `make test`, or: unshare --net -- sh -c "
              "'ip link set lo up && exec /usr/bin/python3 -m pytest tests/e2e'")


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: long-running end-to-end case")
    _default_signal_dispositions()


_DURATIONS = {}


def pytest_runtest_logreport(report):
    # Each case's time (set-up, call and tear-down), for the shards' balance (shards.py).
    _DURATIONS[report.nodeid] = _DURATIONS.get(report.nodeid, 0.0) + report.duration


def pytest_sessionfinish(session):
    path = os.environ.get("KESTRUN_E2E_DURATIONS")
    if path:
        with open(path, "w") as out:
            json.dump(_DURATIONS, out)


def _default_signal_dispositions():
    # A shell without job control starts its background jobs with SIGINT and SIGQUIT ignored,
    # nohup ignores SIGHUP, and an ignored signal stays ignored across exec. The programs under
    # test must start as an admin's shell or an MDM agent starts them, whoever launched pytest:
    # a Python handler (not SIG_IGN) becomes the default again in every child.
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    for number in (signal.SIGQUIT, signal.SIGHUP):
        if signal.getsignal(number) == signal.SIG_IGN:
            signal.signal(number, signal.SIG_DFL)


@pytest.fixture(scope="session", autouse=True)
def _isolated_network():
    problem = sandbox.isolation_problem()
    if problem:
        pytest.exit(f"{problem}: {HOW_TO_RUN}", returncode=3)


@pytest.fixture(scope="session")
def ca(tmp_path_factory):
    """Paths of the test PKI: ca_cert, server_cert/key, untrusted_cert/key, hosts."""
    return sandbox.make_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture(scope="session")
def _servers(ca):
    running = [servers.HttpsServer(ca).start(), servers.ForwardProxy(3128).start(),
               servers.ForwardProxy(3129).start(), servers.ForwardProxy(3130, "::1").start()]
    yield running
    for s in running:
        s.stop()


def _fresh(instance):
    instance.reset()
    yield instance
    instance.reset()


@pytest.fixture
def server(_servers):
    yield from _fresh(_servers[0])


@pytest.fixture
def proxy(_servers):
    yield from _fresh(_servers[1])


@pytest.fixture
def proxy2(_servers):
    yield from _fresh(_servers[2])


@pytest.fixture
def proxy6(_servers):
    yield from _fresh(_servers[3])


@pytest.fixture
def mac(tmp_path, ca):
    return sandbox.Mac(tmp_path, ca)
