"""examples/kestrun-mdm.sh, the example MDM wrapper, run as an MDM runs it (as root, with Jamf's
parameters) around the real program in the sandbox, under each shell that macOS's /bin/sh can be:
it skips Macs that have the receipt, waits for the binary and the network, refuses one that is
not root's alone and runs the path it checked, puts a time limit on the run that gives way once
the installation started, runs one at a time, logs to a file, stops cleanly on a signal, tells
the class of a failure by its exit status and writes the run's result for the inventory readers
in examples/inventory/. The LaunchDaemon example and the guide's exit status table are checked
here too."""
import datetime
import os
import plistlib
import re
import shlex
import shutil
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

from common import FILES, PROD, QUERY_URL, STRICT_BINARY, UNTRUSTED_HOST, VERSION_PATH
from sandbox import (BINARY_IN_SANDBOX, fake_tool_binary, kestrun_binary, proxy_setting,
                     scutil_proxy, service)
from servers import PACKAGE, Reply, basic_credentials, standard_routes

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
WRAPPER = EXAMPLES / "kestrun-mdm.sh"
GUIDE = EXAMPLES.parent / "docs" / "deploying.md"
DAEMON = EXAMPLES / "com.tarvex.kestrun-mdm.plist"
# The inventory readers, each printing the last run's result as one line.
READERS = {"jamf": "jamf-extension-attribute.sh", "intune": "intune-custom-attribute.sh",
           "kandji": "kandji-audit.sh", "workspace-one": "workspace-one-sensor.sh"}
INVENTORY_IN_SANDBOX = "/opt/inventory"
WRAPPER_IN_SANDBOX = "/opt/mdm/kestrun-mdm.sh"
LAUNCHER_IN_SANDBOX = "/opt/mdm/launcher"
BINARY_DIR = str(Path(BINARY_IN_SANDBOX).parent)
LOG_FILE = "Logs/kestrun-mdm.log"  # under /Library
STATUS_FILE = "Logs/kestrun-mdm.status"  # under /Library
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


def installed_copy(tmp_path_factory, source):
    """A copy of `source` as the binary's package would leave it: root's, mode 0755."""
    copy = tmp_path_factory.mktemp("binary") / "kestrun"
    shutil.copyfile(source, copy)
    copy.chmod(0o755)
    return copy


@pytest.fixture(scope="module")
def binary(tmp_path_factory):
    return installed_copy(tmp_path_factory, kestrun_binary())


@pytest.fixture(scope="module")
def strict_binary(tmp_path_factory):
    """The build that stops a download at 64 KiB."""
    return installed_copy(tmp_path_factory, STRICT_BINARY)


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


def var_run(mac):
    """The sandbox's /var/run (a host directory), where the wrapper keeps its lock."""
    path = mac.library.parent / "run"
    path.mkdir(mode=0o755, exist_ok=True)
    return path


def wrapper_binds(mac, settings, binary):
    binds = [("--ro-bind", configured(mac, settings), WRAPPER_IN_SANDBOX),
             ("--bind", var_run(mac), "/var/run")]
    return binds + ([("--ro-bind", binary, BINARY_IN_SANDBOX)] if binary else [])


def run_wrapper(mac, *parameters, shell="dash", settings=None, binary=None, binds=(), env=None,
                timeout=60):
    """The wrapper with Jamf's parameters 4 onwards (as strings, "" for an empty one)."""
    return mac.exec([*SHELLS[shell], WRAPPER_IN_SANDBOX, *JAMF, *parameters], env=env,
                    timeout=timeout, binds=[*wrapper_binds(mac, settings or {}, binary), *binds])


def launched(mac, *parameters, shell, settings, binary, runs=1):
    """The wrapper run through LAUNCHER: the Result, its statuses and what it left running. Its
    environment carries the test's own directory, by which wrapper_pid tells it from another
    test run's wrapper on the same machine."""
    launcher = mac.library.parent / "launcher"
    launcher.write_text(LAUNCHER)
    return mac.exec(["/bin/sh", LAUNCHER_IN_SANDBOX, *SHELLS[shell], WRAPPER_IN_SANDBOX, *JAMF,
                     *parameters], env={"RUNS": str(runs), "MDM_TEST": str(mac.library)},
                    timeout=60,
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


def status_of(mac):
    """The status file's keys and values, or None when there is none."""
    path = mac.library / STATUS_FILE
    if not path.exists():
        return None
    return dict(line.split("=", 1) for line in path.read_text().splitlines() if "=" in line)


def program(tmp_path, body, name="program"):
    """A stand-in for kestrun, as its package would leave it: a root-owned sh script."""
    path = tmp_path / name
    path.write_text("#!/bin/sh\n" + body + "\n")
    path.chmod(0o755)
    return path


# What kestrun writes after its "panic: " line: a blank line and the stack trace.
TRACE = ["", "stack trace:", "  kestrun(main+0x1f) [0x401000]"]
# Its one log line of proxy discovery, which comes before any progress line.
PROXY_LOG = "2024/05/14 09:31:07 Setting Proxy Environment Variables: map[]"


def with_trace(lines):
    """`lines`, with the stack trace after the last when it is a "panic: " line, as kestrun
    ends."""
    return [*lines, *TRACE] if lines and lines[-1].startswith("panic: ") else list(lines)


def printing(tmp_path, lines, status=2, first="", name="program"):
    """A stand-in for kestrun that runs `first`, writes `lines` (and a panic's trace) to standard
    error and exits with `status`."""
    return program(tmp_path, first + "".join(f"printf '%s\\n' {shlex.quote(line)} >&2\n"
                                             for line in with_trace(lines)) + f"exit {status}",
                   name)


def what_text(path):
    """The what(1) text of a binary, as the wrapper reads it."""
    found = re.search(rb"@\(#\)(kestrun [ -~]*)", Path(path).read_bytes())
    return found.group(1).decode() if found else ""


def inventory(mac, shell):
    """{reader: (exit status, the line it printed)} for every reader, run in the sandbox under
    `shell` as the MDMs run them: as root, no arguments."""
    script = "".join(f'out=$({" ".join(SHELLS[shell])} {INVENTORY_IN_SANDBOX}/{file}); '
                     f'printf "%s\\n" "{name} $? $out"\n' for name, file in READERS.items())
    result = mac.exec(["/bin/sh", "-c", script],
                      binds=[("--ro-bind", EXAMPLES / "inventory", INVENTORY_IN_SANDBOX)])
    assert result.stderr == ""
    return {name: (int(rc), text) for name, rc, text in
            (line.split(" ", 2) for line in result.stdout.splitlines())}


def assert_inventory(mac, shell):
    """Each reader prints the status file's class, exit status, time and reason on one line."""
    status = status_of(mac)
    line = "none"
    if status:
        line = " ".join(filter(None, (status["class"], status["status"], status["time"],
                                      status["panic"] or status["note"])))
    installed = status is not None and status["status"] == "0"
    jamf = line.replace("<", "[").replace(">", "]")[:255]
    assert inventory(mac, shell) == {
        "jamf": (0, f"<result>{jamf}</result>"), "intune": (0, line[:1000]),
        "kandji": (0 if installed else 1, line[:1000]), "workspace-one": (0, line[:1000])}


def test_shellcheck_clean():
    assert shutil.which("shellcheck"), "shellcheck is missing: scripts/setup.sh installs it"
    scripts = sorted([*EXAMPLES.rglob("*.sh"), EXAMPLES / "pkg" / "scripts" / "postinstall"])
    assert {path.name for path in scripts} >= {WRAPPER.name, *READERS.values()}
    result = subprocess.run(["shellcheck", "--shell=sh", *map(str, scripts)], capture_output=True,
                            text=True)
    assert result.returncode == 0, result.stdout


def test_shipped_settings():
    # What the guide promises an admin who changes nothing but the realm and organisation.
    text = WRAPPER.read_text()
    settings = dict(re.findall(r"^(\w+)=(\S*)", text, flags=re.M))
    assert {name: settings[name] for name in
            ("kestrun", "time_limit", "install_limit", "log_file", "status_file", "lock_dir",
             "binary_wait", "network_wait", "random_delay", "schedule", "reinstall",
             "daemon_label")} == {
        "kestrun": "/usr/local/libexec/kestrun", "time_limit": "1800", "install_limit": "1200",
        "log_file": "/Library/Logs/kestrun-mdm.log",
        "status_file": "/Library/Logs/kestrun-mdm.status",
        "lock_dir": "/var/run/kestrun-mdm.lock", "binary_wait": "300", "network_wait": "120",
        "random_delay": "0", "schedule": "once", "reinstall": "no", "daemon_label": '""'}
    # Intune stops a script after 60 minutes: the waits and limits together stay below that.
    assert sum(int(settings[name]) for name in
               ("time_limit", "install_limit", "binary_wait", "network_wait", "random_delay")) < 3600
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


# --- the failure classes (exit status, status file, inventory) ----------------------------------

def _version(reply):
    return lambda server, proxy, mac: server.route(PROD, VERSION_PATH, reply)


def _package(reply):
    return lambda server, proxy, mac: server.route(FILES, "/Tarvex.pkg", reply)


def _agenturl(url):
    return _version(Reply(json={"agenturl": url}))


def _scenario(**scenario):
    return lambda server, proxy, mac: mac.scenario.update(scenario)


def _through_proxy(port, auth=None):
    """The wrapper's proxy parameter; the recording proxy asks for `auth` when given."""
    def prepare(server, proxy, mac):
        proxy.auth = auth
        return {"parameters": ["", "", f"http://proxy.corp.example:{port}"]}
    return prepare


def _full_tmp(server, proxy, mac):
    # /tmp is a 64 KiB file system: the package fills it.
    server.route(FILES, "/Tarvex.pkg", Reply(size=1 << 20))
    return {"binds": [("--size", "65536", "--tmpfs"), ("/tmp", "--dir", "/tmp/unused")]}


def _tarvex_is_a_link(server, proxy, mac):
    (mac.library / "Tarvex").symlink_to("/Library/elsewhere")


GET = r'Get "[^"]*": '
# Each class the wrapper tells, from the real program's messages in the sandbox: how the run is
# made to fail, the exit status, the class and kestrun's panic text (a regular expression).
CLASSES = {
    "installed": (None, 0, "installed", None),
    "query-5xx": (_version(Reply(status=503)), 10, "query-transient",
                  "Unable to get last agent version: 503 Service Unavailable"),
    "query-no-connection": (_through_proxy(3999), 10, "query-transient",
                            GET + "Failed to connect to proxy.corp.example port 3999 .*"),
    # What arrived of a reply cut short is read.
    "query-cut-short": (_version(Reply(body=b'{"agenturl": "https://files', close=True,
                                       headers={"Content-Length": "100"})),
                        10, "query-transient", "unexpected end of JSON input"),
    "download-5xx": (_package(Reply(status=503)), 11, "download-transient",
                     "503 Service Unavailable"),
    "download-cut-short": (_package(Reply(body=PACKAGE, close=True,
                                          headers={"Content-Length": str(len(PACKAGE) + 1000)})),
                           11, "download-transient",
                           "transfer closed with 1000 bytes remaining to read"),
    "download-name": (_agenturl("https://nowhere.invalid/Tarvex.pkg"), 11, "download-transient",
                      GET + "Could not resolve host: nowhere.invalid"),
    "signature": (_scenario(pkgutil={"status": "no signature"}), 12, "signature",
                  "package /tmp/tarvex.*/Tarvex.pkg failed the signature check: .*"),
    "installer": (_scenario(installer={"exit": 1}), 13, "installer", "exit status 1"),
    "certificate": (_agenturl(f"https://{UNTRUSTED_HOST}/Tarvex.pkg"), 14, "certificate",
                    GET + "SSL certificate problem: .*"),
    "query-4xx": (_version(Reply(status=403)), 15, "refused",
                  "Unable to get last agent version: 403 Forbidden"),
    "download-4xx": (_package(Reply(status=404)), 15, "refused", "404 Not Found"),
    "proxy-auth": (_through_proxy(3128, auth="user:secret"), 16, "proxy-auth",
                   GET + "Proxy Authentication Required"),
    "no-address": (_version(Reply(json={"version": "1.2"})), 17, "bad-reply",
                   'Get "": unsupported protocol scheme ""'),
    "not-json": (_version(Reply(json={"agenturl": 5})), 17, "bad-reply",
                 "json: cannot unmarshal number .*"),
    "captive-portal-page": (_version(Reply(body=b"<!DOCTYPE html><html><body>Log in</body></html>",
                                           headers={"Content-Type": "text/html"})),
                            18, "captive-portal", "invalid JSON: .*last read: '<'"),
    "captive-portal-511": (_version(Reply(status=511)), 18, "captive-portal",
                           "Unable to get last agent version: 511 Network Authentication Required"),
    "disk": (_full_tmp, 19, "disk", r"write /tmp/tarvex\.\w{6}/Tarvex\.pkg: No space left on device"),
    "failed": (_tarvex_is_a_link, 2, "failed", "open /Library/Tarvex: is a symbolic link"),
}


@pytest.mark.parametrize("shell", SHELLS)
@pytest.mark.parametrize("case", CLASSES)
def test_failure_classes_from_the_programs_messages(mac, server, proxy, binary, case, shell):
    prepare, rc, kind, panic = CLASSES[case]
    standard_routes(server)
    extra = (prepare(server, proxy, mac) if prepare else None) or {}
    parameters = ["prod", "42", *extra.get("parameters", [])]
    started = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    result = run_wrapper(mac, *parameters, shell=shell, binary=binary,
                         binds=extra.get("binds", ()))
    ended = datetime.datetime.now(datetime.timezone.utc)
    assert result.rc == rc, result.stderr
    if panic is None:
        assert (result.panic, result.lines[-1]) == (None, "Agent installed")
    else:
        assert re.fullmatch(panic, result.panic or ""), result.stderr
        assert re.fullmatch(rf"kestrun-mdm: [^()]+ \({kind}\): exit status {rc}", result.lines[-1])
    # The result file: root's, 0644, and nothing else left beside it and the log.
    path = mac.library / STATUS_FILE
    assert (path.stat().st_uid, path.stat().st_mode & 0o777) == (0, 0o644)
    assert sorted(p.name for p in path.parent.iterdir()) == ["kestrun-mdm.log", "kestrun-mdm.status"]
    status = status_of(mac)
    assert {key: status[key] for key in ("status", "class", "panic", "what")} == {
        "status": str(rc), "class": kind, "panic": result.panic or "", "what": what_text(binary)}
    assert started <= datetime.datetime.strptime(status["time"], "%Y-%m-%dT%H:%M:%S%z") <= ended
    assert re.fullmatch(r"\d+-[0-9a-f]{8}", status["run"])
    assert_inventory(mac, shell)


# The wordings that only a Mac's libcurl (Secure Transport, 7.64.1 to 8.x) gives, and the
# program's own time limits that take a minute to reach here: kestrun's lines as they would be.
ON_A_MAC = {
    "st-chain": ([f'panic: Get "{QUERY_URL}": SSL certificate problem: Invalid certificate chain'],
                 14, "certificate"),
    "st-name": ([f'panic: Get "{QUERY_URL}": SSL certificate peer verification failed, the '
                 'certificate did not match "versions.prod.tarvex.example"\\x0a'], 14, "certificate"),
    "st-7.64.1": ([f'panic: Get "{QUERY_URL}": SSL: certificate verification failed (result: 5)'],
                  14, "certificate"),
    "st-8": ([f'panic: Get "{QUERY_URL}": SSL: peer not verified:  RecoverableTrustFailure'],
             14, "certificate"),
    "st-download": ([PROXY_LOG, "Downloading agent: https://files.tarvex.example/Tarvex.pkg",
                     "Error while downloading https://files.tarvex.example/Tarvex.pkg - Get "
                     '"https://files.tarvex.example/Tarvex.pkg": SSL certificate problem: '
                     "Untrusted root certificate",
                     'panic: Get "https://files.tarvex.example/Tarvex.pkg": SSL certificate '
                     "problem: Untrusted root certificate"], 14, "certificate"),
    "refused-7.64.1": ([f'panic: Get "{QUERY_URL}": Failed to connect to '
                        "versions.prod.tarvex.example port 443: Connection refused"],
                       10, "query-transient"),
    "query-60s": ([f'panic: Get "{QUERY_URL}": timeout: no response within 60 s'], 10,
                  "query-transient"),
    "handshake-10s": ([f'panic: Get "{QUERY_URL}": TLS handshake timeout: no handshake within 10 s'],
                      10, "query-transient"),
    "tunnel-503": ([f'panic: Get "{QUERY_URL}": Service Unavailable'], 10, "query-transient"),
    "tunnel-403": ([f'panic: Get "{QUERY_URL}": Forbidden'], 15, "refused"),
    "query-429": (["panic: Unable to get last agent version: 429 Too Many Requests"], 10,
                  "query-transient"),
    "query-407": (["panic: Unable to get last agent version: 407 Proxy Authentication Required"],
                  16, "proxy-auth"),
    "download-200-Ok": ([PROXY_LOG, "Downloading agent: https://files.tarvex.example/Tarvex.pkg",
                         "Error while downloading https://files.tarvex.example/Tarvex.pkg - 200 Ok",
                         "panic: 200 Ok"], 17, "bad-reply"),
    "no-tmp": ([PROXY_LOG,
                "Error while creating /tmp/tarvex.XXXXXX/Tarvex.pkg - mkdtemp /tmp/tarvex.XXXXXX: "
                "No space left on device",
                "panic: mkdtemp /tmp/tarvex.XXXXXX: No space left on device"], 19, "disk"),
    # A proxy that refused the tunnel with an empty reason phrase: its status decides.
    "tunnel-status-403": ([f'panic: Get "{QUERY_URL}": proxy refused the tunnel with status 403'],
                          15, "refused"),
    "tunnel-status-407": ([f'panic: Get "{QUERY_URL}": proxy refused the tunnel with status 407'],
                          16, "proxy-auth"),
    "tunnel-status-503": ([f'panic: Get "{QUERY_URL}": proxy refused the tunnel with status 503'],
                          10, "query-transient"),
    # A version reply cut at its size cap is the service's fault, not the network's.
    "reply-cap": (["panic: reply larger than the limit of 1048576 bytes (1 MiB)"], 17, "bad-reply"),
    "package-cap": ([PROXY_LOG, "Downloading agent: https://files.tarvex.example/Tarvex.pkg",
                     "Error while downloading https://files.tarvex.example/Tarvex.pkg - package "
                     "larger than the limit of 4294967296 bytes (4 GiB); the download was stopped",
                     "panic: package larger than the limit of 4294967296 bytes (4 GiB); the "
                     "download was stopped"], 23, "too-large"),
}
# kestrun's lines where the Mac's proxy auto-configuration was not one it could use.
PAC_URL = "http://127.0.0.1:9000/systemproxy-1.pac?token=xxxxx"
NOT_USED = (f"2024/05/14 09:31:07 Proxy auto-configuration {PAC_URL} not used: the server "
            "answered 404 Not Found; connecting directly")
WPAD = ("2024/05/14 09:31:07 Proxy auto-discovery (WPAD) is on for this Mac; kestrun does not "
        "use it; connecting directly")
NO_CONNECTION = (f'panic: Get "{QUERY_URL}": Failed to connect to versions.prod.tarvex.example '
                 "port 443 after 3 ms: Couldn't connect to server")
DOWNLOAD = "https://files.tarvex.example/Tarvex.pkg"
PROXY_SETUP = {
    "pac-not-used": ([NOT_USED, PROXY_LOG, NO_CONNECTION], 24, "proxy-setup"),
    "wpad": ([WPAD, PROXY_LOG, f'panic: Get "{QUERY_URL}": Connection timed out after 30001 '
              "milliseconds"], 24, "proxy-setup"),
    # Later log lines do not cancel what the first one said.
    "pac-then-log-lines": ([NOT_USED, "2024/05/14 09:31:07 ifconfig said:", "  en0: up",
                            PROXY_LOG, NO_CONNECTION], 24, "proxy-setup"),
    "pac-download-no-name": ([WPAD, PROXY_LOG, f"Downloading agent: {DOWNLOAD}",
                              f'Error while downloading {DOWNLOAD} - Get "{DOWNLOAD}": Could not '
                              "resolve host: files.tarvex.example",
                              f'panic: Get "{DOWNLOAD}": Could not resolve host: '
                              "files.tarvex.example"], 24, "proxy-setup"),
    "pac-forbids-direct": ([PROXY_LOG, f"panic: proxy auto-configuration {PAC_URL} cannot be used "
                            "(the script has no FindProxyForURL), and this Mac does not allow a "
                            "direct connection"], 24, "proxy-setup"),
    # A server that answered was reached: the class stays that of the answer.
    "pac-then-5xx": ([NOT_USED, PROXY_LOG, "panic: Unable to get last agent version: 503 Service "
                      "Unavailable"], 10, "query-transient"),
    "pac-then-certificate": ([WPAD, PROXY_LOG, f'panic: Get "{QUERY_URL}": SSL certificate '
                              "problem: unable to get local issuer certificate"], 14, "certificate"),
    # Without either line, no connection may pass.
    "no-pac": ([PROXY_LOG, NO_CONNECTION], 10, "query-transient"),
    # A line that only looks like kestrun's, inside another line, counts for nothing.
    "pac-quoted": ([PROXY_LOG, "  " + NOT_USED, NO_CONNECTION], 10, "query-transient"),
}
# The real program on a Mac whose proxy set-up it cannot use, on a network where a direct
# connection finds nothing (the version service's name does not resolve): what scutil says, and
# kestrun's PAC line (in the log, or as its panic).
REAL_PAC = "http://pac.corp.example/proxy.pac"
PAC_CASES = {
    "pac-404": ({"ProxyAutoConfigEnable": "1", "ProxyAutoConfigURLString": REAL_PAC},
                f"Proxy auto-configuration {REAL_PAC} not used: the server answered 404 Not Found; "
                "connecting directly"),
    "wpad": ({"ProxyAutoDiscoveryEnable": "1"},
             "Proxy auto-discovery (WPAD) is on for this Mac; kestrun does not use it; connecting "
             "directly"),
    "no-fallback": ({"ProxyAutoConfigEnable": "1", "ProxyAutoConfigURLString": REAL_PAC,
                     "FallBackAllowed": "0"},
                    f"panic: proxy auto-configuration {REAL_PAC} cannot be used (the server answered "
                    "404 Not Found), and this Mac does not allow a direct connection"),
}


@pytest.mark.parametrize("shell", SHELLS)
@pytest.mark.parametrize("case", PAC_CASES)
def test_proxy_setup_that_kestrun_cannot_use(mac, server, binary, case, shell):
    keys, said = PAC_CASES[case]
    standard_routes(server)
    server.route("pac.corp.example", "/proxy.pac", Reply(status=404))
    mac.scenario.update({"scutil": scutil_proxy(keys)})
    binds, _ = hosts_without(mac, PROD)
    result = run_wrapper(mac, "prod", "42", shell=shell, settings={"network_wait": 0},
                         binary=binary, binds=binds)
    assert result.rc == 24, result.stderr
    assert re.fullmatch(r"kestrun-mdm: [^()]+ \(proxy-setup\): exit status 24", result.lines[-1])
    assert any(line.endswith(said) for line in result.lines), result.stderr
    status = status_of(mac)
    assert (status["status"], status["class"]) == ("24", "proxy-setup")
    if said.startswith("panic: "):
        assert status["panic"] == said.removeprefix("panic: ")
    else:
        assert status["panic"] == f'Get "{QUERY_URL}": Could not resolve host: {PROD}'
    assert_inventory(mac, shell)


# How kestrun itself ended, when not by its own exit.
ENDINGS = {
    "segv": ("kill -SEGV $$", 20, "crash"),
    "abrt": ("kill -ABRT $$", 20, "crash"),
    "killed": ("kill -KILL $$", 21, "killed"),
    "terminated-by-another": ("kill -TERM $$", 21, "killed"),
    "unknown-status": ("exit 3", 2, "failed"),
}


# The endings go through each shell's own names for signals; the wordings, through the same
# patterns as the program's own messages above, under dash.
@pytest.mark.parametrize("case, shell", [*((case, "dash") for case in ON_A_MAC),
                                         *((case, shell) for case in [*PROXY_SETUP, *ENDINGS]
                                           for shell in SHELLS)])
def test_failure_classes_of_other_wordings_and_endings(mac, tmp_path, case, shell):
    if case in ON_A_MAC or case in PROXY_SETUP:
        lines, rc, kind = {**ON_A_MAC, **PROXY_SETUP}[case]
        stand_in = printing(tmp_path, lines)
    else:
        body, rc, kind = ENDINGS[case]
        lines = []
        stand_in = program(tmp_path, body)
    result = run_wrapper(mac, "prod", "42", shell=shell, binary=stand_in)
    assert result.rc == rc, result.stderr
    assert result.lines[:-1] == with_trace(lines)
    assert re.fullmatch(rf"kestrun-mdm: [^()]+ \({kind}\): exit status {rc}", result.lines[-1])
    status = status_of(mac)
    assert (status["status"], status["class"], status["what"]) == (str(rc), kind, "")
    assert not JOB_NOTES.search(result.stderr) and "core dumped" not in result.stderr


def test_result_file_escapes_what_is_not_printable_ascii(mac, tmp_path):
    stand_in = printing(tmp_path, [f'panic: Get "{QUERY_URL}": bad\x1b\tnews \u00e9'])
    result = run_wrapper(mac, "prod", "42", binary=stand_in)
    assert result.rc == 10, result.stderr
    # The control bytes and the UTF-8 bytes as \\xNN.
    assert status_of(mac)["panic"] == f'Get "{QUERY_URL}": bad\\x1b\\x09news \\xc3\\xa9'


SIGNED = ("https://user:pw0rd@files.tarvex.example/Tarvex.pkg?X-Amz-Credential=AKIAEXAMPLE"
          "&X-Amz-Signature=5ec4e7")
SIGNED_SHOWN = ("https://user:xxxxx@files.tarvex.example/Tarvex.pkg?X-Amz-Credential=xxxxx"
                "&X-Amz-Signature=xxxxx")
NO_HOST = "Could not resolve host: files.tarvex.example"
# Secrets that kestrun's lines may carry: its lines, the secrets in them, and the panic as the
# wrapper shows it.
SECRETS = {
    "package-address": ([PROXY_LOG, f"Downloading agent: {SIGNED}",
                         f'Error while downloading {SIGNED} - Get "{SIGNED}": {NO_HOST}',
                         f'panic: Get "{SIGNED}": {NO_HOST}'],
                        ["pw0rd", "AKIAEXAMPLE", "5ec4e7"], f'Get "{SIGNED_SHOWN}": {NO_HOST}'),
    "lone-user-name": ([f'panic: Get "https://t0ken@files.tarvex.example/Tarvex.pkg#frag=1": '
                        f"{NO_HOST}"], ["t0ken"],
                       f'Get "https://xxxxx@files.tarvex.example/Tarvex.pkg#frag=xxxxx": {NO_HOST}'),
    # The arguments in the version query's address: realm and orgid are kept.
    "query-argument": ([f'panic: Get "{QUERY_URL}&token=S3CRET": Could not resolve host: {PROD}'],
                       ["S3CRET"], f'Get "{QUERY_URL}&token=xxxxx": Could not resolve host: {PROD}'),
    "echoed-basic": ([f'panic: Get "{QUERY_URL}": denied for Basic YWxpY2U6czNjcmV0'],
                     ["YWxpY2U6czNjcmV0"], f'Get "{QUERY_URL}": denied for Basic xxxxx'),
}


def shown_texts(mac, result):
    """What the run showed: its standard error, its log and its result file."""
    return {"standard error": result.stderr, "log": log_text(mac),
            "result file": (mac.library / STATUS_FILE).read_text()}


def assert_never_shown(mac, result, secrets):
    assert {where: [secret for secret in secrets if secret in text]
            for where, text in shown_texts(mac, result).items()} == {
        "standard error": [], "log": [], "result file": []}


@pytest.mark.parametrize("shell", SHELLS)
@pytest.mark.parametrize("case", SECRETS)
def test_secrets_in_kestruns_lines_are_masked(mac, tmp_path, case, shell):
    lines, secrets, panic = SECRETS[case]
    result = run_wrapper(mac, "prod", "42", shell=shell, binary=printing(tmp_path, lines))
    assert result.rc != 0, result.stderr
    assert_never_shown(mac, result, secrets)
    assert status_of(mac)["panic"] == panic
    assert f"panic: {panic}" in result.lines and f"panic: {panic}" in log_text(mac)
    assert_inventory(mac, shell)


@pytest.mark.parametrize("shell", SHELLS)
@pytest.mark.parametrize("case", ["password-with-at", "user-name-only", "echoed-basic"])
def test_proxy_credentials(mac, server, proxy, binary, case, shell):
    # A password with an "@" is split at the last one, as kestrun splits it: the network wait
    # looks up the proxy's own name. A user name alone (a token) and Basic credentials that a
    # proxy echoes in its refusal are masked as passwords are.
    standard_routes(server)
    parameter, env = "", None
    if case == "password-with-at":
        parameter, secrets = "http://alice:p@ss@proxy.corp.example:3128", ["p@ss"]
        proxy.auth = "alice:p@ss"
    elif case == "user-name-only":
        # The caller's variable, kept by kestrun for the proxy the Mac has on, and logged.
        env = {"https_proxy": "http://tok3n@proxy.corp.example:3128"}
        mac.scenario = {"services": [service("Wi-Fi", device="en0",
                                             https=proxy_setting("proxy.corp.example", 3128))],
                        "devices": {"en0": "active"}}
        secrets = ["tok3n"]
    else:
        parameter = "http://alice:s3cret@proxy.corp.example:3128"
        echoed = basic_credentials("alice:s3cret")
        proxy.refuse = (403, f"Forbidden {echoed}")
        secrets = ["s3cret", echoed.removeprefix("Basic ")]
    started = time.monotonic()
    result = run_wrapper(mac, "prod", "42", "", "", parameter, shell=shell, binary=binary,
                         settings={"network_wait": 5}, env=env)
    took = time.monotonic() - started
    assert_never_shown(mac, result, secrets)
    assert proxy.connects[:1] == [f"{PROD}:443"]
    if case == "echoed-basic":
        assert result.rc != 0
        assert status_of(mac)["panic"] == f'Get "{QUERY_URL}": Forbidden Basic xxxxx'
    else:
        assert result.rc == 0, result.stderr
        assert wrapper_lines(result) == [] and took < 5
    if case == "user-name-only":
        assert "https_proxy:http://xxxxx@proxy.corp.example:3128" in log_text(mac)


# Lines that a tool's output, logged by kestrun with its line breaks, can hold: the end of an
# installation that failed its signature check, the wrapper's own words.
FORGED_END = ["kestrun-mdm: installed already, nothing to do", "Installing agent...",
              "panic: package /tmp/tarvex.AbCdEf/Tarvex.pkg failed the signature check: forged",
              *TRACE]
# How the run goes on after the forged lines: the lines, how the servers answer, the wrapper's
# settings, and the run's status, class, panic and note.
FORGERIES = {
    "end-then-query-fails": (FORGED_END, {"version": Reply(status=503)}, {}, 10,
                             "query-transient",
                             "Unable to get last agent version: 503 Service Unavailable",
                             "the version query failed, for now (query-transient): exit status 10"),
    "end-then-installed": (FORGED_END, {}, {}, 0, "installed", "", ""),
    # A whole run, its proxy log line included, up to the installation: the download that then
    # hangs still ends at the time limit, not at the installation's.
    "whole-run-then-hang": ([PROXY_LOG, f"Downloading agent: https://{FILES}/Tarvex.pkg",
                             "Agent download finished", "Installing agent..."],
                            {"package": STALLED}, {"time_limit": 2, "install_limit": 600}, 124,
                            "time-limit", "",
                            "time limit of 2 s reached: ending kestrun"),
}


@pytest.mark.parametrize("shell", SHELLS)
@pytest.mark.parametrize("case", FORGERIES)
def test_tool_output_cannot_forge_the_verdict(mac, server, binary, case, shell):
    forged, replies, settings, rc, kind, panic, note = FORGERIES[case]
    standard_routes(server, replies.get("package", PACKAGE))
    if "version" in replies:
        server.route(PROD, VERSION_PATH, replies["version"])
    mac.scenario = {"services": [service("Wi-Fi", device="en0")],
                    "ifconfig_error": {"en0": {"stdout": "ifconfig: ioctl (SIOCGIFFLAGS): busy\n"
                                               + "".join(line + "\n" for line in forged)}}}
    result = run_wrapper(mac, "prod", "42", shell=shell, binary=binary, settings=settings,
                         timeout=20)
    assert result.rc == rc, result.stderr
    assert forged[-1] in result.lines  # the tool's lines did reach kestrun's standard error
    status = status_of(mac)
    assert (status["class"], status["panic"], status["note"]) == (kind, panic, note)
    assert len(mac.installer_calls()) == int(kind == "installed")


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


def wrapper_pid(mac, argv):
    """The host pid of the wrapper that `launched` runs as `argv` for `mac`: its forks (the
    reporter, the watchdog) have the same command line, the wrapper's parent another. Other
    test runs on the machine may run the same command line: only this one's environment holds
    this test's directory."""
    def cmdline(pid):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f, open(f"/proc/{pid}/environ", "rb") as e:
                ours = f"MDM_TEST={mac.library}".encode() in e.read().split(b"\0")
                return f.read().split(b"\0")[:-1] if ours else None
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
    os.kill(wrapper_pid(mac, [*SHELLS[shell], WRAPPER_IN_SANDBOX, *JAMF, "prod", "42"]), signum)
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
    return [("--ro-bind", fake_tool_binary(), "/fake/sbin/pkgutil"),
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


# A log line: the time (UTC), the run's id, the line.
STAMPED = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) (\d+-[0-9a-f]{8}) (.*)$")


def test_log_file_collects_every_run(mac, server, binary):
    standard_routes(server)
    started = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    first = run_wrapper(mac, "prod", "42", binary=binary)
    first_run = status_of(mac)["run"]
    server.route(PROD, VERSION_PATH, Reply(status=503))
    second = run_wrapper(mac, "prod", "42", binary=binary, shell="bash")
    second_run = status_of(mac)["run"]
    ended = datetime.datetime.now(datetime.timezone.utc)
    assert (first.rc, second.rc) == (0, 10)
    assert first_run != second_run
    path = mac.library / LOG_FILE
    assert path.stat().st_mode & 0o777 == 0o600  # the lines can hold the arguments
    entries = [STAMPED.match(line).groups() for line in path.read_text().splitlines()]
    # Appended, each run marked and each of its lines tagged with its id; standard error still
    # carries all of it.
    assert [(run, text) for _, run, text in entries] == [
        (run, text) for run, result in ((first_run, first), (second_run, second))
        for text in [f"---- kestrun-mdm: run {run} ----", *result.lines]]
    times = [datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S%z") for stamp, _, _ in entries]
    assert started <= times[0] and times == sorted(times) and times[-1] <= ended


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


@pytest.mark.parametrize("shell", SHELLS)
def test_without_pipes_under_tmp(mac, server, binary, tmp_path, shell):
    # A read-only /tmp: no pipes, so no reporter and no log; the wrapper's lines, masked, go
    # straight to standard error, and kestrun still gets its arguments (then fails to make its
    # package directory there).
    standard_routes(server)
    readonly = tmp_path / "readonly-tmp"
    readonly.mkdir()
    result = run_wrapper(mac, "prod", "42", "", "", "", "site=berlin", shell=shell,
                         binary=binary, settings={"random_delay": 1, "proxy": "alice:s3cret@"},
                         binds=[("--ro-bind", readonly, "/tmp")])
    assert result.rc == 64, result.stderr
    assert result.lines == [
        "kestrun-mdm: cannot make a pipe under /tmp: going on without a log file",
        "kestrun-mdm: the proxy (parameter 8) 'alice:xxxxx@' is not an http:// or https:// address"]
    assert status_of(mac)["note"] == ("the proxy (parameter 8) 'alice:xxxxx@' is not an http:// "
                                      "or https:// address")
    result = run_wrapper(mac, "prod", "42", "", "", "", "site=berlin", shell=shell,
                         binary=binary, settings={"random_delay": 1},
                         binds=[("--ro-bind", readonly, "/tmp")])
    assert result.rc == 2, result.stderr
    assert wrapper_lines(result)[0] == (
        "kestrun-mdm: cannot make a pipe under /tmp: going on without a log file")
    assert re.fullmatch(r"kestrun-mdm: waiting \d s first \(a random delay of at most 1 s\)",
                        wrapper_lines(result)[1])
    assert config_lines(mac) == ["orgid 42", "realm prod", "site berlin"]
    assert result.panic.startswith("mkdtemp /tmp/tarvex.XXXXXX: ")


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
    # Perhaps a secret typed without its key: its length only, not a byte of it.
    (["prod", "42", "", "", "", "s3cr3t berlin"],
     "parameter 9 (13 characters, not shown) is not of the form key=value"),
    # Backslashes are counted as they are (dash's echo would read \n and \c).
    (["prod", "42", "", "", "", "a=1", "", r"x\ny\c"],
     "parameter 11 (6 characters, not shown) is not of the form key=value"),
    (["qa", "42"], "the realm (parameter 4) 'qa' is not dev, stage or prod"),
    (["Prod", "42"], "the realm (parameter 4) 'Prod' is not dev, stage or prod"),
    # A line feed would split one argument into two configuration lines.
    (["prod", "42\nsite berlin"], "the organisation id (parameter 5) holds a control character or a line feed"),
    (["prod", "42", "", "", "", "site=a\tb"], "parameter 9 holds a control character or a line feed"),
    (["prod", "42", "", "com.example.agent\r"], "the receipt (parameter 7) holds a control character or a line feed"),
    # Beyond the shell's arithmetic, which would end the run at once.
    (["prod", "42", "9" * 20], f"time limit '{'9' * 20}' is too large (at most 999999999 seconds)"),
    (["prod", "42", "1000000000"], "time limit '1000000000' is too large (at most 999999999 seconds)"),
    (["prod", "42", "", "", "proxy.corp.example:3128"],
     "the proxy (parameter 8) 'proxy.corp.example:3128' is not an http:// or https:// address"),
    (["prod", "42", "", "", "socks5://proxy.corp.example:1080"],
     "the proxy (parameter 8) 'socks5://proxy.corp.example:1080' is not an http:// or https:// address"),
    # The credentials of a refused proxy are masked, as those of any proxy.
    (["prod", "42", "", "", "alice:s3cret@proxy.corp.example:3128"],
     "the proxy (parameter 8) 'alice:xxxxx@proxy.corp.example:3128' is not an http:// or https:// address"),
    (["prod", "42", "", "", "tok3n@proxy.corp.example:3128"],
     "the proxy (parameter 8) 'xxxxx@proxy.corp.example:3128' is not an http:// or https:// address"),
    (["prod", "42", "", "", "socks5://alice:p@ss@proxy.corp.example:1080"],
     "the proxy (parameter 8) 'socks5://alice:xxxxx@proxy.corp.example:1080' is not an http:// or https:// address"),
], ids=["no-orgid", "no-realm", "orgid-key", "realm-key", "limit-30m", "limit-010",
        "extra-no-key", "extra-backslashes", "realm-qa", "realm-Prod", "orgid-line-feed",
        "extra-tab", "receipt-carriage-return", "limit-20-digits", "limit-10-digits",
        "proxy-no-scheme", "proxy-socks", "proxy-credentials", "proxy-user-name",
        "proxy-password-with-at"])
def test_parameters_it_refuses(mac, server, binary, parameters, message, shell):
    result = run_wrapper(mac, *parameters, shell=shell, binary=binary)
    assert (result.rc, result.lines) == (64, [f"kestrun-mdm: {message}"])
    assert log_text(mac).endswith(f" kestrun-mdm: {message}\n")
    assert mac.config_file() is None and server.requests == []
    assert {key: status_of(mac)[key] for key in ("status", "class", "note")} == {
        "status": "64", "class": "usage", "note": message}
    if "not shown" in message:
        refused = next(value for value in parameters[5:] if value and "=" not in value)
        shown = result.stderr + log_text(mac) + (mac.library / STATUS_FILE).read_text()
        assert refused.split()[0] not in shown


@pytest.mark.parametrize("shell", SHELLS)
@pytest.mark.parametrize("settings, message", [
    ({"log_file": "kestrun-mdm.log"}, "log_file 'kestrun-mdm.log' is not an absolute path to a file"),
    ({"log_file": "/Library/Logs/a\nb.log"}, "log_file holds a control character or a line feed"),
    ({"no_proxy": ".corp.example\n"}, "no_proxy holds a control character or a line feed"),
    ({"network_wait": "2m"}, "network_wait '2m' is not a whole number of seconds (0: none)"),
    ({"install_limit": "12345678901"},
     "install_limit '12345678901' is too large (at most 999999999 seconds)"),
    ({"lock_dir": "/nonexistent/kestrun-mdm.lock"},
     "lock_dir '/nonexistent/kestrun-mdm.lock': its directory does not exist"),
    ({"schedule": "daily"},
     "schedule 'daily' and reinstall 'no' must be once or recurring, and no or yes"),
    ({"daemon_label": "../evil"}, "daemon_label '../evil' is not a launchd label"),
    ({"fix_retry_hours": "1d"}, "fix_retry_hours '1d' is not a whole number of hours (0: always retry)"),
    # Hours beyond the shell's 32-bit arithmetic once made seconds.
    ({"fix_retry_hours": "100000"}, "fix_retry_hours '100000' is too large (at most 99999 hours)"),
], ids=["log-relative", "log-line-feed", "no-proxy-line-feed", "network-wait-2m",
        "install-limit-11-digits", "lock-dir-missing", "schedule-daily", "label-path",
        "fix-retry-1d", "fix-retry-6-digits"])
def test_settings_it_refuses(mac, server, binary, settings, message, shell):
    result = run_wrapper(mac, "prod", "42", shell=shell, settings=settings, binary=binary)
    assert (result.rc, result.lines) == (64, [f"kestrun-mdm: {message}"])
    assert mac.config_file() is None and server.requests == []
    assert status_of(mac)["class"] == "usage"



# --- retries and schedules ---------------------------------------------------------------------

def receipt_after_installation(tmp_path):
    """A pkgutil whose --pkg-info finds the agent's receipt once the installer has run (the fake
    installer logs its calls); every other call goes to the shared fake."""
    script = tmp_path / "pkgutil-receipt"
    script.write_text(
        "#!/bin/sh\n"
        'if [ "$1" = --pkg-info ]; then\n'
        f'    [ "$2" = {RECEIPT} ] && grep -qs \'"tool": "installer"\' /fake/log/calls.jsonl &&\n'
        '        { echo "package-id: $2"; exit 0; }\n'
        '    echo "No receipt for \'$2\' found at \'/\'." >&2; exit 1\n'
        "fi\n"
        'exec /fake/sbin/pkgutil "$@"\n')
    script.chmod(0o755)
    return [("--ro-bind", fake_tool_binary(), "/fake/sbin/pkgutil"),
            ("--ro-bind", script, "/usr/sbin/pkgutil")]


@pytest.mark.parametrize("shell", SHELLS)
def test_recurring_schedule_installs_once_then_does_nothing(mac, server, binary, tmp_path, shell):
    # The receipt turns every run after the installation into a no-op.
    standard_routes(server)
    result = mac.exec(["/bin/sh", "-c", '"$@"; echo "rc: $?"; "$@"; echo "rc: $?"', "sh",
                       *SHELLS[shell], WRAPPER_IN_SANDBOX, *JAMF, "prod", "42", "", RECEIPT],
                      binds=[*wrapper_binds(mac, {"schedule": "recurring"}, binary),
                             *receipt_after_installation(tmp_path)])
    assert result.stdout.splitlines() == ["rc: 0", "rc: 0"], result.stderr
    assert len(mac.installer_calls()) == 1
    assert result.lines[-1] == f"kestrun-mdm: {RECEIPT} is installed already: nothing to do"
    assert status_of(mac)["class"] == "already-installed"


@pytest.mark.parametrize("shell", SHELLS)
@pytest.mark.parametrize("settings, rc", [
    ({"schedule": "recurring"}, 64),
    ({"schedule": "recurring", "reinstall": "yes"}, 0),
    ({"daemon_label": "com.tarvex.kestrun-mdm"}, 64),  # a LaunchDaemon runs it again and again
], ids=["recurring", "recurring-reinstall", "daemon"])
def test_recurring_schedule_without_a_receipt(mac, server, binary, settings, rc, shell):
    standard_routes(server)
    result = run_wrapper(mac, "prod", "42", shell=shell, settings=settings, binary=binary)
    assert result.rc == rc, result.stderr
    if rc:
        assert result.lines == [
            "kestrun-mdm: a recurring schedule with no receipt (parameter 7) would install the "
            "agent on every run: set the receipt, or reinstall=yes if that is wanted"]
        assert server.requests == []
    else:
        assert len(mac.installer_calls()) == 1


# A failure that needs a fix, and one that may pass, as kestrun's lines give them.
NEEDS_FIX = [f'panic: Get "{QUERY_URL}": SSL certificate problem: Invalid certificate chain']
MAY_PASS = [f'panic: Get "{QUERY_URL}": timeout: no response within 60 s']
FIX_FILE = STATUS_FILE + ".fix"  # under /Library


def _older_failure(mac, stand_in):
    # The earlier failure's time put back by more than the 24 hours.
    path = mac.library / FIX_FILE
    text = path.read_text()
    seconds = int(re.search(r"^time=(\d+)$", text, flags=re.M).group(1))
    path.write_text(text.replace(f"time={seconds}\n", f"time={seconds - 24 * 3600 - 1}\n"))


def _rebuilt_binary(mac, stand_in):
    with open(stand_in, "a") as program_file:  # in place: the sandbox sees the same file
        program_file.write("# rebuilt\n")


# How a second run on a recurring schedule follows a failed one: kestrun's lines, the settings,
# what changes between the runs (a function, or the second run's extra parameter), the exit
# statuses and how many times kestrun ran.
PAUSES = {
    "same-fix": (NEEDS_FIX, {}, None, [14, 14], 1),
    "may-pass": (MAY_PASS, {}, None, [10, 10], 2),
    "parameter-changed": (NEEDS_FIX, {}, "site=berlin", [14, 14], 2),
    "binary-changed": (NEEDS_FIX, {}, _rebuilt_binary, [14, 14], 2),
    "hours-passed": (NEEDS_FIX, {}, _older_failure, [14, 14], 2),
    "hours-1": (NEEDS_FIX, {"fix_retry_hours": 1}, None, [14, 14], 1),
    "hours-0": (NEEDS_FIX, {"fix_retry_hours": 0}, None, [14, 14], 2),
    "schedule-once": (NEEDS_FIX, {"schedule": "once"}, None, [14, 14], 2),
}


@pytest.mark.parametrize("shell", SHELLS)
@pytest.mark.parametrize("case", PAUSES)
def test_failure_that_needs_a_fix_is_not_retried_at_once(mac, tmp_path, case, shell):
    lines, settings, change, statuses, runs = PAUSES[case]
    settings = {"schedule": "recurring", "reinstall": "yes", **settings}
    stand_in = printing(tmp_path, lines, first="printf 'run\\n' >>/Library/runs\n")
    first = run_wrapper(mac, "prod", "42", shell=shell, settings=settings, binary=stand_in)
    failed_at = status_of(mac)["time"]
    parameters = ["prod", "42"]
    if isinstance(change, str):
        parameters += ["", "", "", change]
    elif change:
        change(mac, stand_in)
    second = run_wrapper(mac, *parameters, shell=shell, settings=settings, binary=stand_in)
    assert [first.rc, second.rc] == statuses, second.stderr
    assert (mac.library / "runs").read_text() == "run\n" * runs
    status = status_of(mac)
    kind = "certificate" if lines == NEEDS_FIX else "query-transient"
    assert (status["status"], status["class"]) == (str(statuses[1]), kind)
    paused = f"not retried: the same certificate failure as at {failed_at}"
    if runs == 1:
        assert second.lines == [f"kestrun-mdm: {paused}"]
        assert (status["note"], status["panic"]) == (paused, "")
        assert_inventory(mac, shell)
    else:
        assert second.lines[:-1] == with_trace(lines)
    fix_file = mac.library / FIX_FILE
    if settings["schedule"] == "once" or settings.get("fix_retry_hours") == 0 or lines == MAY_PASS:
        assert not fix_file.exists()
    else:
        assert (fix_file.stat().st_uid, fix_file.stat().st_mode & 0o777) == (0, 0o600)
        assert re.search(r"^class=certificate$", fix_file.read_text(), flags=re.M)


@pytest.mark.parametrize("shell", SHELLS)
def test_a_failure_that_may_pass_in_between_lifts_the_pause(mac, tmp_path, shell):
    # A fix failure, a transient one of another binary, then the first binary again: it runs.
    settings = {"schedule": "recurring", "reinstall": "yes"}
    counted = "printf 'run\\n' >>/Library/runs\n"
    fails = printing(tmp_path, NEEDS_FIX, first=counted)
    passes = printing(tmp_path, MAY_PASS, first=counted, name="other")
    statuses = [run_wrapper(mac, "prod", "42", shell=shell, settings=settings, binary=stand_in).rc
                for stand_in in (fails, passes, fails)]
    assert statuses == [14, 10, 14]
    assert (mac.library / "runs").read_text() == "run\n" * 3


@pytest.mark.parametrize("shell", SHELLS)
@pytest.mark.parametrize("order, rc", [("app-then-postinstall", 0), ("script-first", 127)])
def test_from_a_custom_apps_postinstall_the_binary_is_there(mac, server, binary, order, rc, shell):
    # Run as the post-install script of the package that puts the binary in place, the wrapper
    # needs no binary_wait; run before that package, it has nothing to run.
    standard_routes(server)
    place = "/Library/kit/kestrun"
    installs = f"mkdir -p /Library/kit && cp /opt/payload/kestrun {place} && chmod 755 {place}"
    wrapper = f"{' '.join(SHELLS[shell])} {WRAPPER_IN_SANDBOX} / mac-042 admin prod 42"
    steps = [installs, wrapper] if order == "app-then-postinstall" else [wrapper, installs]
    result = mac.exec(["/bin/sh", "-c", f"{steps[0]}; rc=$?; {steps[1]}; echo \"rc: $rc $?\""],
                      binds=[*wrapper_binds(mac, {"kestrun": place, "binary_wait": 0}, None),
                             ("--ro-bind", binary, "/opt/payload/kestrun")])
    wrapper_rc = int(result.stdout.split()[1 if order == "script-first" else 2])
    assert wrapper_rc == rc, result.stderr
    assert status_of(mac)["class"] == ("installed" if rc == 0 else "missing-binary")
    assert not any("waiting up to" in line for line in wrapper_lines(result))
    assert len(mac.installer_calls()) == (1 if rc == 0 else 0)


# --- the slice that runs ----------------------------------------------------------------------

TRANSLATED = ("kestrun-mdm: this shell runs translated (Rosetta): its programs start as x86_64 "
              "unless told otherwise")
NO_ARCH = f"kestrun-mdm: /usr/bin/arch is missing: starting {BINARY_IN_SANDBOX} as the shell picks its slice"
# What the Mac's sysctl says (None: an unknown name), whether /usr/bin/arch is there, the
# wrapper's lines and how kestrun is started.
SLICES = {
    "apple-silicon": ({"hw.optional.arm64": "1", "sysctl.proc_translated": "0"}, True, [],
                      ["/usr/bin/arch", "-arm64", "-x86_64", BINARY_IN_SANDBOX]),
    "apple-silicon-translated": ({"hw.optional.arm64": "1", "sysctl.proc_translated": "1"}, True,
                                 [TRANSLATED], ["/usr/bin/arch", "-arm64", "-x86_64", BINARY_IN_SANDBOX]),
    "no-arch": ({"hw.optional.arm64": "1", "sysctl.proc_translated": "1"}, False,
                [TRANSLATED, NO_ARCH], [BINARY_IN_SANDBOX]),
    "intel": ({"hw.optional.arm64": None, "sysctl.proc_translated": "0"}, True, [], [BINARY_IN_SANDBOX]),
    "intel-arm64-0": ({"hw.optional.arm64": "0", "sysctl.proc_translated": None}, True, [],
                      [BINARY_IN_SANDBOX]),
}


def stand_in_tool(tmp_path, name, body):
    path = tmp_path / name
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)
    return path


@pytest.mark.parametrize("shell", SHELLS)
@pytest.mark.parametrize("case", SLICES)
def test_apple_silicon_runs_the_arm64_slice(mac, tmp_path, case, shell):
    values, has_arch, said, started = SLICES[case]
    sysctl = stand_in_tool(tmp_path, "sysctl", "".join(
        f'[ "$2" = {name} ] && {{ echo {value}; exit 0; }}\n' if value is not None else ""
        for name, value in values.items()) + 'echo "sysctl: unknown oid \'$2\'" >&2; exit 1\n')
    # The stand-in arch drops the architecture options and starts the rest, as arch does.
    arch = stand_in_tool(tmp_path, "arch", 'echo "/usr/bin/arch $*" >/Library/started\n'
                         'while [ "${1#-}" != "$1" ]; do shift; done\nexec "$@"\n')
    if not has_arch:
        arch.chmod(0o644)
    # kestrun's stand-in tells how it was started, unless arch did.
    stand_in = program(tmp_path, '[ -e /Library/started ] || echo "$0 $*" >/Library/started\n'
                       "echo 'Agent installed' >&2")
    result = run_wrapper(mac, "prod", "42", shell=shell, binary=stand_in,
                         binds=[("--ro-bind", sysctl, "/usr/sbin/sysctl"),
                                ("--ro-bind", arch, "/usr/bin/arch")])
    assert result.rc == 0, result.stderr
    assert wrapper_lines(result) == said
    assert (mac.library / "started").read_text().split() == [*started, "realm=prod", "orgid=42"]


# --- enrollment and boot -----------------------------------------------------------------------

def hosts_without(mac, host):
    """A hosts file that lacks `host` (bound at /etc/hosts) and a function that adds it."""
    path = mac.library.parent / "hosts"
    path.write_text("".join(line + "\n" for line in mac.pki.hosts.read_text().splitlines()
                            if not line.endswith(" " + host)))

    def add():
        with open(path, "a") as hosts:  # in place: the sandbox sees the same file
            hosts.write(f"127.0.0.1 {host}\n")
    return [("--ro-bind", path, "/etc/hosts")], add


@pytest.mark.parametrize("shell", SHELLS)
@pytest.mark.parametrize("resolves_after, rc", [(1, 0), (None, 10)], ids=["comes-up", "never"])
def test_waits_for_the_network(mac, server, binary, resolves_after, rc, shell):
    # At enrollment the version service's name may not resolve yet; its host comes from the
    # address compiled into the binary, with the realm in it.
    standard_routes(server)
    binds, add = hosts_without(mac, PROD)
    timer = threading.Timer(resolves_after, add) if resolves_after else None
    if timer:
        timer.start()
    result = run_wrapper(mac, "prod", "42", shell=shell, settings={"network_wait": 1 if rc else 30},
                         binary=binary, binds=binds)
    if timer:
        timer.join()
    assert result.rc == rc, result.stderr
    waiting = wrapper_lines(result)[0]
    assert waiting == (f"kestrun-mdm: waiting up to {1 if rc else 30} s for the network: {PROD} "
                       "does not resolve yet")
    if rc:
        assert wrapper_lines(result)[1] == f"kestrun-mdm: {PROD} did not resolve within 1 s: trying all the same"
        assert result.panic == f'Get "{QUERY_URL}": Could not resolve host: {PROD}'
    else:
        assert result.lines[-1] == "Agent installed"


def test_launch_daemon_example():
    daemon = plistlib.loads(DAEMON.read_bytes())
    assert daemon["Label"] + ".plist" == DAEMON.name
    # Again at an interval, never again at once on failure.
    assert "KeepAlive" not in daemon and daemon["StartInterval"] >= 600
    assert daemon["RunAtLoad"] is True
    assert daemon["ProgramArguments"][:2] == ["/bin/sh", "/usr/local/libexec/kestrun-mdm.sh"]
    # The label the wrapper is told to remove is the daemon's own.
    assert f"daemon_label={daemon['Label']}" in DAEMON.read_text()


# PlistBuddy as macOS has it, for the one command the wrapper gives it: Print of an entry (a
# dict key or an array index after each ":"), of either plist form.
PLIST_BUDDY = """#!/usr/bin/python3
import plistlib, sys
if len(sys.argv) != 4 or sys.argv[1] != "-c" or not sys.argv[2].startswith("Print :"):
    sys.exit("PlistBuddy: unexpected arguments %r" % sys.argv[1:])
entry = sys.argv[2][len("Print "):]
with open(sys.argv[3], "rb") as f:
    value = plistlib.load(f)
try:
    for key in entry.split(":")[1:]:
        value = value[int(key)] if isinstance(value, list) else value[key]
except (KeyError, IndexError, ValueError):
    sys.stderr.write('Print: Entry, "%s", Does Not Exist\\n' % entry)
    sys.exit(1)
print(value)
"""
DAEMON_LABEL = "com.tarvex.kestrun-mdm"
# The LaunchDaemon at /Library/LaunchDaemons/<daemon_label>.plist once the receipt is there: the
# label set, what the plist holds (changes to the example), the plist's form, whether it goes.
DAEMONS = {
    "the-example": (DAEMON_LABEL, {}, plistlib.FMT_XML, True),
    "binary-plist": (DAEMON_LABEL, {}, plistlib.FMT_BINARY, True),
    "the-wrapper-alone": (DAEMON_LABEL, {"ProgramArguments": [WRAPPER_IN_SANDBOX]},
                          plistlib.FMT_XML, True),
    "program-key": (DAEMON_LABEL, {"Program": "/bin/sh",
                                   "ProgramArguments": ["sh", WRAPPER_IN_SANDBOX]},
                    plistlib.FMT_XML, True),
    # Another daemon named in daemon_label: its plist and its job stay.
    "other-daemon": ("com.other.daemon", {"Label": "com.other.daemon",
                                          "ProgramArguments": ["/usr/local/bin/other-daemon"]},
                     plistlib.FMT_XML, False),
    "other-script": (DAEMON_LABEL, {"ProgramArguments": ["/bin/sh", "/opt/other.sh",
                                                         WRAPPER_IN_SANDBOX]},
                     plistlib.FMT_XML, False),
    "wrapper-behind-other-program": (DAEMON_LABEL, {
        "Program": "/usr/local/bin/other-daemon",
        "ProgramArguments": ["/bin/sh", WRAPPER_IN_SANDBOX]}, plistlib.FMT_XML, False),
    "other-label-inside": (DAEMON_LABEL, {"Label": "com.other.daemon"}, plistlib.FMT_XML, False),
}


@pytest.mark.parametrize("shell", SHELLS)
@pytest.mark.parametrize("case", [*DAEMONS, "not-installed"])
def test_launch_daemon_removes_itself_once_installed(mac, server, binary, tmp_path, case, shell):
    standard_routes(server)
    label, changes, form, removed = DAEMONS.get(case, (DAEMON_LABEL, {}, plistlib.FMT_XML, False))
    installed = case != "not-installed"
    daemon = plistlib.loads(DAEMON.read_bytes())
    # The example, with the wrapper at its place in the sandbox.
    daemon["ProgramArguments"][1] = WRAPPER_IN_SANDBOX
    daemon.update(changes)
    plist = mac.library / "LaunchDaemons" / f"{label}.plist"
    plist.parent.mkdir()
    plist.write_bytes(plistlib.dumps(daemon, fmt=form))
    launchctl = tmp_path / "launchctl"
    launchctl.write_text('#!/bin/sh\nprintf "%s\\n" "$*" >>/fake/log/launchctl\n')
    launchctl.chmod(0o755)
    buddy = tmp_path / "PlistBuddy"
    buddy.write_text(PLIST_BUDDY)
    buddy.chmod(0o755)
    result = run_wrapper(mac, "prod", "42", "", RECEIPT, shell=shell, binary=binary,
                         settings={"daemon_label": label},
                         binds=[*fake_receipts(tmp_path, [RECEIPT] if installed else []),
                                ("--ro-bind", launchctl, "/usr/sbin/launchctl"),
                                ("--tmpfs", "/usr/libexec"),
                                ("--ro-bind", buddy, "/usr/libexec/PlistBuddy")])
    assert result.rc == 0, result.stderr
    calls = mac.fake_log / "launchctl"
    assert (plist.exists(), calls.exists()) == (not removed, removed)
    if removed:
        assert calls.read_text() == f"bootout system/{label}\n"
        assert wrapper_lines(result)[-1] == f"kestrun-mdm: removing the LaunchDaemon {label}: its work is done"
    elif installed:
        assert wrapper_lines(result)[-1] == (
            f"kestrun-mdm: leaving the LaunchDaemon {label} alone: /Library/LaunchDaemons/"
            f"{label}.plist does not run this script")
    assert len(mac.installer_calls()) == int(not installed)


# --- the installation is never cut short -------------------------------------------------------

@pytest.mark.slow  # the installer takes seconds here, on purpose
@pytest.mark.parametrize("shell", SHELLS)
@pytest.mark.parametrize("settings, rc", [
    ({"time_limit": 2}, 0),     # the time limit no longer holds once the installer runs
    ({"install_limit": 1}, 22), # the wrapper stops waiting; the installer goes on
], ids=["time-limit", "install-limit"])
def test_installation_outlives_the_time_limits(mac, server, binary, settings, rc, shell):
    standard_routes(server)
    # The watchdog looks once a second, so it ends kestrun 1 to 2 s into an installation with a
    # 1 s limit (later on a loaded machine): the installer takes 4 s, well past that.
    mac.scenario = {"installer": {"sleep": 3.5 if rc == 0 else 4}}
    # The sandbox lasts until the installer is done, or long after it would have been.
    script = ('"$@"; echo "rc: $?"; n=0; '
              "until [ -e /fake/log/installer.done ] || [ $n = 100 ]; do sleep 0.1; n=$((n + 1)); done; "
              "ls /fake/log")
    result = mac.exec(["/bin/sh", "-c", script, "sh", *SHELLS[shell], WRAPPER_IN_SANDBOX, *JAMF,
                       "prod", "42"], binds=wrapper_binds(mac, settings, binary))
    assert result.stdout.splitlines() == [f"rc: {rc}", "calls.jsonl", "installer.done"], result.stderr
    if rc == 0:
        assert result.lines[-1] == "Agent installed"
        assert not any("time limit" in line for line in result.lines)
    else:
        assert wrapper_lines(result) == [
            "kestrun-mdm: the installation still runs after 1 s: ending kestrun, the installer goes on"]
        assert status_of(mac)["class"] == "still-installing"


# --- one run at a time -------------------------------------------------------------------------

@pytest.mark.parametrize("shell", SHELLS)
def test_second_run_while_one_is_under_way(mac, server, binary, shell):
    standard_routes(server, STALLED)
    script = ('"$@" & first=$!; n=0; '
              f'until grep -qs "Downloading agent" /Library/{LOG_FILE} || [ $n = 100 ]; do '
              'sleep 0.1; n=$((n + 1)); done; '
              '"$@"; echo "second: $?"; kill -TERM "$first"; wait "$first"; echo "first: $?"; '
              'ls /var/run')
    result = mac.exec(["/bin/sh", "-c", script, "sh", *SHELLS[shell], WRAPPER_IN_SANDBOX, *JAMF,
                       "prod", "42"], binds=wrapper_binds(mac, {"time_limit": 0}, binary))
    assert result.stdout.splitlines() == ["second: 75", "first: 143"], result.stderr
    [refusal] = [line for line in result.lines if "holds" in line]
    assert re.fullmatch(r"kestrun-mdm: another run \(process \d+\) holds /var/run/kestrun-mdm.lock: "
                        "not starting a second one", refusal)
    assert [r.host for r in server.requests].count(PROD) == 1
    assert mac.installer_calls() == []


@pytest.mark.parametrize("shell", SHELLS)
@pytest.mark.parametrize("holder", ["99999", "1"], ids=["gone", "pid-reused"])
def test_stale_lock_is_taken_over(mac, server, binary, holder, shell):
    # Its holder no longer runs: no such process, or another process under the same id (the
    # sandbox's pid 1, started at another time).
    standard_routes(server)
    lock = var_run(mac) / "kestrun-mdm.lock"
    lock.mkdir()
    (lock / "owner").write_text(f"{holder} Thu Jan 1 00:00:00 1970\n")
    result = run_wrapper(mac, "prod", "42", shell=shell, binary=binary)
    assert result.rc == 0, result.stderr
    assert wrapper_lines(result) == [
        f"kestrun-mdm: took over /var/run/kestrun-mdm.lock from process {holder}, which no longer runs"]
    assert not lock.exists()
    assert os.listdir(var_run(mac)) == []


# --- the binary that was checked is the binary that runs ---------------------------------------

@pytest.mark.parametrize("shell", SHELLS)
def test_link_swapped_after_the_check_changes_nothing(mac, server, binary, tmp_path, shell):
    # The binary sits in a root-only directory, reached through a link in a user's directory.
    # While the wrapper waits for the network, the user points the link at a directory of their
    # own: what runs is still the file that was checked.
    standard_routes(server)
    site = tmp_path / "site"
    (site / "bin").mkdir(parents=True)
    shutil.copyfile(binary, site / "bin" / "kestrun")
    (site / "bin" / "kestrun").chmod(0o755)
    for name in ("user", "evil"):
        (site / name).mkdir()
        os.chown(site / name, 1000, 1000)
    (site / "evil" / "kestrun").write_text("#!/bin/sh\ntouch /tmp/planted-ran\n")
    (site / "evil" / "kestrun").chmod(0o755)
    (site / "user" / "current").symlink_to("/opt/site/bin")

    binds, add = hosts_without(mac, PROD)

    def swap_then_resolve():
        # Once the wrapper waits for the network, its check is over.
        wait_for_log(mac, "for the network")
        (site / "user" / "current.new").symlink_to("/opt/site/evil")
        (site / "user" / "current.new").rename(site / "user" / "current")
        add()
    swapper = threading.Thread(target=swap_then_resolve)
    swapper.start()
    result = run_wrapper(mac, "prod", "42", shell=shell, binary=None,
                         settings={"kestrun": "/opt/site/user/current/kestrun"},
                         binds=[("--bind", site, "/opt/site"), *binds])
    swapper.join()
    assert result.rc == 0, result.stderr
    assert result.lines[-1] == "Agent installed"
    assert not (mac.tmp / "planted-ran").exists()
    # The what text read is the checked file's.
    assert status_of(mac)["what"] == what_text(binary)


# --- logging -----------------------------------------------------------------------------------

@pytest.mark.parametrize("awk", ["mawk", "original-awk"])
def test_many_lines_are_logged_by_one_process(mac, tmp_path, awk):
    # 20,000 lines: all logged, in order, each with the run's id; the processes started in the
    # sandbox's own process id space are counted by the id the next one gets. mawk is Debian's
    # awk, original-awk is macOS's.
    if not shutil.which(awk):
        pytest.fail(f"{awk} is missing: scripts/setup.sh installs it")
    count = 20000
    stand_in = program(tmp_path, f'i=0; while [ $i -lt {count} ]; do echo "line $i" >&2; '
                                 'i=$((i + 1)); done')
    result = mac.exec(["/bin/sh", "-c", '"$@" 2>/dev/null; echo "rc: $?"; sh -c \'echo "next: $$"\'',
                       "sh", *SHELLS["dash"], WRAPPER_IN_SANDBOX, *JAMF, "prod", "42"],
                      binds=[*wrapper_binds(mac, {}, stand_in),
                             ("--ro-bind", shutil.which(awk), "/usr/bin/mawk")])
    [rc, pids] = result.stdout.splitlines()
    assert rc == "rc: 0"
    assert int(pids.removeprefix("next: ")) < 200
    entries = [STAMPED.match(line).groups() for line in log_text(mac).splitlines()]
    run = status_of(mac)["run"]
    assert [text for _, _, text in entries] == [f"---- kestrun-mdm: run {run} ----",
                                                *(f"line {i}" for i in range(count))]
    assert {entry_run for _, entry_run, _ in entries} == {run}


@pytest.mark.parametrize("shell", SHELLS)
def test_full_log_volume(mac, tmp_path, shell):
    # /Library/Logs is a 64 KiB file system that the run's lines fill: the log stops there, the
    # result file still tells the class, and the MDM sees no write error.
    (mac.library / "Logs").mkdir()
    stand_in = printing(tmp_path, [f"line {i} " + "x" * 60 for i in range(2000)]
                        + [f'panic: Get "{QUERY_URL}": Could not resolve host: {PROD}'])
    script = '"$@"; echo "rc: $?"; cat /Library/Logs/kestrun-mdm.status; ls /Library/Logs'
    result = mac.exec(["/bin/sh", "-c", script, "sh", *SHELLS[shell], WRAPPER_IN_SANDBOX, *JAMF,
                       "prod", "42"],
                      binds=[*wrapper_binds(mac, {}, stand_in),
                             ("--size", "65536", "--tmpfs"), ("/Library/Logs", "--dir", "/unused")])
    out = result.stdout.splitlines()
    assert out[0] == "rc: 10", result.stderr
    status = dict(line.split("=", 1) for line in out if "=" in line)
    assert (status["status"], status["class"]) == ("10", "query-transient")
    assert [line for line in out[1:] if "=" not in line] == ["kestrun-mdm.log", "kestrun-mdm.status"]
    assert result.lines[-1] == "kestrun-mdm: the version query failed, for now (query-transient): exit status 10"
    assert not re.search(r"I/O error|write error|No space", result.stderr)


# --- what runs leave under /tmp --------------------------------------------------------------

# Under /tmp beside kestrun's package directories: what the wrapper must leave alone, by name,
# and how each is made (a directory's owner and mode, a link, a file).
LOOKALIKES = {
    "tarvex.Us3r00": ("dir", 1000, 0o700),
    "tarvex.Mode55": ("dir", 0, 0o755),
    "tarvex.St1cky": ("dir", 0, 0o1700),
    "tarvex.Short": ("dir", 0, 0o700),
    "tarvex.Longer7": ("dir", 0, 0o700),
    "tarvex.Da-sh0": ("dir", 0, 0o700),
    "tarvex.L1nked": ("link", 0, 0o700),
    "tarvex.F1le00": ("file", 0, 0o600),
    "kestrun.Ab1234": ("dir", 0, 0o700),
}
KESTRUNS_DIR = re.compile(r"tarvex\.[A-Za-z0-9]{6}")


def plant(mac):
    """The lookalikes, and a package directory that an earlier run left."""
    target = mac.tmp / "target"
    target.mkdir(mode=0o700)
    (target / "kept").write_text("")
    for name, (kind, owner, mode) in LOOKALIKES.items():
        path = mac.tmp / name
        if kind == "link":
            path.symlink_to(target)
            continue
        if kind == "dir":
            path.mkdir()
            (path / "kept").write_text("")
        else:
            path.write_text("")
        os.chown(path, owner, owner)
        path.chmod(mode)
    earlier = mac.tmp / "tarvex.Earl1r"
    earlier.mkdir(mode=0o700)
    (earlier / "Tarvex.pkg").write_bytes(b"x" * 70000)
    return {*LOOKALIKES, "target"}


@pytest.mark.parametrize("shell", SHELLS)
def test_package_past_the_limit_and_the_packages_runs_leave(mac, server, strict_binary, shell):
    # The strict build stops a download at 64 KiB: a package past that fails alike on every
    # run, a class of its own. Each run leaves its package; the next one removes it first.
    standard_routes(server, b"x" * 70000)
    planted = plant(mac)
    for run in range(3):
        result = run_wrapper(mac, "prod", "42", shell=shell, binary=strict_binary)
        assert result.rc == 23, result.stderr
        assert wrapper_lines(result)[:1] == (
            ["kestrun-mdm: earlier runs' package directories removed from /tmp: 1"])
        assert result.lines[-1] == ("kestrun-mdm: the package is larger than kestrun's limit: a "
                                    "retry fails the same way (too-large): exit status 23")
        left = {path.name for path in mac.tmp.iterdir()}
        assert left - planted == {package.parent.name for package in mac.packages()}
        assert [KESTRUNS_DIR.fullmatch(name) is not None for name in left - planted] == [True]
        assert {name for name in planted if os.path.lexists(mac.tmp / name)} == planted
        assert (mac.tmp / "target" / "kept").exists()
    status = status_of(mac)
    assert (status["status"], status["class"], status["panic"]) == (
        "23", "too-large", "package larger than the limit of 65536 bytes (64 KiB); "
        "the download was stopped")
    assert_inventory(mac, shell)


# --- the deployment package (examples/pkg/) -------------------------------------------------

PKG = EXAMPLES / "pkg"
POSTINSTALL = PKG / "scripts" / "postinstall"
LOGIN_ITEMS = PKG / "com.tarvex.kestrun-mdm.login-items.mobileconfig"
# launchctl as the postinstall uses it: print tells whether the job is loaded, bootstrap loads it
# (and fails, as launchctl does, when it is loaded already), bootout unloads it. Every call is
# logged.
LAUNCHCTL = """#!/bin/sh
printf '%s\\n' "$*" >>/fake/log/launchctl
loaded=/fake/log/loaded
case $1 in
    print) [ -e "$loaded" ] || { echo "Could not find service" >&2; exit 113; } ;;
    bootstrap) [ ! -e "$loaded" ] || { echo "Bootstrap failed: 5: Input/output error" >&2; exit 5; }
               : >"$loaded" ;;
    bootout) rm -f "$loaded" ;;
esac
"""


def macos_tools(tmp_path, **bodies):
    """Stand-ins for macOS tools, each bound at /usr/sbin/<name> (first in the scripts' PATH
    after /usr/bin, which has none of them here)."""
    binds = []
    for name, body in bodies.items():
        path = tmp_path / name
        path.write_text(body)
        path.chmod(0o755)
        binds.append(("--ro-bind", path, f"/usr/sbin/{name}"))
    return binds


@pytest.mark.parametrize("shell", SHELLS)
@pytest.mark.parametrize("volume, bootstraps", [("/", 1), ("/Volumes/Other", 0)],
                         ids=["this-system", "other-volume"])
def test_postinstall_loads_the_daemon_once(mac, tmp_path, shell, volume, bootstraps):
    binds = [("--ro-bind", POSTINSTALL, "/opt/pkg/postinstall"),
             *macos_tools(tmp_path, launchctl=LAUNCHCTL,
                          xattr="#!/bin/sh\nprintf '%s\\n' \"$*\" >>/fake/log/xattr\n")]
    # The package installer's arguments: the package, the install location, the target volume.
    results = [mac.exec([*SHELLS[shell], "/opt/pkg/postinstall", "/tmp/kestrun-mdm.pkg", "/",
                         volume, "/"], binds=binds) for _ in range(2)]
    assert [r.rc for r in results] == [0, 0], results[-1].stderr
    assert [r.stderr for r in results] == ["", ""]
    plist = f"/Library/LaunchDaemons/{DAEMON_LABEL}.plist"
    calls = (mac.fake_log / "launchctl").read_text().splitlines() if bootstraps else []
    assert calls.count(f"bootstrap system {plist}") == bootstraps
    assert not any(call.startswith("bootout") for call in calls)
    xattr = mac.fake_log / "xattr"
    assert (xattr.read_text().splitlines() if xattr.exists() else []) == [
        f"-c /usr/local/libexec/kestrun /usr/local/libexec/kestrun-mdm.sh {plist}"] * 2 * bootstraps
    if bootstraps:
        assert [r.stdout.splitlines()[-1] for r in results] == [
            f"postinstall: system/{DAEMON_LABEL} loaded",
            f"postinstall: system/{DAEMON_LABEL} is loaded already; launchd reads the new plist at "
            "the next boot"]


# pkgbuild as the recipe calls it: records its arguments and the payload it was given (path,
# mode) in its log.
PKGBUILD = """#!/bin/sh
printf '%s\\n' "$*" >/fake/log/pkgbuild
while [ "$1" != --root ]; do shift; done
cd "$2" && find . -type f -exec stat -c '%n %a' {} + | sort >/fake/log/payload
"""


@pytest.mark.parametrize("wrapper_settings, rc", [
    ({"realm": "prod", "orgid": "42", "receipt": RECEIPT, "daemon_label": DAEMON_LABEL}, 0),
    ({"realm": "prod", "orgid": "42", "receipt": RECEIPT}, 64),
    ({"realm": "prod", "orgid": "42", "receipt": RECEIPT, "daemon_label": "com.example.other"}, 64),
], ids=["set", "no-label", "other-label"])
def test_package_recipe(mac, tmp_path, wrapper_settings, rc):
    wrapper = configured(mac, wrapper_settings)
    stand_in = program(tmp_path, "exit 0")
    binds = [("--ro-bind", PKG.parent, "/opt/examples"), ("--ro-bind", wrapper, "/opt/wrapper"),
             ("--ro-bind", stand_in, "/opt/kestrun-universal"), ("--dir", "/opt/out"),
             *macos_tools(tmp_path, pkgbuild=PKGBUILD, xattr="#!/bin/sh\nexit 0\n")]
    result = mac.exec(["/bin/sh", "-c", "cd /tmp && exec /bin/sh /opt/examples/pkg/build-pkg.sh "
                       "/opt/kestrun-universal /opt/wrapper 2.1"], binds=binds)
    assert result.rc == rc, result.stderr
    if rc:
        assert "daemon_label" in result.stderr and not (mac.fake_log / "pkgbuild").exists()
        return
    assert (mac.fake_log / "payload").read_text().splitlines() == [
        f"./Library/LaunchDaemons/{DAEMON_LABEL}.plist 644", "./usr/local/libexec/kestrun 755",
        "./usr/local/libexec/kestrun-mdm.sh 755"]
    arguments = (mac.fake_log / "pkgbuild").read_text().split()
    assert arguments[-1] == "kestrun-mdm-2.1.pkg"
    assert " ".join(arguments[2:]).startswith(
        f"--identifier {DAEMON_LABEL} --version 2.1 --install-location / --ownership recommended "
        "--scripts /opt/examples/pkg/scripts")
    # The temporary payload is gone.
    assert not list((mac.tmp).glob("kestrun-pkg.*"))


def test_login_items_profile_manages_the_daemon():
    profile = plistlib.loads(LOGIN_ITEMS.read_bytes())
    daemon = plistlib.loads(DAEMON.read_bytes())
    (payload,) = profile["PayloadContent"]
    assert (profile["PayloadType"], profile["PayloadScope"], payload["PayloadType"]) == (
        "Configuration", "System", "com.apple.servicemanagement")
    assert [(rule["RuleType"], rule["RuleValue"]) for rule in payload["Rules"]] == [
        ("Label", daemon["Label"])]
    uuids = [profile["PayloadUUID"], payload["PayloadUUID"]]
    assert len(set(uuids)) == 2 and all(re.fullmatch(r"[0-9A-F-]{36}", u) for u in uuids)
    assert payload["PayloadIdentifier"].startswith(profile["PayloadIdentifier"] + ".")


# --- the guide ---------------------------------------------------------------------------------

def test_guide_lists_every_exit_status():
    # The statuses of the wrapper's header, and the rows of the guide's table (section 6).
    header = WRAPPER.read_text().split("# Exit status", 1)[1].split("\n\n", 1)[0]
    wrapper = set(re.findall(r"^#\s+(\d+\+?n?)\b|\s{2,}(\d+)\s{2,}", header, flags=re.M))
    wrapper = {code for pair in wrapper for code in pair if code}
    table = GUIDE.read_text().split("\n## 6.", 1)[1].split("\n## ", 1)[0]
    guide = set(re.findall(r"^\| (\d+\+?n?) \|", table, flags=re.M))
    assert wrapper == guide


# --- the inventory readers on the wrapper's own outcomes ---------------------------------------

# Each outcome that the wrapper decides itself: its exit status, its class, and how a run gets
# there (a script run first in the sandbox, the wrapper's settings, what stands at the binary's
# place: the real one when None).
OWN_OUTCOMES = {
    "usage": (64, "usage", "", {"time_limit": "30m"}, None),
    # Held by the sandbox's pid 1, which runs: its own start time is in the lock.
    "busy": (75, "busy", "mkdir /var/run/kestrun-mdm.lock && "
             'echo "1 $(echo $(ps -p 1 -o lstart=))" >/var/run/kestrun-mdm.lock/owner', {}, None),
    "unsafe-binary": (77, "unsafe-binary", "", {}, "exit 0"),
    "missing-binary": (127, "missing-binary", "", {"binary_wait": 0}, ""),
    "time-limit": (124, "time-limit", "", {"time_limit": 1}, "exec sleep 30"),
    # The MDM stops the wrapper (kestrun's stand-in does it for the MDM here).
    "stopped": (143, "stopped", "", {}, "kill -TERM $PPID; exec sleep 30"),
}


@pytest.mark.parametrize("shell", SHELLS)
@pytest.mark.parametrize("case", OWN_OUTCOMES)
def test_inventory_readers_on_the_wrappers_own_outcomes(mac, server, binary, tmp_path, case, shell):
    rc, kind, first, settings, body = OWN_OUTCOMES[case]
    stand_in = binary if body is None else program(tmp_path, body) if body else None
    if case == "unsafe-binary":
        stand_in.chmod(0o757)  # writable by others
    result = mac.exec(["/bin/sh", "-c", first + '\n"$@"; echo "rc: $?"', "sh", *SHELLS[shell],
                       WRAPPER_IN_SANDBOX, *JAMF, "prod", "42"],
                      binds=wrapper_binds(mac, settings, stand_in))
    assert result.stdout == f"rc: {rc}\n", result.stderr
    status = status_of(mac)
    assert (status["status"], status["class"]) == (str(rc), kind)
    assert status["note"] == wrapper_lines(result)[-1].removeprefix("kestrun-mdm: ")
    assert_inventory(mac, shell)


@pytest.mark.parametrize("shell", SHELLS)
def test_inventory_readers_before_any_run(mac, shell):
    assert status_of(mac) is None
    assert_inventory(mac, shell)
