"""examples/kestrun-mdm.sh, the example MDM wrapper, run as an MDM runs it (as root, with Jamf's
parameters) around the real program in the sandbox, under each shell that macOS's /bin/sh can be:
it skips Macs that have the receipt, waits for the binary, refuses one that is not root's alone,
puts a time limit on the run, logs to a file, stops cleanly on a signal and tells the failed
stage by its exit status."""
import os
import re
import shlex
import shutil
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

from common import FILES, PROD, VERSION_PATH
from sandbox import BINARY_IN_SANDBOX, FAKES, kestrun_binary
from servers import Reply, standard_routes

WRAPPER = Path(__file__).resolve().parents[2] / "examples" / "kestrun-mdm.sh"
WRAPPER_IN_SANDBOX = "/opt/mdm/kestrun-mdm.sh"
LAUNCHER_IN_SANDBOX = "/opt/mdm/launcher"
BINARY_DIR = str(Path(BINARY_IN_SANDBOX).parent)
LOG_FILE = "Logs/kestrun-mdm.log"  # under /Library
# Jamf's own first three parameters: the target volume, the computer name, the user name.
JAMF = ["/", "mac-042", "admin"]
RECEIPT = "com.example.tarvex.agent"
# macOS's /bin/sh is bash 3.2 in POSIX mode, or dash or zsh when /var/select/sh says so.
SHELLS = {"dash": ["/bin/sh"], "bash": ["/usr/bin/bash", "--posix"],
          "zsh": ["/usr/bin/zsh", "--emulate", "sh"]}
STALLED = Reply(body=b"x" * 4096, stall_after=1024)  # the download hangs after 1 KiB
# Job notes that shells write when a child they wait for was killed.
JOB_NOTES = re.compile(r"Terminated|Killed|Hangup|Interrupt")
# Runs the wrapper RUNS times (default once), printing each exit status, then lists every
# process left in the sandbox: none may outlive the wrapper.
LAUNCHER = """#!/bin/sh
runs=${RUNS:-1}
while [ "$runs" -gt 0 ]; do
    "$@"
    printf 'rc: %s\\n' "$?"
    runs=$((runs - 1))
done
sleep 0.5
for dir in /proc/[0-9]*; do
    { [ "${dir#/proc/}" = 1 ] || [ "${dir#/proc/}" = $$ ]; } && continue
    printf 'left: %s\\n' "$(tr '\\0' ' ' <"$dir/cmdline")"
done
"""


@pytest.fixture(scope="module")
def binary(tmp_path_factory):
    """A copy of kestrun as the binary's package would leave it: root's, mode 0755."""
    copy = tmp_path_factory.mktemp("binary") / "kestrun"
    shutil.copyfile(kestrun_binary(), copy)
    copy.chmod(0o755)
    return copy


def configured(mac, settings):
    """A copy of the wrapper with `settings` written into its block, as an admin sets them."""
    text = WRAPPER.read_text()
    for name, value in {"kestrun": BINARY_IN_SANDBOX, **settings}.items():
        text, found = re.subn(rf"^{name}=\S*", f"{name}={shlex.quote(str(value))}", text,
                              count=1, flags=re.M)
        assert found, f"the wrapper has no setting {name}="
    copy = mac.library.parent / "kestrun-mdm.sh"
    copy.write_text(text)
    return copy


def wrapper_binds(mac, settings, binary):
    binds = [("--ro-bind", configured(mac, settings), WRAPPER_IN_SANDBOX)]
    return binds + ([("--ro-bind", binary, BINARY_IN_SANDBOX)] if binary else [])


def run_wrapper(mac, *parameters, shell="dash", settings=None, binary=None, binds=(), env=None,
                timeout=60):
    """The wrapper with Jamf's parameters 4 onwards (as strings, "" for an empty one)."""
    return mac.exec([*SHELLS[shell], WRAPPER_IN_SANDBOX, *JAMF, *parameters], env=env,
                    timeout=timeout, binds=[*wrapper_binds(mac, settings or {}, binary), *binds])


def launched(mac, *parameters, shell, settings, binary, runs=1):
    """The wrapper run through LAUNCHER: the Result, its statuses and what it left running."""
    launcher = mac.library.parent / "launcher"
    launcher.write_text(LAUNCHER)
    return mac.exec(["/bin/sh", LAUNCHER_IN_SANDBOX, *SHELLS[shell], WRAPPER_IN_SANDBOX, *JAMF,
                     *parameters], env={"RUNS": str(runs)}, timeout=60,
                    binds=[*wrapper_binds(mac, settings, binary),
                           ("--ro-bind", launcher, LAUNCHER_IN_SANDBOX)])


def statuses_and_leftovers(result):
    lines = result.stdout.splitlines()
    return ([int(line[4:]) for line in lines if line.startswith("rc: ")],
            [line for line in lines if line.startswith("left: ")])


def wrapper_lines(result):
    return [line for line in result.lines if line.startswith("kestrun-mdm: ")]


def config_lines(mac):
    return sorted(mac.config_file().decode().splitlines())


def log_text(mac, name=LOG_FILE):
    return (mac.library / name).read_text()


def test_shellcheck_clean():
    assert shutil.which("shellcheck"), "shellcheck is missing: scripts/setup.sh installs it"
    result = subprocess.run(["shellcheck", "--shell=sh", str(WRAPPER)], capture_output=True,
                            text=True)
    assert result.returncode == 0, result.stdout


def test_shipped_settings():
    # What the guide promises an admin who changes nothing but the realm and organisation.
    text = WRAPPER.read_text()
    settings = dict(re.findall(r"^(\w+)=(\S*)", text, flags=re.M))
    assert {name: settings[name] for name in
            ("kestrun", "time_limit", "log_file", "binary_wait", "random_delay")} == {
        "kestrun": "/usr/local/libexec/kestrun", "time_limit": "1800",
        "log_file": "/Library/Logs/kestrun-mdm.log", "binary_wait": "300", "random_delay": "0"}
    assert not re.search(r"\$\{?KESTRUN", text)  # never from the environment
    assert not re.search(r"^\s*echo\b", text, flags=re.M)  # printf '%s\n' only


@pytest.mark.parametrize("shell", SHELLS)
def test_success_passes_0_and_the_parameters(mac, server, binary, shell):
    standard_routes(server)
    result = run_wrapper(mac, "prod", "42", "", "", "", "site=berlin", "", "ring=2", shell=shell,
                         binary=binary)
    assert result.rc == 0, result.stderr
    assert result.messages[-1] == "Agent installed"
    assert wrapper_lines(result) == []  # no delay, no wait: nothing of its own to say
    # Parameters 9 to 11 are passed on; the empty one is left out.
    assert config_lines(mac) == ["orgid 42", "realm prod", "ring 2", "site berlin"]
    assert len(mac.installer_calls()) == 1
    # No receipt asked for: pkgutil only checked the package's signature.
    assert [c["args"][0] for c in mac.pkgutil_calls()] == ["--check-signature"]


def test_own_parameters_win_over_extra_ones(mac, server, binary):
    standard_routes(server)
    result = run_wrapper(mac, "prod", "42", "", "", "", "realm=dev", "orgid=7", binary=binary)
    assert result.rc == 0, result.stderr
    assert config_lines(mac) == ["orgid 42", "realm prod"]
    assert [r.host for r in server.requests][0] == PROD


# Each stage's failure, as kestrun reports it on standard error, and the wrapper's status for it.
STAGE_FAILURES = {
    "query-status": ({"version": Reply(status=503)}, {}, 10, "the version query"),
    "query-reply": ({"version": Reply(body=b"<html>busy</html>")}, {}, 10, "the version query"),
    "download": ({"package": Reply(status=404)}, {}, 11, "the download"),
    "signature": ({}, {"pkgutil": {"status": "no signature"}}, 12, "the signature check"),
    "installation": ({}, {"installer": {"exit": 1}}, 13, "the installation"),
}


@pytest.mark.parametrize("shell", SHELLS)
@pytest.mark.parametrize("case", STAGE_FAILURES)
def test_failed_stage_has_its_own_status(mac, server, binary, case, shell):
    routes, scenario, rc, stage = STAGE_FAILURES[case]
    standard_routes(server, routes.get("package", b"package"))
    if "version" in routes:
        server.route(PROD, VERSION_PATH, routes["version"])
    mac.scenario.update(scenario)
    result = run_wrapper(mac, "prod", "42", shell=shell, binary=binary)
    assert result.rc == rc, result.stderr
    assert result.panic is not None
    assert result.lines[-1] == f"kestrun-mdm: {stage} failed: exit status {rc}"


def test_failure_of_no_known_stage_passes_2(mac, server, binary):
    result = run_wrapper(mac, "qa", "42", binary=binary)
    assert (result.rc, result.panic) == (2, "Invalid realm")
    assert wrapper_lines(result) == []


@pytest.mark.parametrize("shell", SHELLS)
def test_time_limit_ends_a_hung_run_with_124(mac, server, binary, shell):
    # The download has no time limit of its own: a server that stops sending hangs the run.
    standard_routes(server, STALLED)
    started = time.monotonic()
    result = run_wrapper(mac, "prod", "42", "2", shell=shell, binary=binary)
    took = time.monotonic() - started
    assert result.rc == 124, result.stderr
    assert 2 <= took < 15
    assert "kestrun-mdm: time limit of 2 s reached: ending kestrun" in result.lines
    assert any(line.startswith("Downloading agent: ") for line in result.lines)
    assert not JOB_NOTES.search(result.stderr)
    assert mac.installer_calls() == []


@pytest.mark.parametrize("parameter, setting, ends", [
    ("", 2, True),      # no parameter: the setting's limit
    ("0", 1, False),    # 0: no limit at all
], ids=["setting", "none"])
def test_time_limit_setting_and_none(mac, server, binary, parameter, setting, ends):
    standard_routes(server, STALLED)
    run = lambda: run_wrapper(mac, "prod", "42", parameter, settings={"time_limit": setting},
                              binary=binary, timeout=3)
    if ends:
        assert run().rc == 124
    else:
        with pytest.raises(AssertionError, match="still running after 3s"):
            run()


@pytest.mark.parametrize("shell", SHELLS)
def test_time_limit_not_reached_keeps_the_status(mac, server, binary, shell):
    standard_routes(server)
    started = time.monotonic()
    result = run_wrapper(mac, "prod", "42", "30", shell=shell, binary=binary)
    assert result.rc == 0, result.stderr
    assert time.monotonic() - started < 15  # the watchdog's sleep does not hold the run
    assert not any("time limit" in line for line in result.lines)


@pytest.mark.parametrize("shell", SHELLS)
def test_watchdog_leaves_nothing_behind(mac, tmp_path, shell):
    # A run that ends at once races the watchdog's start: whenever the stop arrives, the
    # wrapper ends at once and nothing outlives it (an MDM would wait on its log pipe, or find
    # stray processes).
    program = tmp_path / "exit2"
    program.write_text("#!/bin/sh\nexit 2\n")
    program.chmod(0o755)
    started = time.monotonic()
    result = launched(mac, "prod", "42", "3000", shell=shell, settings={}, binary=program,
                      runs=30)
    assert statuses_and_leftovers(result) == ([2] * 30, []), result.stderr
    assert time.monotonic() - started < 20


def wrapper_pid(argv):
    """The host pid of the wrapper run as `argv`: its forks (the log copy, the watchdog) have
    the same command line, the wrapper's parent another."""
    def cmdline(pid):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                return f.read().split(b"\0")[:-1]
        except OSError:
            return None

    def parent(pid):
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])

    wanted = [a.encode() for a in argv]
    for _ in range(100):
        found = {int(p) for p in os.listdir("/proc") if p.isdigit() and cmdline(p) == wanted}
        own = [p for p in found if parent(p) not in found]
        if own:
            return own[0]
        time.sleep(0.1)
    raise AssertionError(f"{argv} not found running")


def wait_for_log(mac, text):
    for _ in range(100):
        path = mac.library / LOG_FILE
        if path.exists() and text in path.read_text():
            return
        time.sleep(0.1)
    raise AssertionError(f"{text!r} not logged")


@pytest.mark.parametrize("shell", SHELLS)
@pytest.mark.parametrize("stage, signum", [
    ("download", signal.SIGTERM), ("download", signal.SIGINT), ("download", signal.SIGHUP),
    ("binary-wait", signal.SIGTERM),
], ids=["download-TERM", "download-INT", "download-HUP", "binary-wait-TERM"])
def test_signal_stops_the_run(mac, server, binary, shell, stage, signum):
    standard_routes(server, STALLED)
    downloading = stage == "download"
    outcome = {}
    runner = threading.Thread(target=lambda: outcome.update(result=launched(
        mac, "prod", "42", shell=shell, settings={"binary_wait": 600, "time_limit": 0},
        binary=binary if downloading else None)))
    runner.start()
    wait_for_log(mac, "Downloading agent: " if downloading else "kestrun-mdm: waiting up to ")
    time.sleep(0.3)
    os.kill(wrapper_pid([*SHELLS[shell], WRAPPER_IN_SANDBOX, *JAMF, "prod", "42"]), signum)
    sent = time.monotonic()
    runner.join(30)
    assert time.monotonic() - sent < 10
    result = outcome["result"]
    assert statuses_and_leftovers(result) == ([128 + signum], []), result.stderr
    assert wrapper_lines(result)[-1] == f"kestrun-mdm: stopped by {signum.name}"
    assert not JOB_NOTES.search(result.stderr) and not JOB_NOTES.search(log_text(mac))
    assert (mac.config_file() is not None) == downloading
    assert mac.installer_calls() == []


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


@pytest.mark.parametrize("installed, has_binary, runs", [
    ([RECEIPT], True, False),   # the agent is there: kestrun never starts
    ([RECEIPT], False, False),  # nor is its binary waited for
    (["com.example.other"], True, True),
], ids=["installed", "installed-no-binary", "not-installed"])
def test_receipt_is_checked_first(mac, server, binary, tmp_path, installed, has_binary, runs):
    standard_routes(server)
    # A Mac that has the agent neither waits for the binary nor takes the random delay.
    settings = {"binary_wait": 30, "random_delay": 0 if runs else 30}
    started = time.monotonic()
    result = run_wrapper(mac, "prod", "42", "", RECEIPT, settings=settings,
                         binary=binary if has_binary else None,
                         binds=fake_receipts(tmp_path, installed))
    assert result.rc == 0, result.stderr
    assert (mac.config_file() is not None) == runs
    assert bool(server.requests) == runs
    assert len(mac.installer_calls()) == int(runs)
    if not runs:
        assert time.monotonic() - started < 10
        assert result.lines == [f"kestrun-mdm: {RECEIPT} is installed already: nothing to do"]


@pytest.mark.parametrize("appears_after, rc", [(1, 0), (None, 127)], ids=["appears", "never"])
def test_waits_for_the_binary(mac, server, binary, appears_after, rc):
    # The binary's package lands while the wrapper waits: written beside it, then renamed.
    standard_routes(server)
    directory = mac.library.parent / "libexec"
    directory.mkdir(mode=0o755)

    def land():
        shutil.copyfile(binary, directory / ".kestrun")
        (directory / ".kestrun").chmod(0o755)
        (directory / ".kestrun").rename(directory / "kestrun")

    timer = threading.Timer(appears_after, land) if appears_after else None
    if timer:
        timer.start()
    started = time.monotonic()
    result = run_wrapper(mac, "prod", "42", settings={"binary_wait": 3},
                         binds=[("--bind", directory, BINARY_DIR)])
    took = time.monotonic() - started
    if timer:
        timer.join()
    assert result.rc == rc, result.stderr
    assert wrapper_lines(result)[0] == f"kestrun-mdm: waiting up to 3 s for {BINARY_IN_SANDBOX}"
    if rc == 0:
        assert result.messages[-1] == "Agent installed"
    else:
        assert 3 <= took < 10
        assert wrapper_lines(result)[1:] == [
            f"kestrun-mdm: {BINARY_IN_SANDBOX} is missing or not executable"]


def test_binary_comes_from_the_setting_only(mac, server, binary, tmp_path):
    standard_routes(server)
    planted = tmp_path / "planted"
    planted.write_text("#!/bin/sh\ntouch /tmp/planted-ran\nexit 0\n")
    planted.chmod(0o755)
    result = run_wrapper(mac, "prod", "42", binary=binary, env={"KESTRUN": "/opt/planted"},
                         binds=[("--ro-bind", planted, "/opt/planted")])
    assert result.rc == 0, result.stderr
    assert result.messages[-1] == "Agent installed"
    assert not (mac.tmp / "planted-ran").exists()


@pytest.mark.parametrize("file_owner, file_mode, dir_owner, dir_mode, problem", [
    (1000, 0o755, 0, 0o755, f"{BINARY_IN_SANDBOX} is not owned by root"),
    (0, 0o775, 0, 0o755, f"{BINARY_IN_SANDBOX} is writable by group or others"),
    (0, 0o757, 0, 0o755, f"{BINARY_IN_SANDBOX} is writable by group or others"),
    (0, 0o755, 1000, 0o755, f"{BINARY_DIR} is not owned by root"),
    (0, 0o755, 0, 0o775, f"{BINARY_DIR} is writable by group or others"),
    (0, 0o755, 0, 0o1777, f"{BINARY_DIR} is writable by group or others"),
    (0, None, 0, 0o755, f"{BINARY_IN_SANDBOX} is a symbolic link"),
], ids=["file-user", "file-group-w", "file-other-w", "dir-user", "dir-group-w", "dir-sticky",
        "file-link"])
def test_binary_not_roots_alone_is_refused(mac, server, binary, file_owner, file_mode, dir_owner,
                                           dir_mode, problem):
    standard_routes(server)
    directory = mac.library.parent / "libexec"
    directory.mkdir()
    if file_mode is None:  # a link to a safe file
        shutil.copyfile(binary, directory / "real")
        (directory / "real").chmod(0o755)
        (directory / "kestrun").symlink_to("real")
    else:
        shutil.copyfile(binary, directory / "kestrun")
        os.chown(directory / "kestrun", file_owner, file_owner)
        (directory / "kestrun").chmod(file_mode)
    os.chown(directory, dir_owner, dir_owner)
    directory.chmod(dir_mode)
    result = run_wrapper(mac, "prod", "42", binds=[("--ro-bind", directory, BINARY_DIR)])
    assert (result.rc, wrapper_lines(result)) == (
        77, [f"kestrun-mdm: refusing to run {BINARY_IN_SANDBOX} as root: {problem}"])
    assert mac.config_file() is None and server.requests == []


def test_log_file_collects_every_run(mac, server, binary):
    standard_routes(server)
    first = run_wrapper(mac, "prod", "42", binary=binary)
    server.route(PROD, VERSION_PATH, Reply(status=503))
    second = run_wrapper(mac, "prod", "42", binary=binary, shell="bash")
    assert (first.rc, second.rc) == (0, 10)
    path = mac.library / LOG_FILE
    assert path.stat().st_mode & 0o777 == 0o600  # the lines can hold the arguments
    stamped = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (.*)$")
    logged = [stamped.match(line).group(1) for line in path.read_text().splitlines()]
    # Appended, each run marked; standard error still carries all of it.
    runs = [n for n, line in enumerate(logged) if re.fullmatch(r"---- kestrun-mdm: run \d+ ----", line)]
    assert runs == [0, len(first.lines) + 1]
    assert logged[1:runs[1]] == first.lines and logged[runs[1] + 1:] == second.lines


@pytest.mark.parametrize("log_file, written, warning", [
    ("/Library/Logs/Example/kestrun.log", "Logs/Example/kestrun.log", None),
    ("/usr/kestrun.log", None, "cannot write to /usr/kestrun.log: going on without a log file"),
    ("", None, None),
], ids=["elsewhere", "unwritable", "none"])
def test_log_file_setting(mac, server, binary, log_file, written, warning):
    standard_routes(server)
    result = run_wrapper(mac, "prod", "42", settings={"log_file": log_file}, binary=binary)
    assert result.rc == 0, result.stderr
    assert wrapper_lines(result) == ([f"kestrun-mdm: {warning}"] if warning else [])
    assert not (mac.library / LOG_FILE).exists()
    if written:
        assert "Agent installed" in log_text(mac, written)


def test_random_delay(mac, server, binary):
    standard_routes(server)
    started = time.monotonic()
    result = run_wrapper(mac, "prod", "42", settings={"random_delay": 2}, binary=binary)
    took = time.monotonic() - started
    assert result.rc == 0, result.stderr
    [line] = wrapper_lines(result)
    waited = re.fullmatch(r"kestrun-mdm: waiting (\d+) s first \(a random delay of at most 2 s\)",
                          line)
    assert waited and int(waited.group(1)) <= 2
    assert took >= int(waited.group(1))


@pytest.mark.parametrize("url, no_proxy, connects", [
    ("http://proxy.corp.example:3128", "", [f"{PROD}:443", f"{FILES}:443"]),
    ("http://proxy.corp.example:3128", FILES, [f"{PROD}:443"]),
    # Basic credentials written into the address reach the proxy.
    ("http://u:pw@proxy.corp.example:3128", "", [f"{PROD}:443", f"{FILES}:443"]),
], ids=["all-through-proxy", "no-proxy-host", "credentials"])
def test_proxy_for_a_pac_only_network(mac, server, proxy, binary, url, no_proxy, connects):
    # The Mac has no manual proxy (only a PAC file, which kestrun does not read).
    standard_routes(server)
    result = run_wrapper(mac, "prod", "42", "", "", url, settings={"no_proxy": no_proxy},
                         binary=binary)
    assert result.rc == 0, result.stderr
    assert proxy.connects == connects
    authorization = {r.headers.get("Proxy-Authorization") for r in proxy.requests}
    assert authorization == {"Basic dTpwdw==" if "@" in url else None}
    [install] = mac.installer_calls()
    assert (install["env"]["HTTPS_PROXY"], install["env"]["HTTP_PROXY"]) == (url, url)
    assert install["env"].get("NO_PROXY") == (no_proxy or None)


REQUIRED = "the realm (parameter 4) and the organisation id (parameter 5) are required"


def values_alone(realm, orgid):
    return (f"the realm (parameter 4) '{realm}' and the organisation id (parameter 5) '{orgid}' "
            "must be the values alone (such as prod and 42), without 'realm=' or 'orgid='")


@pytest.mark.parametrize("shell", SHELLS)
@pytest.mark.parametrize("parameters, message", [
    (["prod", ""], REQUIRED),
    (["", "42"], REQUIRED),
    (["prod", "orgid=42"], values_alone("prod", "orgid=42")),
    (["realm=prod", "42"], values_alone("realm=prod", "42")),
    (["prod", "42", "30m"], "time limit '30m' is not a whole number of seconds (0: none)"),
    (["prod", "42", "010"], "time limit '010' is not a whole number of seconds (0: none)"),
    (["prod", "42", "", "", "", "site berlin"],
     "parameter 9 'site berlin' is not of the form key=value"),
    # Backslashes reach the message as they are (dash's echo would read \n and \c).
    (["prod", "42", "", "", "", "a=1", "", r"x\ny\c"],
     r"parameter 11 'x\ny\c' is not of the form key=value"),
], ids=["no-orgid", "no-realm", "orgid-key", "realm-key", "limit-30m", "limit-010",
        "extra-no-key", "extra-backslashes"])
def test_parameters_it_refuses(mac, server, binary, parameters, message, shell):
    result = run_wrapper(mac, *parameters, shell=shell, binary=binary)
    assert (result.rc, result.lines) == (64, [f"kestrun-mdm: {message}"])
    assert mac.config_file() is None and server.requests == []
