"""The driver as an admin sees it: argument handling, the fatal-failure report, the log
directory and the agent configuration file."""
import os
import re
import stat

import pytest

from common import CONFIG_FILE
from sandbox import proxy_setting, service
from servers import standard_routes


def config_lines(mac):
    content = mac.config_file()
    assert content is not None, "no configuration file written"
    assert content.endswith(b"\n")
    return sorted(content.split(b"\n")[:-1])


@pytest.mark.parametrize("args, message", [
    ([], "Realm is required"),
    (["orgid=42"], "Realm is required"),
    (["realm=Prod", "orgid=42"], "Invalid realm"),
    (["realm=prod ", "orgid=42"], "Invalid realm"),
    (["realm=bogus"], "Invalid realm"),  # the realm is checked before the organisation
    (["realm=", "orgid=42"], "Invalid realm"),
    (["realm=stage"], "OrganizationId is required"),
    (["realm=prod", "orgid=1", "realm=Dev"], "Invalid realm"),  # the later element wins
    (["realm", "orgid=1"], "Realm is required"),  # no "=": not an argument at all
])
def test_rejected_arguments_end_before_anything_happens(mac, server, args, message):
    result = mac.run(*args)
    assert result.rc == 2
    # The report: the panic line first, a blank line, then a trace.
    assert re.match(re.escape(f"panic: {message}\n\n") + r"\S", result.stderr), result.stderr
    assert list(mac.library.iterdir()) == []
    assert mac.calls() == []
    assert server.requests == []


@pytest.mark.parametrize("args, argv0, expected", [
    (["realm=prod", "orgid=42"], None, [b"orgid 42", b"realm prod"]),
    (["realm=prod=x", "orgid=42"], None, [b"orgid 42", b"realm prod"]),
    (["realm=prod", "orgid="], None, [b"orgid ", b"realm prod"]),
    (["realm=dev", "realm=prod", "orgid=1"], None, [b"orgid 1", b"realm prod"]),
    (["-v", "realm=dev", "orgid=7", "site=main a b"], None,
     [b"orgid 7", b"realm dev", b"site main a b"]),
    (["realm=stage", "orgid=7", "=x", "Key=Va\"lue'"], None,
     [b" x", b"Key Va\"lue'", b"orgid 7", b"realm stage"]),
    # The program path takes part like any other element.
    (["realm=prod", "orgid=42"], "/opt/a=b/tool", [b"/opt/a b/tool", b"orgid 42", b"realm prod"]),
])
def test_configuration_file_holds_every_argument(mac, server, args, argv0, expected):
    standard_routes(server)
    result = mac.run(*args, **({"argv0": argv0} if argv0 else {}))
    assert result.panic is None, result.stderr
    assert config_lines(mac) == expected


def test_directories_and_file_modes(mac, server):
    standard_routes(server)
    mac.run("realm=prod", "orgid=42")
    for directory in ("Tarvex", "Tarvex/logs", "Tarvex/config"):
        assert stat.S_IMODE((mac.library / directory).stat().st_mode) == 0o755, directory
    assert stat.S_IMODE((mac.library / CONFIG_FILE).stat().st_mode) == 0o644


def test_umask_applies_to_what_is_created(mac, server):
    standard_routes(server)
    mac.run("realm=prod", "orgid=42", umask=0o077)
    assert stat.S_IMODE((mac.library / "Tarvex/logs").stat().st_mode) == 0o700
    assert stat.S_IMODE((mac.library / CONFIG_FILE).stat().st_mode) == 0o600


def test_rewrite_truncates_and_keeps_mode_and_owner(mac, server):
    standard_routes(server)
    config = mac.library / CONFIG_FILE
    config.parent.mkdir(parents=True)
    (mac.library / "Tarvex/logs").mkdir()  # an existing log directory is fine
    config.write_bytes(b"old line that is much longer than the new content\n" * 20)
    config.chmod(0o600)
    os.chown(config, 501, 20)
    mac.run("realm=dev", "orgid=1", "site=a")
    mac.run("realm=prod", "orgid=2")
    assert config_lines(mac) == [b"orgid 2", b"realm prod"]
    info = config.stat()
    assert stat.S_IMODE(info.st_mode) == 0o600
    assert (info.st_uid, info.st_gid) == (501, 20)


def _tarvex_is_a_file(mac):
    (mac.library / "Tarvex").write_text("not a directory")


def _logs_is_a_file(mac):
    (mac.library / "Tarvex").mkdir()
    (mac.library / "Tarvex/logs").write_text("")


def _config_is_a_directory(mac):
    (mac.library / CONFIG_FILE).mkdir(parents=True)


@pytest.mark.parametrize("prepare, run_options, message", [
    (None, {"uid": 1000}, "mkdir /Library/Tarvex: Permission denied"),
    (None, {"readonly_library": True}, "mkdir /Library/Tarvex: Read-only file system"),
    (_tarvex_is_a_file, {}, "mkdir /Library/Tarvex: Not a directory"),
    (_logs_is_a_file, {}, "mkdir /Library/Tarvex/logs: Not a directory"),
    (_config_is_a_directory, {},
     "open /Library/Tarvex/config/.tvx_agent_config: Is a directory"),
], ids=["not-root", "read-only", "tarvex-file", "logs-file", "config-directory"])
def test_file_system_errors_stop_the_run(mac, server, prepare, run_options, message):
    standard_routes(server)
    if prepare:
        prepare(mac)
    result = mac.run("realm=prod", "orgid=42", **run_options)
    assert (result.rc, result.panic) == (2, message), result.stderr
    assert not (mac.library / CONFIG_FILE).is_file()
    assert server.requests == []
    assert mac.installer_calls() == [] and mac.pkgutil_calls() == []


def test_without_rights_to_library_proxy_discovery_has_already_run(mac, server):
    standard_routes(server)
    mac.scenario = {"services": [service("Wi-Fi", "en0",
                                         https=proxy_setting("proxy.corp.example", 3128))],
                    "devices": {"en0": "active"}}
    result = mac.run("realm=prod", "orgid=42", uid=1000)
    assert result.rc == 2
    # Discovery read everything (listing and queries, the activity test, all again) ...
    read_all = [("networksetup", ["-listnetworkserviceorder"]),
                ("networksetup", ["-getsecurewebproxy", "Wi-Fi"]),
                ("networksetup", ["-getwebproxy", "Wi-Fi"])]
    assert mac.all_tool_calls() == read_all + [("ifconfig", ["en0"])] + read_all
    # ... and logged, before the log directory failed; nothing came after.
    assert re.fullmatch(r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Setting Proxy Environment "
                        r"Variables: map\[https_proxy:proxy\.corp\.example:3128\]",
                        result.lines[0]), result.stderr
    assert result.lines[1:3] == ["panic: mkdir /Library/Tarvex: Permission denied", ""]
    assert list(mac.library.iterdir()) == []
    assert server.requests == []
