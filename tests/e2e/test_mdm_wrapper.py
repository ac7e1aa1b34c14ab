"""examples/kestrun-mdm.sh, the example MDM wrapper, run as an MDM runs it (as root, with Jamf's
parameters) around the real program in the sandbox: it passes on the exit status, puts a time
limit on the whole run, skips Macs that have the receipt, and sets a proxy on request."""
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from common import FILES, PROD, VERSION_PATH
from sandbox import BINARY_IN_SANDBOX, FAKES
from servers import Reply, standard_routes

WRAPPER = Path(__file__).resolve().parents[2] / "examples" / "kestrun-mdm.sh"
WRAPPER_IN_SANDBOX = "/opt/kestrun/kestrun-mdm.sh"
# Jamf's own first three parameters: the target volume, the computer name, the user name.
JAMF = ["/", "mac-042", "admin"]
RECEIPT = "com.example.tarvex.agent"
# macOS's /bin/sh is bash in POSIX mode; Debian's is dash.
SHELLS = {"dash": ["/bin/sh"], "bash": ["/usr/bin/bash", "--posix"]}


def run_wrapper(mac, *parameters, shell="dash", binds=(), timeout=60):
    """The wrapper with Jamf's parameters 4 onwards (as strings, "" for an empty one)."""
    return mac.exec([*SHELLS[shell], WRAPPER_IN_SANDBOX, *JAMF, *parameters],
                    env={"KESTRUN": BINARY_IN_SANDBOX}, timeout=timeout,
                    binds=[("--ro-bind", mac.binary, BINARY_IN_SANDBOX),
                           ("--ro-bind", WRAPPER, WRAPPER_IN_SANDBOX), *binds])


def config_lines(mac):
    return sorted(mac.config_file().decode().splitlines())


def test_shellcheck_clean():
    assert shutil.which("shellcheck"), "shellcheck is missing: scripts/setup.sh installs it"
    result = subprocess.run(["shellcheck", "--shell=sh", str(WRAPPER)], capture_output=True,
                            text=True)
    assert result.returncode == 0, result.stdout


def test_success_passes_0_and_the_parameters(mac, server):
    standard_routes(server)
    result = run_wrapper(mac, "prod", "42", "", "", "", "site=berlin", "", "ring=2")
    assert result.rc == 0, result.stderr
    assert result.messages[-1] == "Agent installed"
    # Parameters 9 to 11 are passed on; the empty one is left out.
    assert config_lines(mac) == ["orgid 42", "realm prod", "ring 2", "site berlin"]
    assert len(mac.installer_calls()) == 1
    # No receipt asked for: pkgutil only checked the package's signature.
    assert [c["args"][0] for c in mac.pkgutil_calls()] == ["--check-signature"]


def test_failure_passes_2(mac, server):
    server.route(PROD, VERSION_PATH, Reply(status=503))
    result = run_wrapper(mac, "prod", "42")
    assert result.rc == 2
    assert result.panic is not None and "503" in result.panic, result.stderr
    assert mac.installer_calls() == []


@pytest.mark.parametrize("shell", SHELLS)
def test_time_limit_ends_a_hung_run_with_124(mac, server, shell):
    # The download has no time limit of its own: a server that stops sending hangs the run.
    standard_routes(server, Reply(body=b"x" * 4096, stall_after=1024))
    started = time.monotonic()
    result = run_wrapper(mac, "prod", "42", "2", shell=shell)
    took = time.monotonic() - started
    assert result.rc == 124, result.stderr
    assert 2 <= took < 15
    assert "kestrun-mdm: time limit of 2 s reached: ending kestrun" in result.lines
    assert any(line.startswith("Downloading agent: ") for line in result.lines)
    assert mac.installer_calls() == []


@pytest.mark.parametrize("shell", SHELLS)
def test_time_limit_not_reached_keeps_the_status(mac, server, shell):
    standard_routes(server)
    started = time.monotonic()
    result = run_wrapper(mac, "prod", "42", "30", shell=shell)
    assert result.rc == 0, result.stderr
    assert time.monotonic() - started < 15  # the watchdog's sleep does not hold the run
    assert not any("time limit" in line for line in result.lines)


@pytest.mark.parametrize("shell", SHELLS)
def test_watchdog_leaves_nothing_behind(tmp_path, shell):
    # A run that ends at once races the watchdog's start: whenever the stop arrives, no sleep
    # may outlive the wrapper (an MDM would wait on its log pipe, or find stray processes).
    # Outside the sandbox, which would end every process with the wrapper.
    program = tmp_path / "kestrun"
    program.write_text("#!/bin/sh\nexit 2\n")
    program.chmod(0o755)
    limit = str(3000 + os.getpid() % 1000)  # a sleep of this length is ours
    started = time.monotonic()
    for _ in range(50):
        result = subprocess.run([*SHELLS[shell], str(WRAPPER), *JAMF, "prod", "42", limit],
                                env={"KESTRUN": str(program), "PATH": "/usr/bin:/bin"},
                                capture_output=True, timeout=30)
        assert result.returncode == 2, result.stderr
    assert time.monotonic() - started < 20
    time.sleep(0.2)
    left = sleeps_of(limit)
    for pid in left:  # not to leave them running when the check fails
        os.kill(pid, signal.SIGKILL)
    assert left == []


def sleeps_of(seconds):
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if f.read().split(b"\0")[:2] == [b"sleep", seconds.encode()]:
                    found.append(int(entry))
        except (OSError, ValueError):
            pass
    return found


def fake_receipts(tmp_path, installed):
    """A pkgutil that answers --pkg-info from `installed` and hands every other call to the
    shared fake (bound at /fake/sbin/pkgutil)."""
    script = tmp_path / "pkgutil-receipts"
    script.write_text(
        "#!/bin/sh\n"
        'if [ "$1" = --pkg-info ]; then\n'
        f'    case "$2" in {"|".join(installed) or "-"}) echo "package-id: $2"; exit 0;; esac\n'
        '    echo "No receipt for \'$2\' found at \'/\'." >&2; exit 1\n'
        "fi\n"
        'exec /fake/sbin/pkgutil "$@"\n')
    script.chmod(0o755)
    return [("--ro-bind", FAKES / "pkgutil", "/fake/sbin/pkgutil"),
            ("--ro-bind", script, "/usr/sbin/pkgutil")]


@pytest.mark.parametrize("installed, rc, runs", [
    ([RECEIPT], 0, False),  # the agent is there: kestrun never starts
    (["com.example.other"], 0, True),
], ids=["installed", "not-installed"])
def test_receipt_skips_macs_that_have_the_agent(mac, server, tmp_path, installed, rc, runs):
    standard_routes(server)
    result = run_wrapper(mac, "prod", "42", "", RECEIPT, binds=fake_receipts(tmp_path, installed))
    assert result.rc == rc, result.stderr
    assert (mac.config_file() is not None) == runs
    assert bool(server.requests) == runs
    assert len(mac.installer_calls()) == int(runs)
    if not runs:
        assert result.stdout == f"kestrun-mdm: {RECEIPT} is installed already: nothing to do\n"


def test_proxy_for_a_pac_only_network(mac, server, proxy):
    # The Mac has no manual proxy (only a PAC file, which kestrun does not read).
    standard_routes(server)
    url = "http://proxy.corp.example:3128"
    result = run_wrapper(mac, "prod", "42", "", "", url)
    assert result.rc == 0, result.stderr
    assert proxy.connects == [f"{PROD}:443", f"{FILES}:443"]
    [install] = mac.installer_calls()
    assert (install["env"]["HTTPS_PROXY"], install["env"]["HTTP_PROXY"]) == (url, url)


@pytest.mark.parametrize("parameters, rc, message", [
    (["prod", ""], 64, "the realm (parameter 4) and the organisation id (parameter 5) are required"),
    (["", "42"], 64, "the realm (parameter 4) and the organisation id (parameter 5) are required"),
    (["prod", "42", "30m"], 64, "time limit '30m' is not a whole number of seconds above 0"),
    (["prod", "42", "0"], 64, "time limit '0' is not a whole number of seconds above 0"),
], ids=["no-orgid", "no-realm", "limit-30m", "limit-0"])
def test_parameters_it_refuses(mac, server, parameters, rc, message):
    result = run_wrapper(mac, *parameters)
    assert (result.rc, result.lines) == (rc, [f"kestrun-mdm: {message}"])
    assert mac.config_file() is None and server.requests == []


def test_missing_program_is_127(mac, server):
    result = mac.exec(["/bin/sh", WRAPPER_IN_SANDBOX, *JAMF, "prod", "42"],
                      env={"KESTRUN": "/opt/kestrun/missing"},
                      binds=[("--ro-bind", WRAPPER, WRAPPER_IN_SANDBOX)])
    assert (result.rc, result.lines) == (
        127, ["kestrun-mdm: /opt/kestrun/missing is missing or not executable"])
