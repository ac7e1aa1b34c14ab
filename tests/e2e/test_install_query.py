"""The latest-version query end to end: what the version service receives, and how
each kind of reply ends the run."""
import time
import urllib.parse

import pytest

from common import ARGS, FILES, PACKAGE_URL, PROD, VERSION_PATH
from servers import Reply, silent_listener, standard_routes


@pytest.mark.parametrize("realm, extra, query", [
    ("dev", [], "orgid=42&realm=dev"),
    ("stage", ["site=main a"], "orgid=42&realm=stage&site=main+a"),
    # order by name in byte order; everything outside A-Za-z0-9-_.~ percent-encoded
    ("prod", ["b=/&=?", "A=\u00e9", "_=~x", "orgid=7"], "A=%C3%A9&_=~x&b=%2F%26&orgid=7&realm=prod"),
    ("prod", ["orgid=", "=v"], "=v&orgid=&realm=prod"),
])
def test_query_goes_to_the_realms_host_with_every_argument(mac, server, realm, extra, query):
    standard_routes(server)
    result = mac.run(f"realm={realm}", "orgid=42", *extra)
    assert result.rc == 0, result.stderr
    [request] = server.requests_for(f"versions.{realm}.tarvex.example", VERSION_PATH)
    assert request.query == query
    assert (request.method, request.tls, request.sni) == ("GET", True, f"versions.{realm}.tarvex.example")
    # Exactly the headers the service may rely on; no cookies, no Referer, no Accept.
    names = sorted(name.lower() for name, _ in request.headers.items)
    assert names == ["accept-encoding", "host", "user-agent"]
    assert request.headers["User-Agent"] == "kestrun/0.1.0"
    assert request.headers["Accept-Encoding"] == "gzip"


def test_query_carries_the_arguments_exactly_as_the_configuration_file(mac, server):
    # The program path takes part like any other element, cut at its "=" signs; an element
    # without "=" is no argument, in the query as in the file.
    standard_routes(server)
    result = mac.run("-v", "verbose", "realm=prod", "orgid=42", "site=a=b", argv0="/opt/kest=run/kestrun")
    assert result.rc == 0, result.stderr
    [request] = server.requests_for(PROD, VERSION_PATH)
    assert request.query == "%2Fopt%2Fkest=run%2Fkestrun&orgid=42&realm=prod&site=a"
    lines = sorted(mac.config_file().split(b"\n")[:-1])
    assert lines == [b"/opt/kest run/kestrun", b"orgid 42", b"realm prod", b"site a"]
    pairs = urllib.parse.parse_qsl(request.query, keep_blank_values=True, strict_parsing=True)
    assert sorted(f"{k} {v}".encode() for k, v in pairs) == lines


@pytest.mark.parametrize("reply, status_text", [
    (Reply(204), "204 No Content"),
    (Reply(401, body=b'{"agenturl": "https://files.tarvex.example/Tarvex.pkg"}'), "401 Unauthorized"),
    (Reply(503), "503 Service Unavailable"),
    (Reply(404), "404 Not Found"),
    (Reply(500, reason="Database on fire"), "500 Database on fire"),
    (Reply(299, reason=None), "299"),
    (Reply(304), "304 Not Modified"),
])
def test_status_other_than_200_ends_the_run(mac, server, reply, status_text):
    standard_routes(server)
    server.route(PROD, VERSION_PATH, reply)
    result = mac.run(*ARGS)
    assert result.rc == 2
    assert result.messages == [f"panic: Unable to get last agent version: {status_text}"]
    assert mac.config_file() is not None   # earlier stages stay done
    assert mac.packages() == []            # the package file comes after the query
    assert mac.pkgutil_calls() == [] and mac.installer_calls() == []


def test_200_with_another_reason_phrase_is_a_good_version_reply(mac, server):
    # The query checks the code; only the download insists on the words "200 OK".
    standard_routes(server)
    server.route(PROD, VERSION_PATH, Reply(200, reason="Ok", json={"agenturl": PACKAGE_URL}))
    result = mac.run(*ARGS)
    assert result.rc == 0, result.stderr


EMPTY_ADDRESS = ['Downloading agent: ', 'Error while downloading  - Get "": unsupported protocol scheme ""',
                 'panic: Get "": unsupported protocol scheme ""']


@pytest.mark.parametrize("body, expected", [
    # replies that decode but name no package
    (b"{}", EMPTY_ADDRESS),
    (b"null", EMPTY_ADDRESS),
    (b'{"agenturl": null, "version": "7.1"}', EMPTY_ADDRESS),
    (b'{"AgentURL": "https://files.tarvex.example/Tarvex.pkg"}', EMPTY_ADDRESS),
    # replies that do not decode
    (b"", ["panic: unexpected end of JSON input"]),
    (b'{"agenturl": "https://files.tarvex.example/Tar', ["panic: unexpected end of JSON input"]),
    (b"<html><body>Service Unavailable</body></html>",
     ["panic: invalid JSON: parse error at line 1, column 1: syntax error while parsing value - "
      "invalid literal; last read: '<'"]),
    (b'{"agenturl": 42}',
     ['panic: json: cannot unmarshal number into value of type string (member "agenturl")']),
    (b'{"agenturl": "https://files.tarvex.example/Tarvex.pkg", "size": 1024}',
     ['panic: json: cannot unmarshal number into value of type string (member "size")']),
    (b'{"agenturl": "https://files.tarvex.example/Tarvex.pkg", "beta": false}',
     ['panic: json: cannot unmarshal bool into value of type string (member "beta")']),
    (b'{"agenturl": ["https://files.tarvex.example/Tarvex.pkg"]}',
     ['panic: json: cannot unmarshal array into value of type string (member "agenturl")']),
    (b'["https://files.tarvex.example/Tarvex.pkg"]',
     ["panic: json: cannot unmarshal array into value of type object of strings"]),
    (b'\xef\xbb\xbf{"agenturl": "https://files.tarvex.example/Tarvex.pkg"}',
     ["panic: invalid JSON: parse error at line 1, column 1: unexpected byte-order mark"]),
    (b'{"agenturl": "https://files.tarvex.example/Tarvex.pkg", "size": 1e999}',
     ['panic: json: cannot unmarshal number into value of type string (member "size")']),
], ids=["empty-object", "null", "null-member", "capitalised-key", "empty-body", "cut-short", "html",
        "number", "other-member-number", "bool", "array", "top-level-array", "byte-order-mark",
        "number-too-large-for-a-double"])
def test_version_replies(mac, server, body, expected):
    standard_routes(server)
    server.route(PROD, VERSION_PATH, Reply(body=body))
    result = mac.run(*ARGS)
    assert result.rc == 2
    assert result.messages == expected
    # Only a reply that decodes gets as far as the (then empty) package file.
    assert len(mac.packages()) == (1 if expected is EMPTY_ADDRESS else 0)
    assert mac.pkgutil_calls() == [] and mac.installer_calls() == []


def test_last_duplicate_member_wins(mac, server):
    standard_routes(server)
    server.route(PROD, VERSION_PATH, Reply(
        body=b'{"agenturl": "https://other.example/wrong.pkg", "agenturl": "%s"}' % PACKAGE_URL.encode()))
    result = mac.run(*ARGS)
    assert result.rc == 0, result.stderr
    assert f"Downloading agent: {PACKAGE_URL}" in result.lines


def test_lone_surrogate_escape_is_valid_json(mac, server):
    standard_routes(server)
    server.route(PROD, VERSION_PATH, Reply(
        body=b'{"agenturl": "%s", "note": "\\ud800"}' % PACKAGE_URL.encode()))
    result = mac.run(*ARGS)
    assert result.rc == 0, result.stderr


def test_bytes_that_are_not_utf8_inside_strings_become_u_fffd(mac, server):
    # A release note in Latin-1 does not stop the install; the same byte in the package
    # address gives an address with U+FFFD in it, which the download then fails to find.
    standard_routes(server)
    note = b'"note": "Caf\xe9 \xff\xfe \xed\xa0\x80 \xc0\xaf x\xe2\x82"'
    server.route(PROD, VERSION_PATH, Reply(body=b'{"agenturl": "%s", %s}' % (PACKAGE_URL.encode(), note)))
    result = mac.run(*ARGS)
    assert result.rc == 0, result.stderr

    server.route(PROD, VERSION_PATH, Reply(body=b'{"agenturl": "https://files.tarvex.example/T\xe4rvex.pkg"}'))
    result = mac.run(*ARGS)
    url = "https://files.tarvex.example/T\ufffdrvex.pkg"
    assert result.rc == 2
    assert result.messages == [f"Downloading agent: {url}", f"Error while downloading {url} - 404 Not Found",
                               "panic: 404 Not Found"]
    [request] = [r for r in server.requests if r.host == FILES and r.path != "/Tarvex.pkg"]
    assert request.path.lower() == "/t%ef%bf%bdrvex.pkg"   # U+FFFD as libcurl sends it


def test_gzip_version_reply_is_decoded(mac, server):
    standard_routes(server)
    server.route(PROD, VERSION_PATH, Reply(body=b'{"agenturl": "%s"}' % PACKAGE_URL.encode(), gzip=True))
    result = mac.run(*ARGS)
    assert result.rc == 0, result.stderr


def test_version_reply_under_another_coding_label_is_read_as_sent(mac, server):
    # Only gzip is decoded; a server that puts the charset in Content-Encoding still works.
    standard_routes(server)
    server.route(PROD, VERSION_PATH, Reply(body=b'{"agenturl": "%s"}' % PACKAGE_URL.encode(),
                                           headers={"Content-Encoding": "utf-8"}))
    result = mac.run(*ARGS)
    assert result.rc == 0, result.stderr
    assert f"Downloading agent: {PACKAGE_URL}" in result.lines


@pytest.mark.slow
def test_query_limit_covers_a_slow_body_and_what_arrived_is_decoded(mac, server):
    # Headers and half the reply at once, then nothing: after 60 s the partial text is
    # decoded, and fails as such.
    standard_routes(server)
    body = b'{"agenturl": "%s"}' % PACKAGE_URL.encode()
    server.route(PROD, VERSION_PATH, Reply(body=body, stall_after=len(body) // 2))
    started = time.monotonic()
    result = mac.run(*ARGS, timeout=150)
    elapsed = time.monotonic() - started
    assert result.messages == ["panic: unexpected end of JSON input"]
    assert elapsed >= 59, f"gave up after {elapsed:.1f} s"
    assert mac.packages() == []


@pytest.fixture
def silent_port():
    with silent_listener(4443) as accepted:
        yield accepted


@pytest.mark.slow
def test_tls_handshake_limit(mac, server, silent_port):
    url = "https://files.tarvex.example:4443/Tarvex.pkg"
    standard_routes(server, agenturl=url)
    started = time.monotonic()
    result = mac.run(*ARGS, timeout=90)
    elapsed = time.monotonic() - started
    error = f'Get "{url}": TLS handshake timeout: no handshake within 10 s'
    assert result.messages == [f"Downloading agent: {url}", f"Error while downloading {url} - {error}",
                                f"panic: {error}"]
    assert len(silent_port) == 1
    assert elapsed >= 9.5, f"gave up after {elapsed:.1f} s"
    assert mac.installer_calls() == []


def test_fatal_report_is_a_few_short_lines(mac, server):
    # A failure deep in the run: its trace names functions, not their template instantiations.
    standard_routes(server)
    server.route(PROD, VERSION_PATH, Reply(404))
    result = mac.run(*ARGS)
    assert result.rc == 2
    report = result.stderr[result.stderr.index("panic: "):]
    lines = report.splitlines()
    assert lines[1:3] == ["", "stack trace:"], report
    frames = lines[3:]
    assert 1 <= len(frames) <= 16, report
    assert all(frame.startswith("  ") and "<" not in frame and "[0x" not in frame
               for frame in frames), report
    assert "  kestrun::Fatal" in frames, report
    assert len(report.encode()) <= 2048, report
