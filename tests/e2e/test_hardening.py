"""What a run as root does not take on trust: tools planted where PATH leads, a link or a
FIFO at the configuration file's name (and a hard link, which no longer stops it), links and
others' directories on the way to it, standard descriptors it was started without or whose
reader has gone, and the descriptors and signal settings of whoever started it."""
import fcntl
import hashlib
import os
import re
import signal
import stat
import subprocess

import pytest

from common import ARGS, CONFIG_FILE
from sandbox import (BINARY_IN_SANDBOX, GLIBC_INTERNAL_SIGNALS, PATH_TOOLS, STARTER,
                     proxy_setting, service)
from servers import PACKAGE, standard_routes
from test_probe import probe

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


@pytest.mark.parametrize("owner, mode, used", [
    (USER, 0o755, False),
    (0, 0o775, False),
    (0, 0o757, False),
    (0, 0o755, True),   # the control: every level root's alone, so the tools there are used
], ids=["user-owned-parent", "group-writable-parent", "others-writable-parent",
        "root-owned-parent"])
def test_tools_below_a_parent_others_may_write(mac, server, tmp_path, owner, mode, used):
    # /opt/tools/bin is root's, first in PATH; whoever may write /opt/tools may put another
    # bin in its place at any time, so nothing below it runs as root.
    standard_routes(server)
    mac.scenario = SCENARIO
    parent = tmp_path / "tools"
    plant(parent / "bin")
    os.chown(parent, owner, owner)
    parent.chmod(mode)
    result = mac.run(*ARGS, env={"PATH": "/opt/tools/bin:" + REST},
                     binds=[("--bind", parent, "/opt/tools")])
    planted = mac.fake_log / "planted"
    if used:
        # The planted networksetup lists no service, so ifconfig is never asked.
        assert planted.read_text().splitlines() == [
            "/opt/tools/bin/networksetup -listnetworkserviceorder"] * 2
        assert path_tool_calls(mac) == []
    else:
        assert not planted.exists(), planted.read_text()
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


# What stands along the way to the configuration file and the log directory: each level below
# /Library is opened without following a link, and as root must be root's alone.

def _links_elsewhere(level):
    """A preparation that makes Tarvex/<level> a link to another directory under /Library."""
    def prepare(mac):
        (mac.library / "Tarvex").mkdir()
        (mac.library / "elsewhere").mkdir()
        (mac.library / "Tarvex" / level).symlink_to("/Library/elsewhere")
        return mac.library / "elsewhere"
    return prepare


def _tarvex_links_to_user_dir(mac):
    (mac.library / "home").mkdir()
    os.chown(mac.library / "home", USER, USER)
    (mac.library / "Tarvex").symlink_to("/Library/home")
    return mac.library / "home"


def _user_owned_tarvex(mac):
    (mac.library / "Tarvex").mkdir()
    os.chown(mac.library / "Tarvex", USER, USER)


def _group_writable_config(mac):
    (mac.library / "Tarvex/config").mkdir(parents=True)
    (mac.library / "Tarvex/config").chmod(0o775)


def _others_writable_logs(mac):
    (mac.library / "Tarvex/logs").mkdir(parents=True)
    (mac.library / "Tarvex/logs").chmod(0o1777)


@pytest.mark.parametrize("prepare, message", [
    (_links_elsewhere("config"), "open /Library/Tarvex/config: is a symbolic link"),
    (_tarvex_links_to_user_dir, "open /Library/Tarvex: is a symbolic link"),
    (_links_elsewhere("logs"), "open /Library/Tarvex/logs: is a symbolic link"),
    (_user_owned_tarvex, "open /Library/Tarvex: not owned by root"),
    (_group_writable_config, "open /Library/Tarvex/config: writable by group or others"),
    (_others_writable_logs, "open /Library/Tarvex/logs: writable by group or others"),
], ids=["config-link", "tarvex-link-to-user-dir", "logs-link", "user-owned-level",
        "group-writable-level", "others-writable-level"])
def test_levels_below_library_that_stop_the_run(mac, server, prepare, message):
    standard_routes(server)
    target = prepare(mac)
    before = {p: (p.lstat().st_mode, p.read_bytes() if p.is_file() else None)
              for p in mac.library.rglob("*")}
    result = mac.run(*ARGS)
    assert (result.rc, result.panic) == (2, message), result.stderr
    if target is not None:
        assert list(target.iterdir()) == []      # nothing made in a link's target
    # Nothing written: what was there is as it was, and only the log directory may be new
    # (it comes first, and may already have been made when the configuration's way fails).
    after = {p: (p.lstat().st_mode, p.read_bytes() if p.is_file() else None)
             for p in mac.library.rglob("*")}
    assert {p: v for p, v in after.items() if p in before} == before
    assert set(after) - set(before) <= {mac.library / "Tarvex/logs"}
    assert server.requests == []
    assert mac.packages() == []
    assert mac.pkgutil_calls() == [] and mac.installer_calls() == []


def test_plain_root_tree_is_used_as_it_is(mac, server):
    # The control: existing root-owned levels and a file of another owner and mode, rewritten
    # in place.
    standard_routes(server)
    (mac.library / "Tarvex/config").mkdir(parents=True)
    (mac.library / "Tarvex/logs").mkdir()
    config = mac.library / CONFIG_FILE
    config.write_bytes(b"old\n" * 50)
    config.chmod(0o640)
    os.chown(config, 501, 20)
    result = mac.run(*ARGS)
    assert_installed(mac, result)
    assert sorted(config.read_bytes().split(b"\n")) == [b"", b"orgid 42", b"realm prod"]
    info = config.stat()
    assert (stat.S_IMODE(info.st_mode), info.st_uid, info.st_gid) == (0o640, 501, 20)


@pytest.mark.parametrize("linked", ["config-file", "other-file"])
def test_hard_link_at_the_config_file_keeps_its_old_content(mac, server, linked):
    # A user may link root's configuration file into their own folder on the same volume
    # ("config-file"), or root may have linked another of its files there ("other-file"). The
    # run goes on: the name gets a new file with one link, of the old file's owner and mode,
    # and the other name keeps the old content.
    standard_routes(server)
    (mac.library / "Tarvex/config").mkdir(parents=True)
    config = mac.library / CONFIG_FILE
    home = mac.library / "Users/alice"
    home.mkdir(parents=True)
    os.chown(home, USER, USER)
    other = home / "agent_config"
    if linked == "config-file":
        config.write_bytes(b"realm dev\norgid 7\n")
        config.chmod(0o640)
        os.chown(config, 0, 20)
        os.link(config, other)
    else:
        other.write_bytes(b"root's own\n")
        other.chmod(0o600)
        os.link(other, config)
    old = other.read_bytes()
    old_info = other.stat()
    result = mac.run(*ARGS)
    assert_installed(mac, result)
    assert sorted(config.read_bytes().split(b"\n")) == [b"", b"orgid 42", b"realm prod"]
    info = config.stat()
    assert info.st_nlink == 1 and info.st_ino != old_info.st_ino
    assert (stat.S_IMODE(info.st_mode), info.st_uid, info.st_gid) == (
        stat.S_IMODE(old_info.st_mode), old_info.st_uid, old_info.st_gid)
    assert other.read_bytes() == old
    assert other.stat().st_nlink == 1
    assert os.listdir(config.parent) == [config.name]  # no temporary file left


def test_full_volume_leaves_the_config_file_as_it_was(mac, server):
    # The configuration directory is a volume with room for two pages. One run writes the
    # file; the next, with an argument too long for what is left, fails before anything is
    # downloaded, and leaves the file as the first run wrote it and nothing else there.
    standard_routes(server)
    script = ('"$0" realm=dev orgid=7 2>/dev/null || exit 9\n'
              '"$0" "$@"; rc=$?\n'
              'ls -A /Library/Tarvex/config; cat /Library/Tarvex/config/.tvx_agent_config\n'
              'exit $rc\n')
    result = mac.exec(["/bin/sh", "-c", script, BINARY_IN_SANDBOX, *ARGS, "site=" + "x" * 20000],
                      binds=[("--ro-bind", mac.binary, BINARY_IN_SANDBOX),
                             ("--size", "8192", "--tmpfs", "/Library/Tarvex/config")])
    assert result.rc == 2, result.stderr
    assert re.fullmatch(rf"write {re.escape(CONFIG_PATH)}\.\w{{6}}: No space left on device",
                        result.panic), result.stderr
    listing, *content = result.stdout.split("\n", 1)
    assert listing == ".tvx_agent_config"
    assert sorted(content[0].split("\n")) == ["", "orgid 7", "realm dev"]
    assert len(server.requests) == 2  # the first run's query and download only


# A run ended while it writes the configuration file: the signal comes from inside fsync of the
# new file (a preloaded fsync of kestrun's sends it), between the new file's creation and its
# rename.
SIGNAL_IN_FSYNC = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
int fsync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    const char *number = getenv("KESTRUN_TEST_SIGNAL");
    if (number && strcmp(program_invocation_short_name, "kestrun") == 0) kill(getpid(), atoi(number));
    return real(fd);
}
"""
LEFTOVER = re.compile(r"\.tvx_agent_config\.[A-Za-z0-9]{6}")


@pytest.fixture(scope="module")
def signal_in_fsync(tmp_path_factory):
    directory = tmp_path_factory.mktemp("preload")
    (directory / "shim.c").write_text(SIGNAL_IN_FSYNC)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", directory / "shim.so", directory / "shim.c"],
                   check=True)
    (directory / "shim.so").chmod(0o755)
    return directory / "shim.so"


def config_listing(mac):
    return sorted(os.listdir(mac.library / "Tarvex/config"))


@pytest.mark.parametrize("signame, held", [
    ("SIGTERM", True), ("SIGINT", True), ("SIGHUP", True),
    # No process can hold SIGKILL back: the new file stays, and the next run removes it.
    ("SIGKILL", False),
])
def test_run_ended_while_writing_the_config_file(mac, server, signal_in_fsync, signame, held):
    standard_routes(server)
    number = getattr(signal, signame)
    result = mac.run(*ARGS, env={"LD_PRELOAD": "/opt/shim.so", "KESTRUN_TEST_SIGNAL": str(number)},
                     binds=[("--ro-bind", signal_in_fsync, "/opt/shim.so")])
    assert result.rc == 128 + number, result.stderr
    assert server.requests == []  # it ended right there
    if held:
        # The signal waited for the rename: the file is whole and nothing else is there.
        assert config_listing(mac) == [".tvx_agent_config"]
        assert sorted(mac.config_file().split(b"\n")) == [b"", b"orgid 42", b"realm prod"]
        return
    [leftover] = config_listing(mac)
    assert LEFTOVER.fullmatch(leftover), leftover
    result = mac.run(*ARGS)
    assert_installed(mac, result)
    assert config_listing(mac) == [".tvx_agent_config"]
    assert f"Removed /Library/Tarvex/config/{leftover}, left by an interrupted run" in result.log


def _entry(make, name=".tvx_agent_config.AbC123"):
    def prepare(mac):
        path = mac.library / "Tarvex/config" / name
        return make(mac, path)
    return prepare


def _regular(mac, path, owner=0):
    path.write_bytes(b"realm dev\n")
    os.chown(path, owner, owner)


def _locked(mac, path):
    # A replacement under way in another run holds its new file's lock.
    _regular(mac, path)
    fd = os.open(path, os.O_RDONLY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    return fd


def _link(mac, path):
    (mac.library / "precious").write_bytes(b"keep me\n")
    path.symlink_to("/Library/precious")


@pytest.mark.parametrize("prepare, removed", [
    (_entry(_regular), True),
    (_entry(_regular, ".tvx_agent_config.z9Z9z9"), True),
    (_entry(_regular, ".tvx_agent_config.AbC12"), False),
    (_entry(_regular, ".tvx_agent_config.AbC1234"), False),
    (_entry(_regular, ".tvx_agent_config.AbC-23"), False),
    (_entry(_regular, "tvx_agent_config.AbC123"), False),
    (_entry(_regular, ".tvx_agent_config.AbC123.old"), False),
    (_entry(lambda mac, path: _regular(mac, path, owner=USER)), False),
    (_entry(_locked), False),
    (_entry(_link), False),
    (_entry(lambda mac, path: path.mkdir()), False),
    (_entry(lambda mac, path: os.mkfifo(path)), False),
], ids=["leftover", "other-letters", "five-letters", "seven-letters", "not-a-letter",
        "other-name", "suffix", "users-file", "in-use", "link", "directory", "fifo"])
def test_leftovers_of_interrupted_runs_are_removed(mac, server, prepare, removed):
    # Only what a replacement of the configuration file makes: a regular file of root's with
    # the six-letter name, not locked by a run still writing it.
    standard_routes(server)
    (mac.library / "Tarvex/config").mkdir(parents=True)
    held = prepare(mac)
    [planted] = config_listing(mac)
    try:
        result = mac.run(*ARGS, timeout=30)
    finally:
        if held is not None:
            os.close(held)
    assert_installed(mac, result)
    assert config_listing(mac) == sorted([".tvx_agent_config"] + ([] if removed else [planted]))
    removal = f"Removed /Library/Tarvex/config/{planted}, left by an interrupted run"
    assert [line for line in result.log if line.startswith("Removed")] == ([removal] if removed else [])
    if (mac.library / "precious").exists():
        assert (mac.library / "precious").read_bytes() == b"keep me\n"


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


# --- how it was started ------------------------------------------------------------------

# A launcher that ignores SIGCHLD and blocks SIGCHLD and SIGTERM before it execs argv[1:]: exec
# keeps both. With SIGCHLD ignored the system reaps every child itself, and waitpid then finds
# none ("No child processes").
SIGCHLD_IGNORED = ("import os, signal, sys\n"
                   "signal.signal(signal.SIGPIPE, signal.SIG_DFL)\n"
                   "signal.signal(signal.SIGXFSZ, signal.SIG_DFL)\n"
                   "signal.signal(signal.SIGCHLD, signal.SIG_IGN)\n"
                   "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGCHLD, signal.SIGTERM})\n"
                   "os.execv(sys.argv[1], sys.argv[1:])\n")


def run_launched(mac):
    return mac.exec(["/usr/bin/python3", "-c", SIGCHLD_IGNORED, BINARY_IN_SANDBOX, *ARGS],
                    binds=[("--ro-bind", mac.binary, BINARY_IN_SANDBOX)])


def test_started_with_sigchld_ignored(mac, server, proxy):
    # Proxy discovery still reads every tool's answer and the signature check its verdict:
    # kestrun puts SIGCHLD back to its default as it starts.
    standard_routes(server)
    mac.scenario = {"services": [service("Wi-Fi", "en0",
                                         https=proxy_setting("proxy.corp.example", 3128))],
                    "devices": {"en0": "active"}}
    result = run_launched(mac)
    assert result.log == ["Setting Proxy Environment Variables: "
                          "map[https_proxy:proxy.corp.example:3128]"], result.stderr
    assert proxy.connects == ["versions.prod.tarvex.example:443", "files.tarvex.example:443"]
    assert_installed(mac, result)
    assert len(mac.pkgutil_calls()) == 1
    calls = mac.calls()
    assert {c["tool"] for c in calls} == {"networksetup", "ifconfig", "pkgutil", "installer"}
    for call in calls:  # kestrun's own, while each tool ran
        assert call["parent_sigign"] & (1 << (signal.SIGCHLD - 1)) == 0, call


def test_started_with_sigterm_blocked_a_time_limit_still_ends_the_run(mac, server):
    # A launcher's time limit sends SIGTERM (here the installer does, while kestrun waits for
    # it). kestrun clears the signal mask it was started with, so the signal ends it.
    standard_routes(server)
    mac.scenario = {"installer": {"signal_parent": "SIGTERM"}}
    result = run_launched(mac)
    assert result.rc == 128 + signal.SIGTERM, result.stderr
    assert "Agent installed" not in result.lines
    assert len(mac.installer_calls()) == 1


# --- the environment it was given -----------------------------------------------------------

@pytest.mark.parametrize("program", ["kestrun", "kestrun-probe"])
def test_tls_key_log_file_named_by_the_caller_is_never_written(mac, server, program):
    # libcurl's OpenSSL backend appends every TLS session's secrets to the file SSLKEYLOGFILE
    # names: as root, into a file of the caller's choosing. Both programs drop the variable
    # as they start (so no tool or installer inherits it), and say so.
    standard_routes(server)
    mac.scenario = SCENARIO
    env = {"SSLKEYLOGFILE": "/tmp/keys"}
    if program == "kestrun":
        result = mac.run(*ARGS, env=env)
        assert_installed(mac, result)
    else:
        result = probe(mac, *ARGS, env=env)
        assert result.rc == 0, result.stderr + result.stdout
    assert [r.host for r in server.requests][:1] == ["versions.prod.tarvex.example"]
    assert not (mac.tmp / "keys").exists()
    assert result.log[0] == f"Ignoring SSLKEYLOGFILE: {program} does not write TLS secrets to a file"
    assert result.log.count(result.log[0]) == 1
    calls = mac.calls()
    assert calls and all("SSLKEYLOGFILE" not in call["env"] for call in calls)
