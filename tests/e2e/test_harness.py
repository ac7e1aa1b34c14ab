"""Self-tests of the end-to-end harness: fakes, servers and proxy, exercised
with /usr/bin/curl and the fakes run inside the sandbox (no kestrun needed)."""
import hashlib
import json
import os

import pytest

from common import HEADER
from sandbox import GLIBC_INTERNAL_SIGNALS, STARTER, proxy_setting, service
from servers import Reply, generated_sha256, standard_routes, PACKAGE

WIFI = service("Wi-Fi", "en0", https=proxy_setting("proxy.corp.example", 3128))
LAN = service("Office LAN", "en11", port="USB 10/100/1000 LAN",
              http=proxy_setting("old.corp.example", 8080, enabled=False))
VPN = service("Office VPN", "", port="com.example.vpn", disabled=True)


def curl(mac, *args, **kwargs):
    return mac.exec(["/usr/bin/curl", "-sS", *args], **kwargs)


@pytest.mark.parametrize("scenario, args, rc, stdout", [
    ({}, ["-listnetworkserviceorder"], 0, HEADER),
    ({"services": [WIFI, LAN, VPN]}, ["-listnetworkserviceorder"], 0,
     HEADER + "(1) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n\n"
     "(2) Office LAN\n(Hardware Port: USB 10/100/1000 LAN, Device: en11)\n\n"
     "(*) Office VPN\n(Hardware Port: com.example.vpn, Device: )\n\n"),
    ({"listing": "garbage\n", "listing_exit": 1}, ["-listnetworkserviceorder"], 1, "garbage\n"),
    ({"services": [WIFI]}, ["-getsecurewebproxy", "Wi-Fi"], 0,
     "Enabled: Yes\nServer: proxy.corp.example\nPort: 3128\nAuthenticated Proxy Enabled: 0\n"),
    ({"services": [WIFI]}, ["-getwebproxy", "Wi-Fi"], 0,
     "Enabled: No\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 0\n"),
    ({"services": [LAN]}, ["-getwebproxy", "Office LAN"], 0,
     "Enabled: No\nServer: old.corp.example\nPort: 8080\nAuthenticated Proxy Enabled: 0\n"),
    # the hardware port is not a service name
    ({"services": [LAN]}, ["-getwebproxy", "USB 10/100/1000 LAN"], 4,
     "USB 10/100/1000 LAN is not a recognized network service.\n"
     "** Error: The parameters were not valid.\n"),
    ({"services": [dict(WIFI, https_fails=True)]}, ["-getsecurewebproxy", "Wi-Fi"], 4,
     "Wi-Fi is not a recognized network service.\n** Error: The parameters were not valid.\n"),
    ({"services": [WIFI], "proxy_output": {"Wi-Fi/-getwebproxy": "Port: 1:2\nnoise\n"}},
     ["-getwebproxy", "Wi-Fi"], 0, "Port: 1:2\nnoise\n"),
])
def test_fake_networksetup(mac, scenario, args, rc, stdout):
    mac.scenario = scenario
    result = mac.exec(["/fake/bin/networksetup", *args])
    assert (result.rc, result.stdout) == (rc, stdout)
    assert mac.tool_calls("networksetup") == [args]


@pytest.mark.parametrize("devices, name, rc, needle, stream", [
    ({"en0": "active"}, "en0", 0, "\tstatus: active\n", "stdout"),
    ({"en0": "inactive"}, "en0", 0, "\tstatus: inactive\n", "stdout"),
    ({"utun0": "none"}, "utun0", 0, "\tmedia: autoselect\n", "stdout"),
    ({}, "en9", 1, "ifconfig: interface en9 does not exist\n", "stderr"),
    ({}, "", 1, "ifconfig: interface  does not exist\n", "stderr"),
    ({"en0": {"stderr": "ifconfig: ioctl failed\n", "exit": 1}}, "en0", 1, "ioctl failed", "stderr"),
])
def test_fake_ifconfig(mac, devices, name, rc, needle, stream):
    mac.scenario = {"devices": devices}
    result = mac.exec(["/fake/bin/ifconfig", name])
    assert result.rc == rc
    assert needle in getattr(result, stream)
    assert ("status:" in result.stdout) == (devices.get(name) in ("active", "inactive"))


def test_missing_tools_are_not_found(mac):
    mac.scenario = {"missing": ["networksetup", "installer"]}
    script = "for t in networksetup ifconfig /usr/sbin/installer /usr/sbin/pkgutil; do command -v $t; done"
    result = mac.exec(["/bin/sh", "-c", script])
    assert result.stdout.split() == ["/fake/bin/ifconfig", "/usr/sbin/pkgutil"]


@pytest.mark.parametrize("scenario, rc, stdout_has", [
    ({}, 0, "installer: The install was successful."),
    ({"installer": {"exit": 1}}, 1, "Installing at base path /"),
    ({"installer": {"signal": "SIGTERM"}}, -15, None),
])
def test_fake_installer_records_and_exits(mac, scenario, rc, stdout_has):
    mac.scenario = scenario
    (mac.tmp / "d").mkdir()
    (mac.tmp / "d" / "Tarvex.pkg").write_bytes(b"package bytes")
    result = mac.exec(["/usr/bin/python3", "-c",
                       "import subprocess,sys; p=subprocess.run(['/usr/sbin/installer','-pkg',"
                       "'/tmp/d/Tarvex.pkg','-target','/'], input=b'hello', capture_output=True);"
                       "sys.stdout.write(p.stdout.decode()); print(p.returncode)"],
                      env={"https_proxy": "proxy.corp.example:3128"})
    assert int(result.stdout.split()[-1]) == rc
    if stdout_has:
        assert stdout_has in result.stdout
    [call] = mac.installer_calls()
    assert call["args"] == ["-pkg", "/tmp/d/Tarvex.pkg", "-target", "/"]
    assert call["env"]["https_proxy"] == "proxy.corp.example:3128"
    assert call["stdin"] == "hello"
    assert call["sha256"] == hashlib.sha256(b"package bytes").hexdigest()


@pytest.mark.parametrize("pkgutil, rc, lines", [
    ({}, 0, ['Package "Tarvex.pkg":',
             "   Status: signed by a developer certificate issued by Apple for distribution",
             "   Certificate Chain:", "    1. Developer ID Installer: Example Corp (ABCDE12345)",
             "    3. Apple Root CA"]),
    ({"status": "no signature"}, 1, ['Package "Tarvex.pkg":', "   Status: no signature"]),
    ({"status": "signed by untrusted certificate", "team": "Evil (ZZZ)"}, 0,
     ["   Status: signed by untrusted certificate", "    1. Developer ID Installer: Evil (ZZZ)"]),
    ({"raw": "odd\n", "exit": 3}, 3, ["odd"]),
])
def test_fake_pkgutil(mac, pkgutil, rc, lines):
    mac.scenario = {"pkgutil": pkgutil}
    (mac.tmp / "Tarvex.pkg").write_bytes(b"x")
    result = mac.exec(["/usr/sbin/pkgutil", "--check-signature", "/tmp/Tarvex.pkg"])
    assert result.rc == rc
    out = result.stdout.splitlines()
    assert [line for line in lines if line not in out] == []
    if "raw" not in pkgutil and pkgutil.get("status") != "no signature":
        assert "       Expires: 2031-02-01 22:12:15 +0000" in out
    [call] = mac.pkgutil_calls()
    assert call["fds"]["0"] == "/dev/null"
    assert call["sha256"] == hashlib.sha256(b"x").hexdigest()


def test_calls_are_logged_in_order_as_the_run_user(mac):
    mac.scenario = {"devices": {"en0": "active"}}
    mac.exec(["/bin/sh", "-c", "networksetup -listnetworkserviceorder; ifconfig en0; ifconfig en1"],
             uid=1000)
    assert mac.all_tool_calls() == [("networksetup", ["-listnetworkserviceorder"]),
                                    ("ifconfig", ["en0"]), ("ifconfig", ["en1"])]
    assert {c["uid"] for c in mac.calls()} == {1000}


def test_run_as_user_cannot_write_library_and_env_is_cleared(mac):
    result = mac.exec(["/bin/sh", "-c", "mkdir /Library/Tarvex; echo $PATH; echo ${FOO-unset}; env"],
                      uid=1000, env={"FOO": None, "BAR": "1"})
    assert result.rc == 0
    assert "Permission denied" in result.stderr
    lines = result.stdout.splitlines()
    assert lines[:2] == ["/fake/bin:/usr/bin:/bin", "unset"]
    assert "BAR=1" in lines
    assert not (mac.library / "Tarvex").exists()


def test_fakes_record_descriptors_and_starting_signal_state(mac, tmp_path):
    # What the fakes record is what they were started with: a descriptor passed through
    # bwrap, a blocked signal (USR1, bit 9) and an ignored one (HUP, bit 0), but not the
    # SIGPIPE and SIGXFSZ the fake ignores once it has noted them; and the signals its parent
    # ignores, a Python that inherited HUP and ignores SIGPIPE (bit 12) and SIGXFSZ (bit 24).
    leaked = os.open(tmp_path / "leaked", os.O_WRONLY | os.O_CREAT)
    parent = "import subprocess; subprocess.run(['/fake/bin/ifconfig', 'en0'], close_fds=False)"
    try:
        mac.exec(["/usr/bin/python3", "-c", STARTER, "/usr/bin/python3", "-c", parent],
                 pass_fds=(leaked,))
    finally:
        os.close(leaked)
    [call] = mac.calls()
    assert call["fds"][str(leaked)].endswith("/leaked")
    assert (call["sigblk"], call["sigign"] & ~GLIBC_INTERNAL_SIGNALS) == (1 << 9, 1 << 0)
    assert call["parent_sigign"] & ~GLIBC_INTERNAL_SIGNALS == 1 << 0 | 1 << 12 | 1 << 24


# Bytes as a fake may receive them in its arguments, environment and standard input.
RAW_TEXTS = [
    pytest.param(b'plain "quoted" back\\slash /', id="ascii"),
    pytest.param(b"\t\n\r\b\f\x01\x1f\x7f", id="control"),
    pytest.param("caf\u00e9 \u20ac".encode(), id="two-and-three-byte"),
    pytest.param("\U0001f600 \U0010ffff".encode(), id="four-byte"),
    pytest.param(b"\xff \xc3 \xe2\x82x", id="stray-and-cut-short"),
    pytest.param(b"\xed\xa0\x80 \xc0\xaf \xf4\x90\x80\x80", id="surrogate-overlong-too-high"),
]


@pytest.mark.parametrize("raw", RAW_TEXTS)
def test_fake_call_record_is_what_json_dumps_writes(mac, raw):
    # The record is json.dumps of what the tool received, its keys in their order, its texts
    # read as UTF-8 with a byte of no character as a lone surrogate (\udcXX); standard error
    # writes such a byte as that escape in text.
    text = raw.decode("utf-8", "surrogateescape")
    result = mac.exec(["/fake/bin/ifconfig", text], stdin=b"\0" + raw, env={"RAW": text})
    [line] = (mac.fake_log / "calls.jsonl").read_text().splitlines()
    call = json.loads(line)
    assert json.dumps(call) == line
    assert list(call) == ["tool", "argv", "env", "uid", "pid", "ppid", "pgid", "stdin", "fds",
                          "sigblk", "sigign", "parent_sigign"]
    assert (call["argv"][1:], call["env"]["RAW"], call["stdin"]) == ([text], text, "\0" + text)
    assert result.stderr.encode("utf-8", "surrogateescape") == \
        f"ifconfig: interface {text} does not exist\n".encode("utf-8", "backslashreplace")


@pytest.mark.parametrize("size", [0, 55, 56, 64, 65, 1000003])
def test_fake_package_digest_and_fingerprint(mac, size):
    # SHA-256 across its block and padding edges (55 bytes pad within one block, 56 need a
    # second): of the package, in the record, and of a certificate's name, in pkgutil's chain.
    data = bytes(range(256)) * (size // 256) + bytes(range(size % 256))
    (mac.tmp / "p.pkg").write_bytes(data)
    name = "n" * (size % 128)
    mac.scenario = {"pkgutil": {"chain": [name]}}
    result = mac.exec(["/usr/sbin/pkgutil", "--check-signature", "/tmp/p.pkg"])
    [call] = mac.pkgutil_calls()
    assert (call["sha256"], call["size"]) == (hashlib.sha256(data).hexdigest(), size)
    fingerprint = hashlib.sha256(name.encode()).hexdigest().upper()
    pairs = " ".join(fingerprint[i:i + 2] for i in range(0, 64, 2))
    assert f"    1. {name}\n       Expires: 2031-02-01 22:12:15 +0000\n       SHA256 Fingerprint:\n" \
        f"           {pairs[:71]}\n           {pairs[72:]}\n" in result.stdout


def test_readonly_library_and_tmp_are_visible_on_host(mac):
    result = mac.exec(["/bin/sh", "-c", "echo hi >/tmp/t; mkdir /Library/x"], readonly_library=True)
    assert "Read-only file system" in result.stderr
    assert (mac.tmp / "t").read_text() == "hi\n"


def test_run_reports_missing_binary(mac, tmp_path):
    mac.binary = tmp_path / "nope"
    with pytest.raises(AssertionError, match="binary not found"):
        mac.run("realm=prod")


def test_run_binds_binary_at_argv0(mac):
    mac.binary = "/bin/echo"
    result = mac.run("a b", "c", argv0="/opt/a=b/tool")
    assert result.stdout == "a b c\n"
    assert result.argv[0] == "/opt/a=b/tool"


# --- servers --------------------------------------------------------------

def test_server_serves_routes_through_test_ca(mac, server):
    server.route("versions.prod.tarvex.example", "/api/get_latest_agent_version/",
                 Reply(json={"agenturl": "x"}))
    result = curl(mac, "-i", "-H", "X-Test: 1",
                  "https://versions.prod.tarvex.example/api/get_latest_agent_version/?orgid=42&realm=prod")
    assert result.rc == 0, result.stderr
    assert result.stdout.startswith("HTTP/1.1 200 OK\r\n")
    assert result.stdout.endswith('\r\n\r\n{"agenturl": "x"}')
    [req] = server.requests
    assert (req.method, req.host, req.path, req.query, req.tls, req.sni) == (
        "GET", "versions.prod.tarvex.example", "/api/get_latest_agent_version/",
        "orgid=42&realm=prod", True, "versions.prod.tarvex.example")
    assert req.headers["x-test"] == "1" and req.http_version == "HTTP/1.1"


@pytest.mark.parametrize("reply, status_line", [
    (Reply(), "HTTP/1.1 200 OK"),
    (Reply(reason=None), "HTTP/1.1 200"),
    (Reply(reason="Ok"), "HTTP/1.1 200 Ok"),
    (Reply(503), "HTTP/1.1 503 Service Unavailable"),
    (Reply(redirect=(302, "https://cdn.tarvex.example/p")), "HTTP/1.1 302 Found"),
])
def test_status_lines(mac, server, reply, status_line):
    server.route("files.tarvex.example", "/p", reply)
    result = curl(mac, "-i", "https://files.tarvex.example/p")
    assert result.stdout.split("\r\n")[0] == status_line


def test_unknown_route_untrusted_cert_and_plain_http(mac, server):
    server.route("other.example", "/", Reply(body=b"plain"))
    assert curl(mac, "-i", "https://files.tarvex.example/none").stdout.startswith("HTTP/1.1 404 Not Found")
    assert curl(mac, "https://untrusted.tarvex.example/").rc == 60
    assert curl(mac, "http://other.example/").stdout == "plain"
    assert [r.tls for r in server.requests] == [True, False]


def test_replies_in_order_and_keep_alive(mac, server):
    server.route("files.tarvex.example", "/r", [Reply(body=b"1"), Reply(body=b"2")])
    result = curl(mac, "-w", "|%{num_connects}\n", *["https://files.tarvex.example/r"] * 3)
    assert result.stdout == "1|1\n2|0\n2|0\n"


def test_redirect_gzip_and_generated_body(mac, server):
    server.route("files.tarvex.example", "/Tarvex.pkg", Reply(redirect=(301, "https://cdn.tarvex.example/p")))
    server.route("cdn.tarvex.example", "/p", Reply(body=PACKAGE, gzip=True))
    server.route("cdn.tarvex.example", "/big", Reply(size=3 * 65536 + 5))
    result = curl(mac, "-L", "-e", ";auto", "--compressed", "-o", "/tmp/a", "https://files.tarvex.example/Tarvex.pkg",
                  "-o", "/tmp/b", "https://cdn.tarvex.example/big")
    assert result.rc == 0, result.stderr
    assert (mac.tmp / "a").read_bytes() == PACKAGE
    assert hashlib.sha256((mac.tmp / "b").read_bytes()).hexdigest() == generated_sha256(3 * 65536 + 5)
    assert server.requests_for("cdn.tarvex.example", "/p")[0].headers["Referer"] == \
        "https://files.tarvex.example/Tarvex.pkg"
    assert "gzip" in server.requests_for("cdn.tarvex.example", "/p")[0].headers["Accept-Encoding"]


@pytest.mark.parametrize("reply, rc, received", [
    (Reply(body=b"abcdef", stall_after=2), 28, b"ab"),     # curl's own time limit ends the stall
    (Reply(size=100000, reset_after=1000), 56, 1000),
])
def test_broken_bodies(mac, server, reply, rc, received):
    server.route("files.tarvex.example", "/x", reply)
    result = curl(mac, "-m", "2", "-o", "/tmp/x", "https://files.tarvex.example/x")
    assert result.rc == rc
    data = (mac.tmp / "x").read_bytes()
    assert data == received if isinstance(received, bytes) else len(data) == received


def test_standard_routes(mac, server):
    reply = standard_routes(server)
    for realm in ("dev", "prod"):
        out = curl(mac, f"https://versions.{realm}.tarvex.example/api/get_latest_agent_version/").stdout
        assert out == '{"agenturl": "https://files.tarvex.example/Tarvex.pkg"}'
    curl(mac, "-o", "/tmp/p", "https://files.tarvex.example/Tarvex.pkg")
    assert hashlib.sha256((mac.tmp / "p").read_bytes()).hexdigest() == reply.sha256


# --- proxies --------------------------------------------------------------

def test_proxy_tunnels_connect(mac, server, proxy, proxy2):
    server.route("files.tarvex.example", "/p", Reply(size=8 << 20))
    result = curl(mac, "-o", "/tmp/p", "-U", "u:pw", "https://files.tarvex.example/p",
                  env={"https_proxy": "http://proxy.corp.example:3128"})
    assert result.rc == 0, result.stderr
    assert hashlib.sha256((mac.tmp / "p").read_bytes()).hexdigest() == generated_sha256(8 << 20)
    assert proxy.connects == ["files.tarvex.example:443"]
    assert proxy.requests[0].headers["Proxy-Authorization"].startswith("Basic ")
    assert proxy2.requests == []
    assert server.requests[0].tls


def test_proxy_forwards_absolute_form(mac, server, proxy2):
    server.route("other.example", "/a", Reply(body=b"via proxy"))
    result = curl(mac, "-i", "http://other.example/a?q=1", env={"http_proxy": "proxy.corp.example:3129"})
    assert result.stdout.endswith("\r\n\r\nvia proxy")
    assert "Connection: close" in result.stdout
    [req] = proxy2.requests
    assert (req.method, req.target) == ("GET", "http://other.example/a?q=1")
    [seen] = server.requests
    assert (seen.host, seen.target, seen.tls) == ("other.example", "/a?q=1", False)


def test_proxy_refuses(mac, server, proxy):
    proxy.refuse = (403, "Forbidden")
    result = curl(mac, "https://files.tarvex.example/p", env={"https_proxy": "proxy.corp.example:3128"})
    assert result.rc == 56 and "403" in result.stderr
    assert proxy.connects == ["files.tarvex.example:443"]
    assert server.requests == []


@pytest.mark.slow
def test_gigabyte_through_proxy(mac, server, proxy):
    server.route("files.tarvex.example", "/big", Reply(size=1 << 30))
    result = curl(mac, "-o", "/tmp/big", "https://files.tarvex.example/big",
                  env={"https_proxy": "proxy.corp.example:3128"})
    assert result.rc == 0, result.stderr
    digest = hashlib.sha256()
    with open(mac.tmp / "big", "rb") as f:
        while block := f.read(1 << 20):
            digest.update(block)
    assert digest.hexdigest() == generated_sha256(1 << 30)


def test_http2_hosts_are_served_by_nghttpd(mac, server):
    server.h2_hosts.add("files.tarvex.example")
    server.h2_file("/Tarvex.pkg", PACKAGE)
    server.route("cdn.tarvex.example", "/p", Reply(body=b"h1"))
    result = curl(mac, "--http2", "-i", "-o", "/tmp/p", "https://files.tarvex.example/Tarvex.pkg",
                  "-o", "/tmp/missing", "https://files.tarvex.example/missing",
                  "-o", "/tmp/h1", "https://cdn.tarvex.example/p")
    assert result.rc == 0, result.stderr
    assert (mac.tmp / "p").read_bytes().startswith(b"HTTP/2 200 \r\n")
    assert (mac.tmp / "p").read_bytes().endswith(b"\r\n\r\n" + PACKAGE)
    assert (mac.tmp / "missing").read_bytes().startswith(b"HTTP/2 404 \r\n")
    assert (mac.tmp / "h1").read_bytes().startswith(b"HTTP/1.1 200 OK\r\n")
    assert server.h2_connections == ["files.tarvex.example"]
