"""What a run as root does not take on trust: tools planted where PATH leads, a link or a
FIFO at the configuration file's name, standard descriptors it was started without or whose
reader has gone, and the descriptors and signal settings of whoever started it."""
import hashlib
import os
import stat

import pytest

from common import ARGS, CONFIG_FILE
from sandbox import BINARY_IN_SANDBOX, GLIBC_INTERNAL_SIGNALS, PATH_TOOLS, STARTER, service
from servers import PACKAGE, standard_routes

USER = 1000
SCENARIO = {"services": [service("Wi-Fi", "en0")], "devices": {"en0": "active"}}
# What the real (fake) tools are asked in a run of SCENARIO.
PATH_TOOL_CALLS = [
    ("networksetup", ["-listnetworkserviceorder"]),
    ("networksetup", ["-getsecurewebproxy", "Wi-Fi"]),
    ("networksetup", ["-getwebproxy", "Wi-Fi"]),
    ("ifconfig", ["en0"]),
    ("networksetup", ["-listnetworkserviceorder"]),
    ("networksetup", ["-getsecurewebproxy", "Wi-Fi"]),
    ("networksetup", ["-getwebproxy", "Wi-Fi"]),
]
CONFIG_PATH = "/Library/" + CONFIG_FILE
PACKAGE_SHA256 = hashlib.sha256(PACKAGE).hexdigest()


def path_tool_calls(mac):
    return [(tool, args) for tool, args in mac.all_tool_calls() if tool in PATH_TOOLS]


def assert_installed(mac, result):
    assert result.rc == 0, result.stderr
    [install] = mac.installer_calls()
    assert install["sha256"] == PACKAGE_SHA256
    [package] = mac.packages()
    assert package.read_bytes() == PACKAGE


# --- tools found through PATH ----------------------------------------------------------

PLANTED = b'#!/bin/sh\necho "$0 $*" >>/fake/log/planted\n'


def plant(host_dir, owner=0, dir_mode=0o755, file_owner=0, file_mode=0o755, tools=PATH_TOOLS):
    """A directory holding tools that only note that they ran, in /fake/log/planted."""
    host_dir.mkdir(parents=True)
    for tool in tools:
        path = host_dir / tool
        path.write_bytes(PLANTED)
        os.chown(path, file_owner, file_owner)
        path.chmod(file_mode)
    os.chown(host_dir, owner, owner)
    host_dir.chmod(dir_mode)


REST = "/fake/bin:/usr/bin:/bin"


@pytest.mark.parametrize("where, layout, path, cwd", [
    # An admin's PATH with a directory the logged-in user owns first.
    ("/opt/homebrew/bin", dict(owner=USER), "/opt/homebrew/bin:" + REST, None),
    ("/usr/local/bin", dict(file_mode=0o775), "/usr/local/bin:" + REST, None),
    ("/usr/local/bin", dict(file_owner=USER), "/usr/local/bin:" + REST, None),
    # Entries that resolve against the working directory, where the tools lie.
    ("/work", {}, ".:" + REST, "/work"),
    ("/work/bin", {}, "bin:" + REST, "/work"),
    ("/work", {}, ":" + REST, "/work"),
], ids=["user-owned-directory", "group-writable-file", "user-owned-file", "dot-entry",
        "relative-entry", "empty-entry"])
def test_planted_tools_never_run(mac, server, tmp_path, where, layout, path, cwd):
    standard_routes(server)
    mac.scenario = SCENARIO
    plant(tmp_path / "planted", **layout)
    result = mac.run(*ARGS, env={"PATH": path}, cwd=cwd,
                     binds=[("--bind", tmp_path / "planted", where)])
    assert not (mac.fake_log / "planted").exists(), (mac.fake_log / "planted").read_text()
    assert path_tool_calls(mac) == PATH_TOOL_CALLS
    assert_installed(mac, result)


def test_tool_with_no_acceptable_candidate_is_not_found(mac, server, tmp_path):
    # ifconfig is only in the user's directory: it is missing, as if absent altogether.
    standard_routes(server)
    mac.scenario = dict(SCENARIO, missing=["ifconfig"])
    plant(tmp_path / "planted", owner=USER, tools=["ifconfig"])
    result = mac.run(*ARGS, env={"PATH": "/opt/homebrew/bin:" + REST},
                     binds=[("--bind", tmp_path / "planted", "/opt/homebrew/bin")])
    assert not (mac.fake_log / "planted").exists()
    assert result.log[0] == ('error checking if network is connected: '
                             'exec: "ifconfig": executable file not found in $PATH: ')
    assert path_tool_calls(mac) == [c for c in PATH_TOOL_CALLS if c[0] == "networksetup"]
    assert_installed(mac, result)


# --- the configuration file --------------------------------------------------------------

def _link_to_file(mac, config):
    (mac.library / "precious").write_bytes(b"keep me\n")
    config.symlink_to("/Library/precious")


def _dangling_link(mac, config):
    config.symlink_to("/Library/created")


def _fifo(mac, config):
    os.mkfifo(config)


def _fifo_with_reader(mac, config):
    os.mkfifo(config)
    return os.open(config, os.O_RDONLY | os.O_NONBLOCK)


@pytest.mark.parametrize("prepare, error", [
    (_link_to_file, "Too many levels of symbolic links"),
    (_dangling_link, "Too many levels of symbolic links"),
    (_fifo, "No such device or address"),   # no reader: opening it does not wait for one
    (_fifo_with_reader, "not a regular file"),
], ids=["link-to-file", "dangling-link", "fifo", "fifo-with-reader"])
def test_config_file_that_is_not_a_regular_file_stops_the_run(mac, server, prepare, error):
    standard_routes(server)
    config = mac.library / CONFIG_FILE
    config.parent.mkdir(parents=True)
    reader = prepare(mac, config)
    try:
        result = mac.run(*ARGS, timeout=30)
        if reader is not None:
            assert os.read(reader, 100) == b""  # nothing was written into it
    finally:
        if reader is not None:
            os.close(reader)
    assert (result.rc, result.panic) == (2, f"open {CONFIG_PATH}: {error}"), result.stderr
    assert not stat.S_ISREG(config.lstat().st_mode)
    assert sorted(p.name for p in mac.library.iterdir()) == (
        ["Tarvex", "precious"] if prepare is _link_to_file else ["Tarvex"])
    if prepare is _link_to_file:
        assert (mac.library / "precious").read_bytes() == b"keep me\n"
    assert server.requests == []
    assert mac.packages() == []
    assert mac.pkgutil_calls() == [] and mac.installer_calls() == []


# --- standard descriptors and SIGPIPE ------------------------------------------------------

# Standard input, output and error of each tool: its output captured through a pipe or
# discarded, never a descriptor that stands for something else.
TOOL_STDIO = {"networksetup": ["/dev/null", "pipe", "/dev/null"],
              "ifconfig": ["/dev/null", "pipe", "pipe"],
              "pkgutil": ["/dev/null", "pipe", "pipe"],
              "installer": ["/dev/null", "/dev/null", "/dev/null"]}


def stdio(call):
    return [None if target is None else "pipe" if target.startswith("pipe:") else target
            for target in (call["fds"][fd] for fd in "012")]


@pytest.mark.parametrize("closed", ["2>&-", "<&- >&- 2>&-"], ids=["stderr", "all-three"])
def test_started_without_standard_descriptors(mac, server, closed):
    # Nothing meant for standard error lands in the package file, the configuration file or
    # a connection, and the tools' output still reaches us.
    standard_routes(server)
    mac.scenario = SCENARIO
    result = mac.exec(["/bin/sh", "-c", f'exec "$@" {closed}', "sh", BINARY_IN_SANDBOX, *ARGS],
                      binds=[("--ro-bind", mac.binary, BINARY_IN_SANDBOX)])
    assert_installed(mac, result)
    assert sorted(mac.config_file().split(b"\n")) == [b"", b"orgid 42", b"realm prod"]
    assert result.stdout == ""
    assert path_tool_calls(mac) == PATH_TOOL_CALLS
    for call in mac.calls():
        assert stdio(call) == TOOL_STDIO[call["tool"]], call


@pytest.mark.parametrize("scenario, rc", [({}, 0), ({"installer": {"exit": 1}}, 2)],
                         ids=["complete-run", "failing-run"])
def test_standard_error_whose_reader_is_gone(mac, server, scenario, rc):
    # The run keeps going to its own end and exit status, its messages lost. SIGPIPE is at
    # its default in the run, as launchd leaves it (Mac.exec sees to that).
    standard_routes(server)
    mac.scenario = scenario
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        result = mac.run(*ARGS, stderr=write_end)
    finally:
        os.close(write_end)
    assert result.rc == rc
    [install] = mac.installer_calls()
    assert install["sha256"] == PACKAGE_SHA256


# --- what children inherit -----------------------------------------------------------------

def test_children_get_only_standard_descriptors_and_default_signals(mac, server, tmp_path):
    # Started with an inheritable descriptor, SIGHUP ignored and SIGUSR1 blocked (STARTER);
    # kestrun itself ignores SIGPIPE. None of it reaches a tool or the installer.
    standard_routes(server)
    mac.scenario = SCENARIO
    leaked = os.open(tmp_path / "leaked", os.O_WRONLY | os.O_CREAT)
    try:
        result = mac.exec(["/usr/bin/python3", "-c", STARTER, BINARY_IN_SANDBOX, *ARGS],
                          binds=[("--ro-bind", mac.binary, BINARY_IN_SANDBOX)], pass_fds=(leaked,))
    finally:
        os.close(leaked)
    assert_installed(mac, result)
    calls = mac.calls()
    assert {c["tool"] for c in calls} == {"networksetup", "ifconfig", "pkgutil", "installer"}
    for call in calls:
        assert sorted(call["fds"]) == ["0", "1", "2"], call
        assert (call["sigblk"], call["sigign"] & ~GLIBC_INTERNAL_SIGNALS) == (0, 0), call
