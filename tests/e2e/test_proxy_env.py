"""The HTTP client's proxy rules end to end, through the recording forward proxies
(proxy.corp.example:3128 and :3129)."""
import platform
import urllib.parse

import pytest

from common import ARGS, FILES, PROD, QUERY_URL
from sandbox import proxy_setting, service
from servers import PACKAGE, Reply, basic_credentials, standard_routes

P1 = "proxy.corp.example:3128"
P2 = "proxy.corp.example:3129"
# The x86-64 build sends https through an HTTP proxy when no HTTPS proxy is set.
HTTPS_VIA_HTTP_PROXY = platform.machine() in ("x86_64", "AMD64")


@pytest.fixture
def proxies(server, proxy, proxy2):
    standard_routes(server)
    return proxy, proxy2


@pytest.mark.parametrize("env, via3128, via3129", [
    ({"https_proxy": P1}, [f"{PROD}:443", f"{FILES}:443"], []),
    ({"HTTPS_PROXY": P1}, [f"{PROD}:443", f"{FILES}:443"], []),
    # upper case wins over lower case, unless it is empty
    ({"HTTPS_PROXY": P1, "https_proxy": P2}, [f"{PROD}:443", f"{FILES}:443"], []),
    ({"HTTPS_PROXY": "", "https_proxy": P2}, [], [f"{PROD}:443", f"{FILES}:443"]),
    # full forms of the address
    ({"https_proxy": "http://proxy.corp.example:3128/"}, [f"{PROD}:443", f"{FILES}:443"], []),
    ({"https_proxy": "HTTP://proxy.corp.example:3129"}, [], [f"{PROD}:443", f"{FILES}:443"]),
    # unreadable: no proxy, no error
    ({"https_proxy": "http://"}, [], []),
    ({"https_proxy": "proxy.corp.example:notaport"}, [], []),
    # ... and an unreadable upper-case value is still the setting: https_proxy is not consulted
    ({"HTTPS_PROXY": "%zz", "https_proxy": P1}, [], []),
    # the exclusion list
    ({"https_proxy": P1, "no_proxy": FILES}, [f"{PROD}:443"], []),
    ({"https_proxy": P1, "NO_PROXY": "tarvex.example"}, [], []),
    ({"https_proxy": P1, "NO_PROXY": ".tarvex.example"}, [], []),
    ({"https_proxy": P1, "NO_PROXY": "*.prod.tarvex.example"}, [f"{FILES}:443"], []),
    ({"https_proxy": P1, "NO_PROXY": "*"}, [], []),
    ({"https_proxy": P1, "NO_PROXY": f"{PROD}:443"}, [f"{FILES}:443"], []),
    ({"https_proxy": P1, "NO_PROXY": f"{PROD}:8443"}, [f"{PROD}:443", f"{FILES}:443"], []),
    ({"https_proxy": P1, "NO_PROXY": " other.example , FILES.TARVEX.EXAMPLE "}, [f"{PROD}:443"], []),
    # names that resolve to loopback are still proxied: the rules look at the name
    ({"https_proxy": P1, "NO_PROXY": "127.0.0.0/8,127.0.0.1"}, [f"{PROD}:443", f"{FILES}:443"], []),
    ({"https_proxy": P1, "no_proxy": "", "NO_PROXY": ""}, [f"{PROD}:443", f"{FILES}:443"], []),
])
def test_https_requests_follow_the_proxy_variables(mac, proxies, env, via3128, via3129):
    proxy, proxy2 = proxies
    result = mac.run(*ARGS, env=env)
    assert result.rc == 0, result.stderr
    assert proxy.connects == via3128
    assert proxy2.connects == via3129


def test_caller_upper_case_wins_over_the_exported_system_proxy(mac, proxies):
    # The system's HTTPS proxy (3129) is exported as https_proxy; HTTPS_PROXY (3128) wins.
    proxy, proxy2 = proxies
    mac.scenario = {"services": [service("Wi-Fi", "en0", https=proxy_setting("proxy.corp.example", 3129))],
                    "devices": {"en0": "active"}}
    result = mac.run(*ARGS, env={"HTTPS_PROXY": P1})
    assert result.rc == 0, result.stderr
    assert proxy.connects == [f"{PROD}:443", f"{FILES}:443"]
    assert proxy2.requests == []
    assert mac.installer_calls()[0]["env"]["https_proxy"] == P2


@pytest.mark.parametrize("agenturl", ["https://localhost/Tarvex.pkg", "https://127.0.0.1/Tarvex.pkg"])
def test_loopback_is_never_proxied(mac, server, proxy, agenturl):
    standard_routes(server, agenturl=agenturl)
    result = mac.run(*ARGS, env={"https_proxy": P1, "http_proxy": P1})
    assert result.rc == 0, result.stderr
    assert proxy.connects == [f"{PROD}:443"]


def test_http_addresses_use_the_http_proxy(mac, server, proxy, proxy2):
    url = "http://cdn.tarvex.example/Tarvex.pkg"
    standard_routes(server, agenturl=url)
    server.route("cdn.tarvex.example", "/Tarvex.pkg", Reply(body=PACKAGE))
    result = mac.run(*ARGS, env={"https_proxy": P1, "http_proxy": P2})
    assert result.rc == 0, result.stderr
    assert proxy.connects == [f"{PROD}:443"]
    assert [(r.method, r.target) for r in proxy2.requests] == [("GET", url)]


USER_AGENT = ("User-Agent", "kestrun/0.1.0")


def test_tunnel_request_carries_host_and_user_agent_only(mac, proxies):
    proxy, _ = proxies
    result = mac.run(*ARGS, env={"https_proxy": P1})
    assert result.rc == 0, result.stderr
    assert [(r.method, r.target, sorted(r.headers.items)) for r in proxy.requests] == [
        ("CONNECT", f"{host}:443", sorted([("Host", f"{host}:443"), USER_AGENT])) for host in (PROD, FILES)]


@pytest.mark.parametrize("via_proxy", [False, True], ids=["direct", "through-proxy"])
def test_plain_http_request_carries_the_same_headers_direct_or_through_a_proxy(mac, server, proxy2, via_proxy):
    url = "http://cdn.tarvex.example/Tarvex.pkg"
    standard_routes(server, agenturl=url)
    result = mac.run(*ARGS, env={"http_proxy": P2} if via_proxy else {})
    assert result.rc == 0, result.stderr
    # (The Intel build tunnels the version query through this proxy too.)
    [received] = ([r for r in proxy2.requests if r.method == "GET"] if via_proxy
                  else server.requests_for("cdn.tarvex.example", "/Tarvex.pkg"))
    assert sorted(received.headers.items) == sorted(
        [("Host", "cdn.tarvex.example"), USER_AGENT, ("Accept-Encoding", "gzip")])


def test_only_an_http_proxy(mac, proxies):
    proxy, _ = proxies
    result = mac.run(*ARGS, env={"http_proxy": P1})
    assert result.rc == 0, result.stderr
    expected = [f"{PROD}:443", f"{FILES}:443"] if HTTPS_VIA_HTTP_PROXY else []
    assert proxy.connects == expected


CGI = "refusing to use HTTP_PROXY value in CGI environment"


@pytest.mark.parametrize("env, agenturl, error", [
    # the https fallback to the HTTP proxy is refused under CGI
    ({"http_proxy": P1}, None,
     f'Get "{QUERY_URL}": {CGI}' if HTTPS_VIA_HTTP_PROXY else None),
    # an HTTPS proxy is fine; an http address through the HTTP proxy is not
    ({"https_proxy": P1, "HTTP_PROXY": P2}, "http://cdn.tarvex.example/Tarvex.pkg",
     f'Get "http://cdn.tarvex.example/Tarvex.pkg": {CGI}'),
    # a host the exclusion list sends direct is fine
    ({"https_proxy": P1, "HTTP_PROXY": P2, "no_proxy": "cdn.tarvex.example"},
     "http://cdn.tarvex.example/Tarvex.pkg", None),
], ids=["https-fallback", "http-address", "excluded"])
def test_cgi_environment_refuses_the_http_proxy(mac, server, proxy, proxy2, env, agenturl, error):
    standard_routes(server, **({"agenturl": agenturl} if agenturl else {}))
    server.route("cdn.tarvex.example", "/Tarvex.pkg", Reply(body=PACKAGE))
    result = mac.run(*ARGS, env={"REQUEST_METHOD": "GET", **env})
    if error is None:
        assert result.rc == 0, result.stderr
    else:
        assert (result.rc, result.panic) == (2, error)
    assert proxy2.requests == []


@pytest.mark.parametrize("refusal, cause", [
    ((403, "Forbidden"), "Forbidden"),
    ((407, "Proxy Authentication Required"), "Proxy Authentication Required"),
    ((502, "Upstream Unreachable Today"), "Upstream Unreachable Today"),
    # No reason phrase: the status is the cause.
    ((407, ""), "proxy refused the tunnel with status 407"),
], ids=["forbidden", "authentication", "own-reason", "no-reason"])
def test_tunnel_refused(mac, proxies, refusal, cause):
    proxy, _ = proxies
    proxy.refuse = refusal
    result = mac.run(*ARGS, env={"https_proxy": P1})
    assert (result.rc, result.panic) == (2, f'Get "{QUERY_URL}": {cause}')
    assert proxy.connects == [f"{PROD}:443"]


def test_unsupported_proxy_scheme_fails_clearly(mac, proxies):
    result = mac.run(*ARGS, env={"https_proxy": "ftp://proxy.corp.example:3128"})
    assert (result.rc, result.panic) == (
        2, f'Get "{QUERY_URL}": proxyconnect: unsupported proxy scheme "ftp"')


def test_proxy_per_redirect_hop(mac, server, proxy):
    # The first hop is excluded and goes direct; the redirect target goes through the proxy.
    standard_routes(server)
    server.route(FILES, "/Tarvex.pkg", Reply(redirect=(302, "https://cdn.tarvex.example/Tarvex.pkg")))
    server.route("cdn.tarvex.example", "/Tarvex.pkg", Reply(body=PACKAGE))
    result = mac.run(*ARGS, env={"https_proxy": P1, "no_proxy": f"{PROD},{FILES}"})
    assert result.rc == 0, result.stderr
    assert proxy.connects == ["cdn.tarvex.example:443"]


# Passwords as the variable holds them: a raw "@" and non-ASCII reach libcurl escaped; a "/"
# has to be written escaped (a raw one would end the address).
PASSWORDS = [("p@ss", "p@ss"), ("p%40ss", "p@ss"), ("p\u00e4ss", "p\u00e4ss"), ("pa%2Fss", "pa/ss")]
PASSWORD_IDS = ["raw-at", "escaped-at", "utf8", "escaped-slash"]


def _password_forms(written, password):
    """Every form the password can take on its way: as written, decoded, escaped in either case."""
    escaped = urllib.parse.quote(password, safe="")
    return {written, password, escaped, escaped.lower()}


def _authenticating_proxy(mac, written):
    """The system's HTTPS proxy is on, so the value already set is the one logged."""
    mac.scenario = {"services": [service("Wi-Fi", "en0", https=proxy_setting("proxy.corp.example", 3128))],
                    "devices": {"en0": "active"}}
    return {"https_proxy": f"http://alice:{written}@{P1}"}


@pytest.mark.parametrize("written, password", PASSWORDS, ids=PASSWORD_IDS)
def test_proxy_basic_authentication(mac, proxies, written, password):
    proxy, _ = proxies
    proxy.auth = f"alice:{password}"
    result = mac.run(*ARGS, env=_authenticating_proxy(mac, written))
    assert result.rc == 0, result.stderr
    assert proxy.connects == [f"{PROD}:443", f"{FILES}:443"]
    assert [r.headers.get("Proxy-Authorization") for r in proxy.requests] == \
        [basic_credentials(proxy.auth)] * 2
    assert result.log[0].endswith(f"map[https_proxy:http://alice:xxxxx@{P1}]"), result.stderr
    for form in _password_forms(written, password):
        assert form not in result.stderr


@pytest.mark.parametrize("failure, cause", [
    ("wrong-password", "Proxy Authentication Required"),
    ("hang-up", None),
])
@pytest.mark.parametrize("written, password", PASSWORDS, ids=PASSWORD_IDS)
def test_proxy_password_never_reaches_standard_error(mac, proxies, written, password, failure, cause):
    proxy, _ = proxies
    if failure == "wrong-password":
        proxy.auth = "alice:another"
    else:
        proxy.hang_up = True
    result = mac.run(*ARGS, env=_authenticating_proxy(mac, written))
    assert result.rc == 2, result.stderr
    assert result.panic.startswith(f'Get "{QUERY_URL}": '), result.stderr
    if cause:
        assert result.panic == f'Get "{QUERY_URL}": {cause}'
    assert proxy.connects == [f"{PROD}:443"]
    for form in _password_forms(written, password):
        assert form not in result.stderr, result.stderr


# A proxy that quotes the credentials back in its refusal (as Basic credentials: base64 of
# "user:password", or of "token:" for a user name given alone), and a user name alone, which
# is a token: neither reaches standard error, in any form.
@pytest.mark.parametrize("userinfo, user, secret, logged", [
    ("alice:p@ss", "alice", "p@ss", "alice:xxxxx"),
    ("alice:p%40ss", "alice", "p@ss", "alice:xxxxx"),
    ("tok3n", "tok3n", "tok3n", "xxxxx"),
    ("tok%2Fen", "tok/en", "tok/en", "xxxxx"),
], ids=["password", "escaped-password", "token", "escaped-token"])
def test_credentials_a_proxy_quotes_back_are_masked(mac, proxies, userinfo, user, secret, logged):
    proxy, _ = proxies
    mac.scenario = {"services": [service("Wi-Fi", "en0", https=proxy_setting("proxy.corp.example", 3128))],
                    "devices": {"en0": "active"}}
    sent = basic_credentials(f"{user}:{secret}" if user != secret else f"{user}:")
    proxy.refuse = (403, f"Forbidden ({sent})")
    result = mac.run(*ARGS, env={"https_proxy": f"http://{userinfo}@{P1}"})
    assert result.rc == 2, result.stderr
    assert [r.headers.get("Proxy-Authorization") for r in proxy.requests] == [sent]
    assert result.log[0].endswith(f"map[https_proxy:http://{logged}@{P1}]"), result.stderr
    assert result.panic == f'Get "{QUERY_URL}": Forbidden (Basic xxxxx)', result.stderr
    written = userinfo.partition(":")[2] or userinfo
    for form in _password_forms(written, secret) | {sent.split()[1], sent.split()[1].rstrip("=")}:
        assert form not in result.stderr, result.stderr
