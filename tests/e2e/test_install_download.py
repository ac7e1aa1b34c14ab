"""The package download, the signature check and the installation end to end."""
import gzip
import hashlib
import os
import re
import signal
import stat

import pytest

from common import (ARGS, FILES, PACKAGE_URL, PROD, VERSION_PATH, download_failure, only_package, sandbox_path)
from sandbox import BINARY_IN_SANDBOX
from servers import PACKAGE, Reply, standard_routes

PACKAGE_PATH = re.compile(r"^/tmp/tarvex\.[A-Za-z0-9]{6}/Tarvex\.pkg$")
DONE = ["Downloading agent: " + PACKAGE_URL, "Agent download finished", "Installing agent...",
        "Agent installed"]


def test_complete_installation(mac, server):
    reply = standard_routes(server)
    result = mac.run(*ARGS, env={"KESTRUN_E2E_MARK": "inherited"})
    assert (result.rc, result.messages) == (0, DONE), result.stderr

    package = only_package(mac)
    path = sandbox_path(mac, package)
    assert PACKAGE_PATH.match(path)
    # The file stays, private, in a private directory.
    assert hashlib.sha256(package.read_bytes()).hexdigest() == reply.sha256
    assert stat.S_IMODE(package.stat().st_mode) == 0o600
    assert stat.S_IMODE(package.parent.stat().st_mode) == 0o700

    # The signature is checked first, then exactly these arguments reach the installer,
    # which gets the program's environment and the null device for its standard streams.
    assert [(c["tool"], c["args"]) for c in mac.calls() if c["tool"] in ("pkgutil", "installer")] == [
        ("pkgutil", ["--check-signature", path]), ("installer", ["-pkg", path, "-target", "/"])]
    [install] = mac.installer_calls()
    assert install["sha256"] == reply.sha256
    assert install["env"]["KESTRUN_E2E_MARK"] == "inherited"
    assert install["fds"] == {"0": "/dev/null", "1": "/dev/null", "2": "/dev/null"}
    assert install["stdin"] == ""

    [download] = server.requests_for(FILES, "/Tarvex.pkg")
    assert download.headers["User-Agent"] == "kestrun/0.1.0"
    assert "Referer" not in download.headers


@pytest.mark.parametrize("code", [301, 302, 303, 307, 308])
def test_redirect_to_another_host_is_followed_with_referer(mac, server, code):
    old = "https://files.tarvex.example/old/Tarvex.pkg"
    standard_routes(server, agenturl=old)
    server.route(FILES, "/old/Tarvex.pkg", Reply(redirect=(code, "https://cdn.tarvex.example/v7/Tarvex.pkg")))
    server.route("cdn.tarvex.example", "/v7/Tarvex.pkg", Reply(body=PACKAGE))
    result = mac.run(*ARGS)
    assert result.rc == 0, result.stderr
    [hop] = server.requests_for("cdn.tarvex.example", "/v7/Tarvex.pkg")
    assert hop.headers["Referer"] == old
    assert hop.sni == "cdn.tarvex.example"
    assert mac.installer_calls()[0]["sha256"] == hashlib.sha256(PACKAGE).hexdigest()


def test_relative_redirects_and_a_redirected_version_query(mac, server):
    standard_routes(server)
    prod = "versions.prod.tarvex.example"
    server.route(prod, VERSION_PATH, Reply(redirect=(307, "/api/v2/latest?x=1")))
    server.route(prod, "/api/v2/latest", Reply(json={"agenturl": "https://files.tarvex.example/a/b"}))
    server.route(FILES, "/a/b", Reply(redirect=(302, "../Tarvex.pkg")))
    result = mac.run(*ARGS)
    assert result.rc == 0, result.stderr
    [second] = server.requests_for(prod, "/api/v2/latest")
    assert second.query == "x=1"
    assert second.headers["Referer"] == f"https://{prod}{VERSION_PATH}?orgid=42&realm=prod"
    [package] = server.requests_for(FILES, "/Tarvex.pkg")
    assert package.headers["Referer"] == "https://files.tarvex.example/a/b"


@pytest.mark.parametrize("where", ["query", "download"])
def test_redirect_whose_body_is_cut_short_is_followed(mac, server, where):
    # The redirect announces 100 bytes, sends 3 and closes: its body is dropped anyway, so
    # the chain goes on (on a new connection). A final body cut so is still a failure
    # (test_faults.py).
    cut = Reply(redirect=(302, "/moved"), headers={"Content-Length": "100"}, body=b"abc", close=True)
    standard_routes(server)
    host = PROD if where == "query" else FILES
    path = VERSION_PATH if where == "query" else "/Tarvex.pkg"
    server.route(host, path, cut)
    server.route(host, "/moved", Reply(json={"agenturl": PACKAGE_URL}) if where == "query"
                 else Reply(body=PACKAGE))
    result = mac.run(*ARGS)
    assert (result.rc, result.messages) == (0, DONE), result.stderr
    [moved] = server.requests_for(host, "/moved")
    assert moved.headers["Referer"].startswith(f"https://{host}{path}")
    assert only_package(mac).read_bytes() == PACKAGE


def test_no_referer_from_https_to_http(mac, server):
    standard_routes(server)
    server.route(FILES, "/Tarvex.pkg", Reply(redirect=(302, "http://cdn.tarvex.example/Tarvex.pkg")))
    server.route("cdn.tarvex.example", "/Tarvex.pkg", Reply(body=PACKAGE))
    result = mac.run(*ARGS)
    assert result.rc == 0, result.stderr
    [hop] = server.requests_for("cdn.tarvex.example", "/Tarvex.pkg")
    assert not hop.tls
    assert "Referer" not in hop.headers


@pytest.mark.parametrize("route, error", [
    # a loop: ten requests, then the eleventh address is named
    (Reply(redirect=(302, "/Tarvex.pkg")),
     'Get "https://files.tarvex.example/Tarvex.pkg": stopped after 10 redirects'),
    (Reply(302), 'Get "https://files.tarvex.example/Tarvex.pkg": 302 response missing Location header'),
    (Reply(redirect=(301, "ftp://files.tarvex.example/Tarvex.pkg")),
     'Get "ftp://files.tarvex.example/Tarvex.pkg": unsupported protocol scheme "ftp"'),
    (Reply(redirect=(308, "https://[::1")),
     'Get "https://files.tarvex.example/Tarvex.pkg": failed to parse Location header '
     '"https://[::1": bad IPv6 address'),
], ids=["loop", "no-location", "ftp", "bad-location"])
def test_redirects_that_fail(mac, server, route, error):
    standard_routes(server)
    server.route(FILES, "/Tarvex.pkg", route)
    result = mac.run(*ARGS)
    assert result.rc == 2
    assert result.messages == download_failure(PACKAGE_URL, error)
    assert mac.installer_calls() == []
    if "10 redirects" in error:
        assert len(server.requests_for(FILES, "/Tarvex.pkg")) == 10


# A package path as the address writes it, and the request target the server must see: sent as
# written when every byte may stand in a path, otherwise decoded and escaped again.
UNUSUAL_PATHS = [
    ("/pkg/Tarvex Agent.pkg", "/pkg/Tarvex%20Agent.pkg"),
    ("/pkg/a|b{c}^.pkg", "/pkg/a%7Cb%7Bc%7D%5E.pkg"),
    ('/pkg/a"b<c>`.pkg', "/pkg/a%22b%3Cc%3E%60.pkg"),
    ("/pkg/(a) b!.pkg", "/pkg/%28a%29%20b%21.pkg"),
    ("/pkg/(1)[2]/%7Euser.pkg", "/pkg/(1)[2]/%7Euser.pkg"),
]
UNUSUAL_IDS = ["blank", "pipe-braces-caret", "quote-angles-backquote", "blank-escapes-brackets",
               "kept-as-written"]


@pytest.mark.parametrize("written, target", UNUSUAL_PATHS, ids=UNUSUAL_IDS)
def test_unusual_package_path_is_requested_escaped(mac, server, written, target):
    url = f"https://{FILES}{written}?v=1"
    standard_routes(server, agenturl=url)
    server.route(FILES, target, Reply(body=PACKAGE))
    result = mac.run(*ARGS)
    # Messages show the address as written.
    assert (result.rc, result.messages) == (0, [f"Downloading agent: {url}"] + DONE[1:]), result.stderr
    assert [r.target for r in server.requests if r.host == FILES] == [target + "?v=1"]
    assert only_package(mac).read_bytes() == PACKAGE


@pytest.mark.parametrize("written, target", UNUSUAL_PATHS[:3], ids=UNUSUAL_IDS[:3])
@pytest.mark.parametrize("form", ["absolute", "relative"])
def test_unusual_redirect_target_is_requested_escaped(mac, server, written, target, form):
    first = f"https://{FILES}/old/Tarvex.pkg"
    standard_routes(server, agenturl=first)
    location = f"https://cdn.tarvex.example{written}" if form == "absolute" else written
    host = "cdn.tarvex.example" if form == "absolute" else FILES
    server.route(FILES, "/old/Tarvex.pkg", Reply(redirect=(302, location)))
    server.route(host, target, Reply(body=PACKAGE))
    result = mac.run(*ARGS)
    assert (result.rc, result.messages) == (0, [f"Downloading agent: {first}"] + DONE[1:]), result.stderr
    assert [(r.host, r.target) for r in server.requests[1:]] == [(FILES, "/old/Tarvex.pkg"), (host, target)]


def test_referer_names_an_unusual_address_as_it_was_requested(mac, server):
    first = f"https://{FILES}/old dir/Tarvex.pkg"
    standard_routes(server, agenturl=first)
    server.route(FILES, "/old%20dir/Tarvex.pkg", Reply(redirect=(302, "/Tarvex.pkg")))
    server.route(FILES, "/Tarvex.pkg", Reply(body=PACKAGE))
    result = mac.run(*ARGS)
    assert result.rc == 0, result.stderr
    [hop] = server.requests_for(FILES, "/Tarvex.pkg")
    assert hop.headers["Referer"] == f"https://{FILES}/old%20dir/Tarvex.pkg"


# Fragments, never sent: one with a blank (which libcurl 7.88 and 8.7.1 refuse and 7.64.1
# takes), with bytes no address may hold, and a Location of a fragment alone.
@pytest.mark.parametrize("agenturl, location, requested", [
    (PACKAGE_URL + "#frag ment", None, [(FILES, "/Tarvex.pkg")]),
    (PACKAGE_URL + "?v=1#a b\u00e9|%zz", None, [(FILES, "/Tarvex.pkg?v=1")]),
    (f"https://{FILES}/old/Tarvex.pkg", "https://cdn.tarvex.example/Tarvex.pkg#frag ment",
     [(FILES, "/old/Tarvex.pkg"), ("cdn.tarvex.example", "/Tarvex.pkg")]),
    (f"https://{FILES}/old/Tarvex.pkg#old one", "../Tarvex.pkg#new one",
     [(FILES, "/old/Tarvex.pkg"), (FILES, "/Tarvex.pkg")]),
], ids=["blank", "bytes-and-invalid-escape", "redirect-target", "both"])
def test_fragment_is_never_sent(mac, server, agenturl, location, requested):
    standard_routes(server, agenturl=agenturl)
    for host in (FILES, "cdn.tarvex.example"):
        server.route(host, "/Tarvex.pkg", Reply(body=PACKAGE))
    if location:
        server.route(FILES, "/old/Tarvex.pkg", Reply(redirect=(302, location)))
    result = mac.run(*ARGS)
    # Messages show the address as written.
    assert (result.rc, result.messages) == (0, [f"Downloading agent: {agenturl}"] + DONE[1:]), result.stderr
    assert [(r.host, r.target) for r in server.requests[1:]] == requested
    assert not any("#" in r.headers.get("Referer", "") for r in server.requests)
    assert only_package(mac).read_bytes() == PACKAGE


def test_version_query_redirect_drops_the_fragment(mac, server):
    standard_routes(server)
    server.route(PROD, "/old", Reply(redirect=(302, VERSION_PATH + "?orgid=42#frag ment")))
    server.route(PROD, VERSION_PATH, Reply(redirect=(302, "/old#x y")))
    result = mac.run(*ARGS)
    assert result.rc == 2, result.stderr
    assert result.panic == f'Get "https://{PROD}{VERSION_PATH}?orgid=42": stopped after 10 redirects'
    assert all("#" not in r.target for r in server.requests)


@pytest.mark.parametrize("where", ["address", "location"])
def test_invalid_escape_in_the_path_is_never_requested(mac, server, where):
    bad = f"https://{FILES}/pkg/%zz.pkg"
    if where == "address":
        standard_routes(server, agenturl=bad)
        error = f'parse "{bad}": invalid URL escape "%zz"'
        url = bad
    else:
        standard_routes(server)
        server.route(FILES, "/Tarvex.pkg", Reply(redirect=(302, bad)))
        error = (f'Get "{PACKAGE_URL}": failed to parse Location header "{bad}": '
                 f'parse "{bad}": invalid URL escape "%zz"')
        url = PACKAGE_URL
    server.route(FILES, "/pkg/%zz.pkg", Reply(body=PACKAGE))
    result = mac.run(*ARGS)
    assert (result.rc, result.messages) == (2, download_failure(url, error))
    assert server.requests_for(FILES, "/pkg/%zz.pkg") == []
    assert mac.installer_calls() == []


CONTROL_BYTES = ["\x00", "\n", "\r", "\t", "\x7f", "\x1b"]
CONTROL_IDS = ["NUL", "LF", "CR", "tab", "DEL", "ESC"]


def invalid_control_character(address):
    return f'parse "{address}": net/url: invalid control character in URL'


def escaped(text):
    """`text` as standard error shows it: each control byte as \\xNN."""
    return "".join(f"\\x{ord(c):02x}" if ord(c) < 0x20 or c == "\x7f" else c for c in text)


@pytest.mark.parametrize("byte", CONTROL_BYTES, ids=CONTROL_IDS)
@pytest.mark.parametrize("at", ["path", "fragment"])
def test_package_address_with_a_control_byte_is_never_requested(mac, server, at, byte):
    # Printed whole and refused whole: a NUL must not cut the address that is requested, and
    # a fragment, though never sent, is part of the address.
    url = f"https://{FILES}/Tarvex{byte}.pkg" if at == "path" else f"{PACKAGE_URL}#a{byte}b"
    standard_routes(server, agenturl=url)
    server.route(FILES, "/Tarvex", Reply(body=PACKAGE))
    result = mac.run(*ARGS)
    assert result.rc == 2
    assert result.messages == [escaped(line) for line in download_failure(url, invalid_control_character(url))]
    assert server.requests_for(FILES, "/Tarvex") == [] and [r.host for r in server.requests] == [PROD]
    assert only_package(mac).read_bytes() == b""
    assert mac.installer_calls() == []


@pytest.mark.parametrize("byte", [b for b in CONTROL_BYTES if b != "\n"],
                         ids=[i for i in CONTROL_IDS if i != "LF"])
@pytest.mark.parametrize("where", ["query", "download"])
def test_redirect_target_with_a_control_byte_is_never_requested(mac, server, where, byte):
    # A line feed cannot be part of a header value: it ends the header line.
    location = f"https://cdn.tarvex.example/Tarvex{byte}.pkg"
    standard_routes(server)
    server.route("cdn.tarvex.example", "/Tarvex", Reply(body=PACKAGE))
    if where == "query":
        server.route(PROD, VERSION_PATH, Reply(redirect=(302, location)))
        failing = f"https://{PROD}{VERSION_PATH}?orgid=42&realm=prod"
    else:
        server.route(FILES, "/Tarvex.pkg", Reply(redirect=(302, location)))
        failing = PACKAGE_URL
    errors = [f'Get "{failing}": failed to parse Location header "{location}": '
              + invalid_control_character(location)]
    if byte == "\x00":
        # libcurl 7.78 and later refuse a header line holding a NUL themselves.
        errors.append(f'Get "{failing}": Nul byte in header')
    result = mac.run(*ARGS)
    assert result.rc == 2
    expected = [[f"panic: {error}"] if where == "query" else download_failure(PACKAGE_URL, error)
                for error in errors]
    assert result.messages in [[escaped(line) for line in lines] for lines in expected]
    assert [r.host for r in server.requests] == [PROD] + ([FILES] if where == "download" else [])
    assert mac.installer_calls() == []


def test_gzip_package_is_stored_decompressed(mac, server):
    package = os.urandom(1000) + b"compressible " * 5000
    standard_routes(server, package=Reply(body=package, gzip=True))
    result = mac.run(*ARGS)
    assert result.rc == 0, result.stderr
    assert only_package(mac).read_bytes() == package
    assert server.requests_for(FILES, "/Tarvex.pkg")[0].headers["Accept-Encoding"] == "gzip"


@pytest.mark.parametrize("coding", ["x-custom", "x-gzip"])
def test_package_under_another_coding_is_stored_as_sent(mac, server, coding):
    # Only the one coding gzip is decoded; the bytes under any other label are the package.
    package = gzip.compress(os.urandom(1000) + b"compressible " * 5000, mtime=0)
    standard_routes(server, package=Reply(body=package, headers={"Content-Encoding": coding}))
    result = mac.run(*ARGS)
    assert result.rc == 0, result.stderr
    assert only_package(mac).read_bytes() == package
    assert mac.installer_calls()[0]["sha256"] == hashlib.sha256(package).hexdigest()


@pytest.mark.parametrize("reply, status_text", [
    (Reply(body=PACKAGE, reason="Ok"), "200 Ok"),
    (Reply(body=PACKAGE, reason=None), "200"),
    (Reply(body=PACKAGE, reason="OK "), "200 OK "),
    (Reply(404, body=b"not here"), "404 Not Found"),
    (Reply(201, body=PACKAGE), "201 Created"),
    (Reply(206, body=PACKAGE), "206 Partial Content"),
    (Reply(500), "500 Internal Server Error"),
])
def test_only_200_OK_is_accepted_and_the_empty_file_stays(mac, server, reply, status_text):
    standard_routes(server, package=reply)
    result = mac.run(*ARGS)
    assert result.rc == 2
    assert result.messages == download_failure(PACKAGE_URL, status_text)
    assert only_package(mac).read_bytes() == b""
    assert mac.installer_calls() == [] and mac.pkgutil_calls() == []


@pytest.mark.parametrize("present, expected", [
    (True, None),
    (False, "404 Not Found"),
])
def test_http2_status_text(mac, server, present, expected):
    # HTTP/2 replies carry no reason phrase: the standard one stands in.
    # A path per case: nghttpd keeps serving a file it has cached.
    path = "/h2/present.pkg" if present else "/h2/absent.pkg"
    url = "https://cdn.tarvex.example" + path
    standard_routes(server, agenturl=url)
    server.h2_hosts.add("cdn.tarvex.example")
    if present:
        server.h2_file(path, PACKAGE)
    result = mac.run(*ARGS)
    assert server.h2_connections == ["cdn.tarvex.example"]
    # gzip is offered over HTTP/2 too.
    assert [(r[":path"], r.get("accept-encoding")) for r in server.h2_requests()] == [(path, "gzip")]
    if expected is None:
        assert result.rc == 0, result.stderr
        assert only_package(mac).read_bytes() == PACKAGE
    else:
        assert result.messages == download_failure(url, expected)


def test_untrusted_server_certificate(mac, server):
    url = "https://untrusted.tarvex.example/Tarvex.pkg"
    standard_routes(server, agenturl=url)
    result = mac.run(*ARGS)
    assert result.rc == 2
    lines = result.messages
    assert lines[0] == f"Downloading agent: {url}"
    assert lines[-1].startswith(f'panic: Get "{url}": SSL certificate problem: '), lines
    assert server.requests_for("untrusted.tarvex.example", "/Tarvex.pkg") == []
    assert mac.installer_calls() == []


def test_connection_lost_mid_body(mac, server):
    standard_routes(server, package=Reply(size=1 << 20, reset_after=300000))
    result = mac.run(*ARGS)
    assert result.rc == 2
    lines = result.messages
    assert lines[1].startswith(f"Error while downloading {PACKAGE_URL} - "), lines
    assert 0 < only_package(mac).stat().st_size <= 300000
    assert mac.installer_calls() == []


def test_full_disk_is_reported(mac, server):
    # /tmp as a 64 KiB file system: the write fails part-way.
    standard_routes(server, package=Reply(size=1 << 20))
    result = mac.exec([BINARY_IN_SANDBOX, *ARGS],
                      binds=[("--ro-bind", mac.binary, BINARY_IN_SANDBOX),
                             ("--size", "65536", "--tmpfs"), ("/tmp", "--dir", "/tmp/unused")])
    assert result.rc == 2
    [panic] = [line for line in result.lines if line.startswith("panic: ")]
    assert re.fullmatch(r"panic: write /tmp/tarvex\.\w{6}/Tarvex\.pkg: No space left on device", panic)
    assert mac.installer_calls() == []


def test_large_package_is_streamed(mac, server):
    # 256 MiB through the real binary; its peak memory must stay far below the package size.
    # pkgutil and installer are absent so that only kestrun's own memory is measured.
    size = 256 << 20
    standard_routes(server, package=Reply(size=size))
    mac.scenario = {"missing": ["pkgutil", "installer"]}
    result = mac.exec(["/usr/bin/time", "-f", "maxrss-kib=%M", BINARY_IN_SANDBOX, *ARGS],
                      binds=[("--ro-bind", mac.binary, BINARY_IN_SANDBOX)])
    assert "Agent download finished" in result.lines, result.stderr
    package = only_package(mac)
    assert package.stat().st_size == size
    digest = hashlib.sha256()
    with open(package, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    assert digest.hexdigest() == Reply(size=size).sha256
    [peak] = [int(line.split("=")[1]) for line in result.lines if line.startswith("maxrss-kib=")]
    # AddressSanitizer's quarantine of freed memory alone is 256 MiB: no measure there.
    if b"__asan_init" not in mac.binary.read_bytes():
        assert peak < 64 * 1024, f"peak memory {peak} KiB"


def test_planted_files_and_links_are_left_alone(mac, server):
    # Whatever sits under /tmp before the run is neither opened nor overwritten.
    victim = mac.library / "victim"
    victim.write_bytes(b"victim")
    (mac.tmp / "Tarvex.pkg").write_bytes(b"planted")
    os.symlink("/Library/victim", mac.tmp / "tarvex.pkg")
    (mac.tmp / "tarvex.XXXXXX").mkdir()
    os.symlink("/Library/victim", mac.tmp / "tarvex.XXXXXX" / "Tarvex.pkg")
    standard_routes(server)
    result = mac.run(*ARGS)
    assert result.rc == 0, result.stderr
    assert victim.read_bytes() == b"victim"
    assert (mac.tmp / "Tarvex.pkg").read_bytes() == b"planted"
    assert os.readlink(mac.tmp / "tarvex.pkg") == "/Library/victim"
    [package] = [p for p in mac.packages() if not p.is_symlink()]
    assert package.read_bytes() == PACKAGE
    assert os.readlink(mac.tmp / "tarvex.XXXXXX" / "Tarvex.pkg") == "/Library/victim"


UNTRUSTED_STATUSES = [
    ({"status": "no signature"},
     "Status: no signature (pkgutil --check-signature: exit status 1)"),
    ({"status": "signed by untrusted certificate"}, "Status: signed by untrusted certificate"),
    ({"status": "signed by a certificate that has since expired"},
     "Status: signed by a certificate that has since expired"),
    ({"status": "signed by a developer certificate issued by Apple for distribution", "exit": 1},
     "Status: signed by a developer certificate issued by Apple for distribution "
     "(pkgutil --check-signature: exit status 1)"),
    ({"raw": "", "exit": 0}, "pkgutil --check-signature printed no Status line"),
]


@pytest.mark.parametrize("pkgutil, reason", UNTRUSTED_STATUSES,
                         ids=["unsigned", "untrusted", "expired", "failing-exit", "no-status"])
def test_packages_that_fail_the_signature_check_are_not_installed(mac, server, pkgutil, reason):
    standard_routes(server)
    mac.scenario = {"pkgutil": pkgutil}
    result = mac.run(*ARGS)
    assert result.rc == 2
    path = sandbox_path(mac, only_package(mac))
    assert result.messages == DONE[:3] + [f"panic: package {path} failed the signature check: {reason}"]
    assert len(mac.pkgutil_calls()) == 1
    assert mac.installer_calls() == []


@pytest.mark.parametrize("scenario, error", [
    ({"installer": {"exit": 1}}, "exit status 1"),
    # The program's own signal names, the same on every system.
    ({"installer": {"signal": "SIGKILL"}}, "signal: killed"),
    ({"installer": {"signal": "SIGHUP"}}, "signal: hangup"),
    ({"installer": {"signal": "SIGUSR1"}}, f"signal: signal {int(signal.SIGUSR1)}"),
    ({"missing": ["installer"]}, 'exec: "/usr/sbin/installer": No such file or directory'),
    ({"missing": ["pkgutil"]}, None),
], ids=["exit-1", "killed", "hangup", "unnamed-signal", "installer-missing", "pkgutil-missing"])
def test_installer_failures(mac, server, scenario, error):
    standard_routes(server)
    mac.scenario = scenario
    result = mac.run(*ARGS)
    assert result.rc == 2
    path = sandbox_path(mac, only_package(mac))
    if error is None:
        error = (f"package {path} failed the signature check: pkgutil --check-signature: "
                 'exec: "/usr/sbin/pkgutil": No such file or directory')
        assert mac.installer_calls() == []
    assert result.messages == DONE[:3] + [f"panic: {error}"]
    assert "Agent installed" not in result.lines


def test_installer_outlives_a_signal_to_the_programs_process_group(mac, server):
    # launchd ends a job by signalling the job's whole process group. Here kestrun leads a
    # group of its own, as a launchd job does; once the installer runs, that group gets
    # SIGTERM: kestrun ends, and the installation goes on to its end in its own group.
    standard_routes(server)
    # The signal must reach the group while the installer still runs: 3 s leave room for a
    # loaded machine's slow polls.
    mac.scenario = {"installer": {"sleep": 3}}
    script = ('setsid "$@" & job=$!; echo "job: $job"; '
              "until grep -qs '\"tool\": \"installer\"' /fake/log/calls.jsonl; do sleep 0.1; done; "
              'kill -TERM "-$job"; wait "$job"; echo "status: $?"; '
              "n=0; until [ -e /fake/log/installer.done ] || [ $n = 100 ]; do "
              "sleep 0.1; n=$((n + 1)); done; ls /fake/log")
    result = mac.exec(["/bin/sh", "-c", script, "sh", BINARY_IN_SANDBOX, *ARGS],
                      binds=[("--ro-bind", mac.binary, BINARY_IN_SANDBOX)])
    lines = result.stdout.splitlines()
    job = int(lines[0].removeprefix("job: "))
    assert lines[1] == f"status: {128 + 15}", result.stderr  # kestrun ended by the SIGTERM
    assert "installer.done" in lines[2:], result.stdout
    [install] = mac.installer_calls()
    assert install["ppid"] == job
    assert install["pgid"] == install["pid"] != job
    # The signature check, over before the installer starts, stays in kestrun's group.
    assert [call["pgid"] for call in mac.pkgutil_calls()] == [job]
