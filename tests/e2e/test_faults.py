"""Fault injection end to end: transfers cut short, a full /tmp, peers that never answer,
an oversized version reply, redirects to schemes that must not be fetched, and tools that
never end. Every run must end (exit status 2 unless stated) with a message that says what
went wrong, leave the configuration file as written, and leave the package file holding
exactly the bytes that arrived.

Cases covered elsewhere and not repeated here: the server resetting the connection
mid-body and /tmp too small for the package (test_install_download.py: the message), the 10 s handshake
limit of a direct connection and the 60 s limit of a stalled version reply
(test_install_query.py), an ftp:// redirect and an installer killed by SIGKILL
(test_install_download.py)."""
import dataclasses
import gzip
import hashlib
import os
import re
import signal
import socket
import threading
import time
import uuid

import pytest

from common import (ARGS, FILES, PACKAGE_URL, PROD, QUERY_URL, VERSION_PATH, download_failure, only_package)
from sandbox import BINARY_IN_SANDBOX
from servers import CHUNK, PACKAGE, Reply, generated_chunks, silent_listener, standard_routes

PROXY = "proxy.corp.example:3128"   # the recording forward proxy
MARGIN = 15     # seconds a run may take beyond a time limit before it counts as a hang


def assert_config_intact(mac):
    content = mac.config_file()
    assert content is not None and content.endswith(b"\n"), content
    assert sorted(content.split(b"\n")[:-1]) == [b"orgid 42", b"realm prod"]


def generated(size):
    return b"".join(generated_chunks(size))


def run_measured(mac):
    """A run under /usr/bin/time: (result, peak resident KiB, None on sanitizer builds)."""
    result = mac.exec(["/usr/bin/time", "-f", "maxrss-kib=%M", BINARY_IN_SANDBOX, *ARGS],
                      binds=[("--ro-bind", mac.binary, BINARY_IN_SANDBOX)])
    [peak] = [int(line.split("=")[1]) for line in result.lines if line.startswith("maxrss-kib=")]
    # AddressSanitizer's shadow memory and quarantine make the figure meaningless.
    if b"__asan_init" in mac.binary.read_bytes():
        peak = None
    return result, peak


# --- transfers cut short ---------------------------------------------------------------

SIZE = 1 << 20
CUT = 200_000
PLAIN = PACKAGE * 200
GZIPPED = gzip.compress(PLAIN, mtime=0)


def _corrupt(data):
    return data[:200] + bytes(b ^ 0x55 for b in data[200:260]) + data[260:]


REMAINING = r"transfer closed with (?P<remaining>\d+) bytes remaining to read"


@pytest.mark.parametrize("package, content, drop, error", [
    # The proxy ends the tunnel part-way through the body: the TLS stream inside it stops
    # without close_notify (FIN), or is reset (RST).
    (Reply(size=SIZE), generated(SIZE), (CUT, "close"), REMAINING),
    (Reply(size=SIZE), generated(SIZE), (CUT, "reset"),
     r"(OpenSSL SSL_read: |Recv failure: ).*Connection reset by peer.*"),
    # The server closes the connection before Content-Length bytes arrived.
    (Reply(body=PACKAGE, headers={"Content-Length": str(len(PACKAGE) + 1000)}, close=True),
     PACKAGE + bytes(1000), None, REMAINING),
    # Damaged compressed data: the check value does not match. What was stored before
    # the check failed is not the package (content None).
    (Reply(body=_corrupt(GZIPPED), headers={"Content-Encoding": "gzip"}), None, None,
     "gzip: incorrect data check"),
], ids=["proxy-closes-tunnel", "proxy-resets-tunnel", "server-closes-early", "gzip-corrupt"])
def test_body_cut_short(mac, server, proxy, package, content, drop, error):
    standard_routes(server, package=package)
    env = None
    if drop:
        proxy.drop = drop
        env = {"https_proxy": PROXY}
    result = mac.run(*ARGS, env=env)
    assert result.rc == 2, result.stderr
    match = re.fullmatch(error, result.panic or "")
    assert match, result.stderr
    assert result.messages == download_failure(PACKAGE_URL, result.panic)
    if drop:
        assert proxy.connects == [f"{PROD}:443", f"{FILES}:443"]
        assert len(server.requests_for(FILES, "/Tarvex.pkg")) == 1
    # The file stays with a prefix of the package: nothing lost, nothing invented; the
    # bytes said to be missing are exactly those not in the file.
    stored = only_package(mac).read_bytes()
    if content is not None:
        assert stored == content[:len(stored)]
        assert len(stored) < (drop[0] if drop else len(content))
    if "remaining" in match.groupdict():
        assert len(stored) + int(match["remaining"]) == len(content)
    assert_config_intact(mac)
    assert mac.pkgutil_calls() == [] and mac.installer_calls() == []


@pytest.mark.parametrize("cut", [len(GZIPPED) // 2, len(GZIPPED) - 4], ids=["half", "trailer"])
def test_truncated_gzip_body_is_a_download_failure(mac, server, cut):
    # Content-Length matches the bytes sent: only the gzip stream tells that data is missing.
    standard_routes(server, package=Reply(body=GZIPPED[:cut], headers={"Content-Encoding": "gzip"}))
    result = mac.run(*ARGS)
    assert "Agent download finished" not in result.lines
    assert result.rc == 2, result.stderr
    assert result.panic == "unexpected EOF: gzip stream ended early", result.stderr
    assert result.messages == download_failure(PACKAGE_URL, result.panic)
    stored = only_package(mac).read_bytes()
    assert stored == PLAIN[:len(stored)]
    assert mac.pkgutil_calls() == [] and mac.installer_calls() == []


def test_full_tmp_leaves_what_fitted(mac, server):
    # /tmp is a 64 KiB file system inside the sandbox; a shell there reports on the package
    # file after the run, before the file system goes away.
    standard_routes(server, package=Reply(size=SIZE))
    script = ('"$@"; rc=$?; for f in /tmp/tarvex.*/Tarvex.pkg; do '
              'echo "left=$f $(stat -c %s "$f") $(sha256sum < "$f" | cut -d" " -f1)"; done; exit $rc')
    result = mac.exec(["/bin/sh", "-c", script, "sh", BINARY_IN_SANDBOX, *ARGS],
                      binds=[("--ro-bind", mac.binary, BINARY_IN_SANDBOX),
                             ("--size", "65536", "--tmpfs"), ("/tmp", "--dir", "/tmp/unused")])
    assert result.rc == 2, result.stderr
    [left] = [line.split("=", 1)[1].split() for line in result.stdout.splitlines()
              if line.startswith("left=")]
    path, size, digest = left[0], int(left[1]), left[2]
    error = f"write {path}: No space left on device"
    assert result.messages == download_failure(PACKAGE_URL, error)
    assert 0 < size <= 65536
    assert digest == hashlib.sha256(generated(SIZE)[:size]).hexdigest()
    assert_config_intact(mac)
    assert mac.pkgutil_calls() == [] and mac.installer_calls() == []


def _tmp_with_inodes(directory, inodes):
    """(wrapper, binds) for a run whose /tmp is a tmpfs holding at most `inodes` inodes, its
    own root included, mounted in a private mount namespace (the machine never sees it)."""
    directory.mkdir()
    mount = f"mount -t tmpfs -o size=64k,nr_inodes={inodes} tmpfs {directory}"
    wrapper = ["unshare", "--mount", "--propagation", "private",
               "/bin/sh", "-c", mount + ' && exec "$@"', "sh"]
    return wrapper, [("--bind", directory, "/tmp")]


TEMPLATE = "/tmp/tarvex.XXXXXX"


@pytest.mark.parametrize("tmp, error", [
    # No room for the directory: the path is not chosen yet, so the template stands for it.
    ("read-only", f"mkdtemp {TEMPLATE}: Read-only file system"),
    ("no-inode-left", f"mkdtemp {TEMPLATE}: No space left on device"),
    # Room for the directory, none for the file in it.
    ("one-inode-left", r"open (?P<path>/tmp/tarvex\.\w{6}/Tarvex\.pkg): No space left on device"),
])
def test_package_file_that_cannot_be_created(mac, server, tmp_path, tmp, error):
    standard_routes(server)
    wrapper, binds = (), [("--ro-bind", mac.tmp, "/tmp")]
    if tmp != "read-only":
        wrapper, binds = _tmp_with_inodes(tmp_path / "small-tmp", 1 if tmp == "no-inode-left" else 2)
    result = mac.exec([BINARY_IN_SANDBOX, *ARGS], wrapper=wrapper,
                      binds=[("--ro-bind", mac.binary, BINARY_IN_SANDBOX), *binds])
    assert result.rc == 2, result.stderr
    message = re.fullmatch(error, result.panic or "")
    assert message, result.stderr
    path = message.groupdict().get("path") or f"{TEMPLATE}/Tarvex.pkg"
    # The query came first; nothing was downloaded, and no "Downloading agent" line.
    assert result.messages == [f"Error while creating {path} - {result.panic}", f"panic: {result.panic}"]
    assert [r.host for r in server.requests] == [PROD]
    assert_config_intact(mac)
    assert mac.pkgutil_calls() == [] and mac.installer_calls() == []


# --- peers that never answer -----------------------------------------------------------

@pytest.fixture
def dead_port():
    """127.0.0.1:4445 where a connection attempt is never answered: a listener whose accept
    queue (backlog 0: one connection) is filled and never drained, so the kernel drops every
    further SYN (SYN cookies do not help a full accept queue)."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 4445))
    listener.listen(0)
    filler = socket.create_connection(("127.0.0.1", 4445), timeout=5)
    with socket.socket() as probe:
        probe.settimeout(1)
        with pytest.raises(TimeoutError):
            probe.connect(("127.0.0.1", 4445))
    yield 4445
    filler.close()
    listener.close()


MUTE_PORT = 4446


@pytest.fixture
def mute_port():
    """127.0.0.1:MUTE_PORT: connections are accepted, then nothing is ever sent; yields
    the list of accepted connections."""
    with silent_listener(MUTE_PORT) as accepted:
        yield accepted


@pytest.mark.slow
@pytest.mark.parametrize("where", ["download", "proxy-of-the-version-query"])
def test_connect_that_never_completes(mac, server, dead_port, where):
    # 30 s per connection attempt; for the version query that comes before its 60 s.
    if where == "download":
        url = f"https://{FILES}:{dead_port}/Tarvex.pkg"
        standard_routes(server, agenturl=url)
        env = None
        error = f'Get "{url}": no connection to {FILES}:{dead_port} within 30 s'
        expected = download_failure(url, error)
    else:
        standard_routes(server)
        env = {"https_proxy": f"proxy.corp.example:{dead_port}"}
        error = f'Get "{QUERY_URL}": no connection to proxy.corp.example:{dead_port} within 30 s'
        expected = [f"panic: {error}"]
    started = time.monotonic()
    result = mac.run(*ARGS, env=env, timeout=30 + 2 * MARGIN)
    elapsed = time.monotonic() - started
    assert result.rc == 2, result.stderr
    assert result.messages == expected
    assert elapsed < 30 + MARGIN, f"ended after {elapsed:.1f} s"
    assert_config_intact(mac)
    assert len(mac.packages()) == (1 if where == "download" else 0)
    if where == "download":
        assert only_package(mac).read_bytes() == b""
    assert mac.installer_calls() == []


@pytest.mark.slow
def test_tls_handshake_through_a_tunnel_that_never_completes(mac, server, proxy, mute_port):
    # The proxy opens the tunnel at once; the server behind it never answers the hello.
    url = f"https://{FILES}:{MUTE_PORT}/Tarvex.pkg"
    standard_routes(server, agenturl=url)
    started = time.monotonic()
    result = mac.run(*ARGS, env={"https_proxy": PROXY}, timeout=10 + 2 * MARGIN)
    elapsed = time.monotonic() - started
    error = f'Get "{url}": TLS handshake timeout: no handshake within 10 s'
    assert result.rc == 2, result.stderr
    assert result.messages == download_failure(url, error)
    assert elapsed < 10 + MARGIN, f"ended after {elapsed:.1f} s"
    assert proxy.connects == [f"{PROD}:443", f"{FILES}:{MUTE_PORT}"]
    assert len(mute_port) == 1
    assert only_package(mac).read_bytes() == b""
    assert_config_intact(mac)
    assert mac.installer_calls() == []


@pytest.mark.slow
def test_proxy_that_never_answers_connect_during_the_download(mac, server, mute_port):
    # The download has no overall limit: opening its tunnel is bounded by 60 s. The version
    # query goes direct (NO_PROXY), so only the download meets the mute proxy.
    standard_routes(server)
    mute = f"proxy.corp.example:{MUTE_PORT}"
    started = time.monotonic()
    result = mac.run(*ARGS, env={"https_proxy": mute, "NO_PROXY": PROD}, timeout=60 + 2 * MARGIN)
    elapsed = time.monotonic() - started
    error = f'Get "{PACKAGE_URL}": proxy {mute} did not answer CONNECT within 60 s'
    assert result.rc == 2, result.stderr
    assert result.messages == download_failure(PACKAGE_URL, error)
    assert 59 <= elapsed < 60 + MARGIN, f"ended after {elapsed:.1f} s"
    assert len(mute_port) == 1
    assert [r.host for r in server.requests] == [PROD]
    assert only_package(mac).read_bytes() == b""
    assert mac.installer_calls() == []


SECOND = f"https://{PROD}/second"


@pytest.mark.slow
@pytest.mark.parametrize("first, error, second_requests", [
    # The first hop takes 35 s to redirect; the second gets the 25 s that remain.
    (Reply(delay=35, redirect=(302, "/second")),
     f'Get "{SECOND}": timeout: no complete response within 60 s', 1),
    # The limit runs out while the redirect's own body is read: the chain stops before the
    # second request is sent.
    (Reply(redirect=(302, "/second"), headers={"Content-Length": "100"}, body=b"abc", stall_after=3),
     f'Get "{SECOND}": timeout: no response within 60 s', 0),
], ids=["second-hop-stalls", "expires-between-hops"])
def test_query_limit_is_shared_by_a_redirect_chain(mac, server, first, error, second_requests):
    standard_routes(server)
    server.route(PROD, VERSION_PATH, first)
    server.route(PROD, "/second", Reply(delay=1000, json={"agenturl": PACKAGE_URL}))
    started = time.monotonic()
    result = mac.run(*ARGS, timeout=95 + MARGIN)
    elapsed = time.monotonic() - started
    assert result.rc == 2, result.stderr
    assert result.messages == [f"panic: {error}"]
    # 60 s for the whole chain, not 60 s for each hop.
    assert 59 <= elapsed < 60 + MARGIN, f"ended after {elapsed:.1f} s"
    assert len(server.requests_for(PROD, "/second")) == second_requests
    assert mac.packages() == []


# --- an oversized version reply --------------------------------------------------------

@dataclasses.dataclass
class PaddedReply(Reply):
    """A version reply naming the package, with one text member of `padding` bytes,
    streamed (never held in memory)."""
    padding: int = 0

    def wire_body(self):
        head = b'{"agenturl": "%s", "padding": "' % PACKAGE_URL.encode()

        def chunks():
            yield head
            left = self.padding
            while left > 0:
                yield b"x" * min(CHUNK, left)
                left -= CHUNK
            yield b'"}'
        return chunks(), len(head) + self.padding + 2


def _gzip_bomb():
    # 100 MB of reply in about 100 KB on the wire.
    body = b'{"agenturl": "%s", "padding": "' % PACKAGE_URL.encode() + b"x" * 100_000_000 + b'"}'
    return Reply(body=body, gzip=True)


@pytest.mark.parametrize("reply", [
    lambda: PaddedReply(padding=100_000_000),
    # Larger than the memory the run may use: only a cap on the reply keeps it bounded
    # (the transfer stops at the cap, so few of these bytes are ever sent).
    lambda: PaddedReply(padding=8 << 30),
    _gzip_bomb,
], ids=["100MB", "8GiB", "gzip-100MB"])
def test_oversized_version_reply(mac, server, reply):
    # The reply is read up to its cap (1 MiB) and what arrived is decoded: a text member cut
    # short at the cap is no reply, and the message names the cap, not the end of the input.
    standard_routes(server)
    server.route(PROD, VERSION_PATH, reply())
    result, peak = run_measured(mac)
    assert result.rc == 2, result.stderr
    assert result.messages == ["panic: version reply larger than the limit of 1048576 bytes (1 MiB)"]
    assert mac.packages() == []
    assert_config_intact(mac)
    if peak is not None:
        assert peak < 32 * 1024, f"peak memory {peak} KiB"


# --- redirects and addresses with schemes that must not be fetched ---------------------

@pytest.mark.parametrize("agenturl, version_reply, package_reply, failing_url, scheme", [
    ("file:///etc/passwd", None, None, "file:///etc/passwd", "file"),
    (PACKAGE_URL, None, Reply(redirect=(302, "file:///etc/passwd")), "file:///etc/passwd", "file"),
    (PACKAGE_URL, None, Reply(redirect=(307, "FILE:/etc/passwd")), "file:///etc/passwd", "file"),
    (PACKAGE_URL, None, Reply(redirect=(301, "dict://127.0.0.1:443/x")), "dict://127.0.0.1:443/x",
     "dict"),
    (PACKAGE_URL, None, Reply(redirect=(308, "gopher://127.0.0.1:80/x")), "gopher://127.0.0.1:80/x",
     "gopher"),
    (PACKAGE_URL, Reply(redirect=(302, "file:///etc/passwd")), None, "file:///etc/passwd", "file"),
], ids=["agenturl-file", "download-to-file", "download-to-FILE", "download-to-dict",
        "download-to-gopher", "query-to-file"])
def test_unsupported_schemes_are_never_fetched(mac, server, agenturl, version_reply, package_reply,
                                               failing_url, scheme):
    standard_routes(server)
    server.route(PROD, VERSION_PATH, Reply(json={"agenturl": agenturl}))
    if version_reply:
        server.route(PROD, VERSION_PATH, version_reply)
    if package_reply:
        server.route(FILES, "/Tarvex.pkg", package_reply)
    result = mac.run(*ARGS)
    error = f'Get "{failing_url}": unsupported protocol scheme "{scheme}"'
    assert result.rc == 2
    if version_reply:
        assert result.messages == [f"panic: {error}"]
        assert mac.packages() == []
    else:
        assert result.messages == download_failure(agenturl, error)
        # Nothing local was read into the package file.
        assert only_package(mac).read_bytes() == b""
    # No request left for the server beyond the redirecting one.
    assert [r.path for r in server.requests] == [VERSION_PATH] + ([] if version_reply or
                                                                   agenturl != PACKAGE_URL
                                                                   else ["/Tarvex.pkg"])
    assert_config_intact(mac)
    assert mac.installer_calls() == []


# --- tools that never end --------------------------------------------------------------

def _hung_tool(directory, token):
    """A tool that never ends; `token` in its command line lets the test find it."""
    path = directory / f"hung-{token}"
    path.write_text(f"#!/bin/sh\nexec /usr/bin/python3 -c 'import time; time.sleep(10**6)' {token}\n")
    path.chmod(0o755)
    return path


def _pids_with(token):
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    if token.encode() in f.read().split(b"\0"):
                        pids.append(int(entry))
            except OSError:
                pass
    return pids


@pytest.mark.parametrize("tool, kill_with, rc, last", [
    # A failing tool contributes nothing to proxy discovery: the run goes on and completes.
    ("/fake/bin/networksetup", signal.SIGKILL, 0, "Agent installed"),
    # The signature check fails: nothing unverified is installed.
    ("/usr/sbin/pkgutil", signal.SIGKILL, 2,
     "panic: package {path} failed the signature check: pkgutil --check-signature: signal: killed"),
    ("/usr/sbin/installer", signal.SIGTERM, 2, "panic: signal: terminated"),
], ids=["networksetup", "pkgutil", "installer"])
def test_tool_that_never_ends(mac, server, tmp_path, tool, kill_with, rc, last):
    # No time limit applies to the tools: the run waits for a tool as long as it runs (an
    # installation may take long). A tool that hangs hangs the run, until someone ends it;
    # then the run goes on as for any tool that failed.
    standard_routes(server)
    token = uuid.uuid4().hex
    hung = _hung_tool(tmp_path, token)
    outcome = {}

    def run():
        outcome["result"] = mac.exec([BINARY_IN_SANDBOX, *ARGS], timeout=60,
                                     binds=[("--ro-bind", mac.binary, BINARY_IN_SANDBOX),
                                            ("--ro-bind", hung, tool)])
    runner = threading.Thread(target=run)
    runner.start()
    try:
        deadline = time.monotonic() + 20
        while not _pids_with(token) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert _pids_with(token), f"{tool} was never started"
        runner.join(3)
        assert runner.is_alive(), "the run did not wait for the tool"
    finally:
        # Every run of the tool hangs (proxy discovery runs networksetup more than once):
        # end each one as it appears, until the run is over.
        deadline = time.monotonic() + 30
        while runner.is_alive() and time.monotonic() < deadline:
            for pid in _pids_with(token):
                try:
                    os.kill(pid, kill_with)
                except ProcessLookupError:
                    pass
            runner.join(0.1)
    assert not runner.is_alive() and "result" in outcome, "the run did not end once the tool had"
    result = outcome["result"]
    assert result.rc == rc, result.stderr
    lines = result.messages
    path = "/tmp/" + str(only_package(mac).relative_to(mac.tmp)) if mac.packages() else None
    assert lines[-1] == last.format(path=path)
    assert_config_intact(mac)
    # The package file stays; the fake installer ran only in the run that completed.
    assert path is not None
    assert len(mac.installer_calls()) == (0 if rc else 1)
