"""The build settings that bound what the network can make a run do (build/strict/kestrun:
https addresses only, packages of at most 65536 bytes), against the default build, which
follows plain-http addresses and has a limit of 4 GiB."""
import pytest

from common import ARGS, FILES, PACKAGE_URL, PROD, STRICT_BINARY, VERSION_PATH, download_failure, \
    only_package
import sandbox
from servers import Reply, standard_routes

LIMIT = 65536
TOO_LARGE = (f"package larger than the limit of {LIMIT} bytes (64 KiB); "
             "the download was stopped")
REFUSED = "refusing a plain http address: this build of kestrun fetches https addresses only"
CDN = "cdn.tarvex.example"
PLAIN_PACKAGE = f"http://{CDN}/Tarvex.pkg"
PACKAGE = b"package bytes"


@pytest.fixture
def strict_mac(tmp_path, ca):
    return sandbox.Mac(tmp_path, ca, binary=STRICT_BINARY)


# --- https only ---------------------------------------------------------------------------

def _query_redirected(server):
    standard_routes(server)
    server.route(PROD, VERSION_PATH, Reply(redirect=(302, f"http://{CDN}/version")))
    server.route(CDN, "/version", Reply(json={"agenturl": PACKAGE_URL}))
    return f"http://{CDN}/version", [f"panic: Get \"http://{CDN}/version\": {REFUSED}"]


def _plain_agenturl(server):
    standard_routes(server, agenturl=PLAIN_PACKAGE, package=PACKAGE)
    return PLAIN_PACKAGE, download_failure(PLAIN_PACKAGE, f'Get "{PLAIN_PACKAGE}": {REFUSED}')


def _package_redirected(server):
    standard_routes(server)
    server.route(FILES, "/Tarvex.pkg", Reply(redirect=(301, PLAIN_PACKAGE)))
    server.route(CDN, "/Tarvex.pkg", Reply(body=PACKAGE))
    return PLAIN_PACKAGE, download_failure(PACKAGE_URL, f'Get "{PLAIN_PACKAGE}": {REFUSED}')


@pytest.mark.parametrize("prepare", [_query_redirected, _plain_agenturl, _package_redirected],
                         ids=["query-redirected", "agenturl", "package-redirected"])
def test_plain_http_address_is_never_requested(strict_mac, mac, server, prepare):
    plain, messages = prepare(server)
    result = strict_mac.run(*ARGS)
    assert (result.rc, result.messages) == (2, messages), result.stderr
    path = plain.split(CDN, 1)[1]
    assert server.requests_for(CDN, path) == []
    assert strict_mac.installer_calls() == []
    # The default build follows the same addresses to the end.
    server.reset()
    prepare(server)
    result = mac.run(*ARGS)
    assert result.rc == 0, result.stderr
    [request] = server.requests_for(CDN, path)
    assert not request.tls


def test_https_redirects_are_followed(strict_mac, server):
    standard_routes(server)
    server.route(PROD, VERSION_PATH, Reply(redirect=(302, f"https://{CDN}/version")))
    server.route(CDN, "/version", Reply(json={"agenturl": f"https://{CDN}/a.pkg"}))
    server.route(CDN, "/a.pkg", Reply(redirect=(307, PACKAGE_URL)))
    result = strict_mac.run(*ARGS)
    assert result.rc == 0, result.stderr
    assert [r.path for r in server.requests] == [VERSION_PATH, "/version", "/a.pkg",
                                                  "/Tarvex.pkg"]
    assert all(r.tls for r in server.requests)


# --- the package limit --------------------------------------------------------------------

def test_package_of_exactly_the_limit_is_installed(strict_mac, server):
    package = bytes(range(256)) * (LIMIT // 256)
    standard_routes(server, package=package)
    result = strict_mac.run(*ARGS)
    assert result.rc == 0, result.stderr
    assert only_package(strict_mac).read_bytes() == package
    assert len(strict_mac.installer_calls()) == 1


@pytest.mark.parametrize("reply", [
    Reply(size=LIMIT + 1),
    Reply(size=64 * 1024 * 1024),
    # 32 MiB of zeros in about 32 KB on the wire
    Reply(body=b"\0" * (32 * 1024 * 1024), gzip=True),
], ids=["one-byte-over", "64-MiB", "gzip-bomb"])
def test_package_past_the_limit_stops_the_download(strict_mac, server, reply):
    standard_routes(server, package=reply)
    result = strict_mac.run(*ARGS)
    assert (result.rc, result.messages) == (2, download_failure(PACKAGE_URL, TOO_LARGE)), \
        result.stderr
    assert only_package(strict_mac).stat().st_size <= LIMIT
    assert strict_mac.pkgutil_calls() == [] and strict_mac.installer_calls() == []


def test_gzip_package_within_the_limit_is_installed(strict_mac, server):
    # Counted after decoding: 60000 bytes that travel as far fewer.
    package = b"a" * 60000
    standard_routes(server, package=Reply(body=package, gzip=True))
    result = strict_mac.run(*ARGS)
    assert result.rc == 0, result.stderr
    assert only_package(strict_mac).read_bytes() == package
