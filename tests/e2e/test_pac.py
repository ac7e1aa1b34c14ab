"""Proxy auto-configuration end to end: a fake scutil names a PAC script that the test server
serves from pac.corp.example; the script's answers send each request direct or through the
forward proxies. Asserts on the log lines, on what the proxies and the server saw, and on how the
run ended."""
import os
import re
import threading
import typing
import uuid

import pytest

from common import ARGS, FILES, PROD, QUERY_URL, STRICT_BINARY, UNTRUSTED_HOST, VERSION_PATH
from sandbox import Mac, proxy_setting, scutil_proxy, service
from servers import PACKAGE, Reply, standard_routes

PAC_HOST = "pac.corp.example"
PAC_URL = f"http://{PAC_HOST}/proxy.pac"
CORP = "proxy.corp.example"
LIVE = f"{CORP}:3128"       # the forward proxy `proxy`
LIVE2 = f"{CORP}:3129"      # the forward proxy `proxy2`
DEAD = f"{CORP}:3997"       # nothing listens there
DEAD2 = f"{CORP}:3998"
MAP_EMPTY = "Setting Proxy Environment Variables: map[]"
USED = f"Proxy auto-configuration: {PAC_URL}"


def not_used(reason, url=PAC_URL):
    return f"Proxy auto-configuration {url} not used: {reason}; connecting directly"


def forbids_direct(reason, url=PAC_URL):
    return (f"proxy auto-configuration {url} cannot be used ({reason}), "
            "and this Mac does not allow a direct connection")


def pac_keys(url=PAC_URL, fallback=None, wpad=None, enable="1"):
    keys = {"ProxyAutoConfigEnable": enable, "ProxyAutoConfigURLString": url}
    if fallback is not None:
        keys["FallBackAllowed"] = fallback
    if wpad is not None:
        keys["ProxyAutoDiscoveryEnable"] = wpad
    return keys


def mac_with(scutil=None, https=None):
    """A Mac on Wi-Fi (en0 active) without a manual proxy, unless `https` gives one."""
    scenario = {"services": [service("Wi-Fi", "en0", https=https)], "devices": {"en0": "active"}}
    if scutil is not None:
        scenario["scutil"] = scutil
    return scenario


def answers(table, default="DIRECT"):
    """A script whose FindProxyForURL answers by host: `table` maps a host to an answer."""
    rules = "".join(f'  if (host == "{host}") return "{answer}";\n' for host, answer in table.items())
    return f"function FindProxyForURL(url, host) {{\n{rules}  return \"{default}\";\n}}\n"


@pytest.fixture
def routes(server, proxy, proxy2):
    standard_routes(server)
    return server


def serve_pac(server, script, **reply):
    server.route(PAC_HOST, "/proxy.pac", Reply(body=script, headers={
        "Content-Type": "application/x-ns-proxy-autoconfig"}, **reply))


def run(mac, scenario, env=None, timeout=120):
    mac.scenario = scenario
    return mac.run(*ARGS, env=env, timeout=timeout)


def direct_requests(server, proxy, proxy2):
    """The version query and the package reached the server, and no proxy saw anything."""
    assert [r.path for r in server.requests if r.host in (PROD, FILES)] == [VERSION_PATH, "/Tarvex.pkg"]
    assert proxy.requests == [] and proxy2.requests == []


# --- routing by the script's answers -------------------------------------------------------

def test_query_through_a_proxy_and_the_package_direct(mac, routes, proxy, proxy2):
    token_url = PAC_URL + "?token=s3cret&user=alice"
    serve_pac(routes, answers({PROD: f"PROXY {LIVE}"}), gzip=True)
    result = run(mac, mac_with(scutil_proxy(pac_keys(token_url))))
    assert result.rc == 0, result.stderr
    assert result.log == [MAP_EMPTY, f"Proxy auto-configuration: {PAC_URL}?xxxxx"]
    assert "s3cret" not in result.stderr
    assert proxy.connects == [f"{PROD}:443"]
    assert proxy2.requests == []
    # The script is fetched directly, with its query; the package host is asked for directly.
    [fetch] = routes.requests_for(PAC_HOST, "/proxy.pac")
    assert fetch.query == "token=s3cret&user=alice"
    assert [r.host for r in routes.requests if r.path == "/Tarvex.pkg"] == [FILES]
    # Nothing is exported for a PAC: the package installer sees no proxy variable.
    [install] = mac.installer_calls()
    assert not {"https_proxy", "http_proxy"} & set(install["env"])


class Failover(typing.NamedTuple):
    id: str
    answer: str
    via3128: list     # CONNECT targets the proxy on 3128 sees
    via3129: list
    panic: object     # a regular expression, or None for a complete run


FAILOVER = [
    Failover("dead-first-entry-gives-way", f"PROXY {DEAD}; PROXY {LIVE2}",
             [], [f"{PROD}:443", f"{FILES}:443"], None),
    Failover("name-that-does-not-resolve-gives-way", f"PROXY nowhere.invalid:3128;PROXY {LIVE2}",
             [], [f"{PROD}:443", f"{FILES}:443"], None),
    Failover("https-proxy-failing-its-handshake-gives-way",
             f"HTTPS {UNTRUSTED_HOST}:443; PROXY {LIVE2}", [], [f"{PROD}:443", f"{FILES}:443"], None),
    Failover("dead-proxy-then-direct", f" proxy {DEAD} ; direct ", [], [], None),
    Failover("unknown-entries-skipped", f"QUIC {LIVE}; FTP x:1; PROXY {LIVE}",
             [f"{PROD}:443", f"{FILES}:443"], [], None),
    Failover("every-entry-dead", f"PROXY {DEAD}; PROXY {DEAD2}", [], [],
             re.escape(f'Get "{QUERY_URL}": no entry of the proxy auto-configuration\'s answer could '
                       f"be used: PROXY {DEAD} (") + r"[^;]*3997[^;]*\); "
             + re.escape(f"PROXY {DEAD2} (") + r".*3998.*\)$"),
    Failover("no-usable-entry", "QUIC x:1; PROXY", [], [],
             re.escape(f'Get "{QUERY_URL}": the proxy auto-configuration answered "QUIC x:1; PROXY", '
                       "which names no proxy kestrun can use") + "$"),
]


@pytest.mark.parametrize("answer, via3128, via3129, panic", [c[1:] for c in FAILOVER],
                         ids=[c.id for c in FAILOVER])
def test_entries_tried_in_order(mac, routes, proxy, proxy2, answer, via3128, via3129, panic):
    serve_pac(routes, answers({PROD: answer, FILES: answer}))
    result = run(mac, mac_with(scutil_proxy(pac_keys())))
    assert result.log == [MAP_EMPTY, USED]
    assert proxy.connects == via3128
    assert proxy2.connects == via3129
    if panic is None:
        assert result.rc == 0, result.stderr
    else:
        assert result.rc == 2
        assert re.match(panic, result.panic), result.panic


def test_a_proxy_that_refuses_connect_ends_the_request(mac, routes, proxy, proxy2):
    proxy.refuse = (403, "Forbidden by policy")
    serve_pac(routes, answers({PROD: f"PROXY {LIVE}; PROXY {LIVE2}"}))
    result = run(mac, mac_with(scutil_proxy(pac_keys())))
    assert result.rc == 2
    assert result.panic == f'Get "{QUERY_URL}": Forbidden by policy'
    assert proxy.connects == [f"{PROD}:443"]
    assert proxy2.requests == []


def test_a_redirect_target_is_asked_anew(mac, routes, proxy, proxy2):
    cdn = "https://cdn.tarvex.example/Tarvex.pkg"
    routes.route(FILES, "/Tarvex.pkg", Reply(redirect=(302, cdn)))
    routes.route("cdn.tarvex.example", "/Tarvex.pkg", Reply(body=PACKAGE))
    serve_pac(routes, answers({"cdn.tarvex.example": f"PROXY {LIVE2}"}))
    result = run(mac, mac_with(scutil_proxy(pac_keys())))
    assert result.rc == 0, result.stderr
    assert proxy.requests == []
    assert proxy2.connects == ["cdn.tarvex.example:443"]


def test_the_script_sees_neither_path_nor_query(mac, server, proxy, proxy2):
    # The package address has a path, a query and capitals; the script is handed the scheme,
    # the host in lower case and "/" only, and answers through a live proxy only when it was.
    agenturl = f"https://FILES.tarvex.example:443/agents/Tarvex.pkg?token=s3cret"
    standard_routes(server, agenturl=agenturl)
    script = ("function FindProxyForURL(url, host) {\n"
              f'  if (url == "https://{PROD}/" && host == "{PROD}") return "PROXY {LIVE}";\n'
              f'  if (url == "https://{FILES}/" && host == "{FILES}") return "PROXY {LIVE2}";\n'
              f'  return "PROXY {DEAD}";\n'
              "}\n")
    serve_pac(server, script)
    result = run(mac, mac_with(scutil_proxy(pac_keys())))
    assert result.rc == 0, result.stderr
    assert proxy.connects == [f"{PROD}:443"]
    # The tunnel is opened to the address as written; the script saw it in lower case.
    assert proxy2.connects == ["FILES.tarvex.example:443"]


def test_no_proxy_and_loopback_stay_direct(mac, server, proxy, proxy2):
    standard_routes(server, agenturl="https://127.0.0.1/Tarvex.pkg")
    serve_pac(server, answers({}, default=f"PROXY {LIVE}"))
    result = run(mac, mac_with(scutil_proxy(pac_keys())), env={"NO_PROXY": PROD})
    assert result.rc == 0, result.stderr
    assert proxy.requests == []


# --- where the PAC comes from --------------------------------------------------------------

class Source(typing.NamedTuple):
    id: str
    scenario: dict
    env: dict
    scutil_runs: int
    log: list


SOURCE = [
    Source("callers-HTTPS_PROXY-wins", mac_with(scutil_proxy(pac_keys())),
           {"HTTPS_PROXY": f"http://{LIVE2}"}, 0, [MAP_EMPTY]),
    Source("callers-http_proxy-wins", mac_with(scutil_proxy(pac_keys())),
           {"http_proxy": f"http://{LIVE2}"}, 0, [MAP_EMPTY]),
    Source("manual-proxy-wins", mac_with(scutil_proxy(pac_keys()), https=proxy_setting(CORP, 3129)),
           {}, 0, [f"Setting Proxy Environment Variables: map[https_proxy:{LIVE2}]"]),
    Source("pac-switched-off", mac_with(scutil_proxy(pac_keys(enable="0"))), {}, 1, [MAP_EMPTY]),
    Source("pac-only-in-scoped-block", mac_with(scutil_proxy({}, scoped=pac_keys())), {}, 1, [MAP_EMPTY]),
    Source("scutil-fails", mac_with(scutil_proxy(pac_keys(), exit=1)), {}, 1, [MAP_EMPTY]),
    Source("scutil-prints-something-else", mac_with({"stdout": "No proxy configuration\n"}), {}, 1,
           [MAP_EMPTY]),
    Source("scutil-missing", mac_with(), {}, 0, [MAP_EMPTY]),
    Source("wpad-only", mac_with(scutil_proxy({"ProxyAutoDiscoveryEnable": "1"})), {}, 1,
           [MAP_EMPTY, "Proxy auto-discovery (WPAD) is on for this Mac; kestrun does not use it; "
            "connecting directly"]),
    Source("blank-address-and-wpad", mac_with(scutil_proxy(pac_keys("(null)", wpad="1"))), {}, 1,
           [MAP_EMPTY, not_used("no address is set", "(null)"),
            "Proxy auto-discovery (WPAD) is on for this Mac; kestrun does not use it; "
            "connecting directly"]),
    Source("file-address", mac_with(scutil_proxy(pac_keys("file:///Library/proxy.pac"))), {}, 1,
           [MAP_EMPTY, not_used("a file: address (only http:// and https:// scripts are fetched)",
                                "file:///Library/proxy.pac")]),
]


@pytest.mark.parametrize("scenario, env, scutil_runs, log", [c[1:] for c in SOURCE],
                         ids=[c.id for c in SOURCE])
def test_where_the_pac_comes_from(mac, routes, proxy, proxy2, scenario, env, scutil_runs, log):
    # Whatever the script would say, the PAC must not be what routes these runs.
    serve_pac(routes, answers({}, default=f"PROXY {LIVE}"))
    result = run(mac, scenario, env)
    assert result.rc == 0, result.stderr
    assert result.log == log
    assert mac.tool_calls("scutil") == [["--proxy"]] * scutil_runs
    assert proxy.requests == []
    assert routes.requests_for(PAC_HOST, "/proxy.pac") == []


# --- a PAC that cannot be used -------------------------------------------------------------

class Unusable(typing.NamedTuple):
    id: str
    reply: dict       # how the server answers for the script
    reason: str       # the reason the log line gives
    in_use: bool      # the script failed in FindProxyForURL, after it was loaded and in use


LOOP = "function FindProxyForURL(url, host) { while (true) {} }\n"
BACKTRACK = ("function FindProxyForURL(url, host) {\n"
             "  return /^(a+)+$/.test('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab') ? 'DIRECT' : 'DIRECT';\n"
             "}\n")
MEMORY_BOMB = "var s = 'x'; while (true) { s = s + s; }\nfunction FindProxyForURL(url, host) { return 'DIRECT'; }\n"

UNUSABLE = [
    Unusable("status-404", {"status": 404}, "the server answered 404 Not Found", False),
    Unusable("larger-than-1-MiB", {"size": 1024 * 1024 + 1}, "the script is larger than 1 MiB", False),
    Unusable("syntax-error", {"body": "function FindProxyForURL(url, host) { return 'DIRECT';\n"},
             "SyntaxError: parse error (line 2, end of input)", False),
    Unusable("no-FindProxyForURL", {"body": "function findProxy(url, host) { return 'DIRECT'; }\n"},
             "the script defines no FindProxyForURL function", False),
    Unusable("endless-loop", {"body": LOOP}, "no answer within 10 s", True),
    Unusable("backtracking-regex", {"body": BACKTRACK}, "no answer within 10 s", True),
    Unusable("memory-bomb", {"body": MEMORY_BOMB}, "Error: alloc failed (line 1)", False),
]


@pytest.mark.parametrize("reply, reason, in_use", [c[1:] for c in UNUSABLE], ids=[c.id for c in UNUSABLE])
def test_an_unusable_pac_means_a_direct_run(mac, routes, proxy, proxy2, reply, reason, in_use):
    routes.route(PAC_HOST, "/proxy.pac", Reply(**reply))
    result = run(mac, mac_with(scutil_proxy(pac_keys())), timeout=60)
    assert result.rc == 0, result.stderr
    # A script that fails in FindProxyForURL was in use until the first request asked it;
    # either way the failure is said once, and the run goes direct.
    assert result.log == [MAP_EMPTY, *([USED] if in_use else []), not_used(reason)]
    direct_requests(routes, proxy, proxy2)


@pytest.mark.slow
def test_a_pac_server_slower_than_30_s_means_a_direct_run(mac, routes, proxy, proxy2):
    serve_pac(routes, answers({}, default=f"PROXY {LIVE}"), delay=31)
    result = run(mac, mac_with(scutil_proxy(pac_keys())))
    assert result.rc == 0, result.stderr
    assert result.log == [MAP_EMPTY, not_used(f'Get "{PAC_URL}": timeout: no complete response within 30 s')]
    direct_requests(routes, proxy, proxy2)


@pytest.mark.parametrize("reply, reason", [
    ({"status": 404}, "the server answered 404 Not Found"),
    ({"body": "function findProxy(url, host) { return 'DIRECT'; }\n"},
     "the script defines no FindProxyForURL function"),
], ids=["fetch-fails", "script-fails"])
def test_no_direct_run_when_the_mac_forbids_it(mac, routes, proxy, proxy2, reply, reason):
    routes.route(PAC_HOST, "/proxy.pac", Reply(**reply))
    result = run(mac, mac_with(scutil_proxy(pac_keys(fallback="0"))))
    assert result.rc == 2
    assert result.panic == forbids_direct(reason)
    # Nothing was asked of anyone, and nothing written.
    assert [r.host for r in routes.requests] == [PAC_HOST]
    assert mac.config_file() is None


def test_no_direct_run_for_an_unusable_address_when_the_mac_forbids_it(mac, routes):
    result = run(mac, mac_with(scutil_proxy(pac_keys("file:///Library/proxy.pac", fallback="0"))))
    assert result.rc == 2
    assert result.panic == forbids_direct(
        "a file: address (only http:// and https:// scripts are fetched)", "file:///Library/proxy.pac")


def test_an_answer_that_fails_mid_run_under_fallback_0_ends_the_run(mac, routes, proxy, proxy2):
    routes.route(PAC_HOST, "/proxy.pac", Reply(body=LOOP))
    result = run(mac, mac_with(scutil_proxy(pac_keys(fallback="0"))), timeout=60)
    assert result.rc == 2
    assert result.panic == f'Get "{QUERY_URL}": ' + forbids_direct("no answer within 10 s")
    assert result.log == [MAP_EMPTY, USED]
    assert [r.host for r in routes.requests] == [PAC_HOST]


def test_the_script_runs_as_nobody(mac, routes):
    # While FindProxyForURL spins, the processes of this run (told apart by an argument of its
    # own) are the program as root and its evaluator, forked from it, as nobody.
    marker = f"marker={uuid.uuid4().hex}"
    routes.route(PAC_HOST, "/proxy.pac", Reply(body=LOOP))
    mac.scenario = mac_with(scutil_proxy(pac_keys()))
    done = {}
    runner = threading.Thread(target=lambda: done.setdefault("result", mac.run(*ARGS, marker)))
    runner.start()
    seen = {}
    while runner.is_alive():
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if marker.encode() not in f.read().split(b"\0"):
                        continue
                with open(f"/proc/{pid}/status") as f:
                    status = dict(line.split(":", 1) for line in f if ":" in line)
            except OSError:
                continue
            seen[pid] = (int(status["Uid"].split()[0]), int(status["PPid"]))
        runner.join(0.05)
    assert done["result"].rc == 0, done["result"].stderr
    uids = {uid for uid, _ in seen.values()}
    assert uids == {0, 65534}, seen
    [child] = [pid for pid, (uid, _) in seen.items() if uid == 65534]
    assert seen[str(seen[child][1])][0] == 0, seen


def test_a_server_failing_tls_through_a_proxy_does_not_fail_over(mac, server, proxy, proxy2):
    # The proxy was reached and opened the tunnel: the server's certificate is the server's
    # fault, and the next entry would meet the same server.
    standard_routes(server, agenturl=f"https://{UNTRUSTED_HOST}/Tarvex.pkg")
    serve_pac(server, answers({UNTRUSTED_HOST: f"PROXY {LIVE}; PROXY {LIVE2}"}))
    result = run(mac, mac_with(scutil_proxy(pac_keys())))
    assert result.rc == 2
    assert result.panic.startswith(f'Get "https://{UNTRUSTED_HOST}/Tarvex.pkg": '), result.panic
    assert "no entry of the proxy auto-configuration" not in result.panic
    assert proxy.connects == [f"{UNTRUSTED_HOST}:443"]
    assert proxy2.requests == []


@pytest.mark.parametrize("pac_url, used", [
    ("http://127.0.0.1/proxy.pac", True),
    ("https://pac.corp.example/proxy.pac", True),
    (PAC_URL, False),
], ids=["loopback-http", "https", "plain-http-elsewhere"])
def test_an_https_only_build_fetches_plain_http_from_loopback_only(tmp_path, ca, routes, proxy,
                                                                   proxy2, pac_url, used):
    strict = Mac(tmp_path, ca, binary=STRICT_BINARY)
    script = answers({PROD: f"PROXY {LIVE}"})
    for host in ("127.0.0.1", PAC_HOST):
        routes.route(host, "/proxy.pac", Reply(body=script))
    routes.route(FILES, "/Tarvex.pkg", Reply(body=b"small package"))
    result = run(strict, mac_with(scutil_proxy(pac_keys(pac_url))))
    assert result.rc == 0, result.stderr
    if used:
        assert result.log == [MAP_EMPTY, f"Proxy auto-configuration: {pac_url}"]
        assert proxy.connects == [f"{PROD}:443"]
    else:
        assert result.log == [MAP_EMPTY, not_used(
            f'Get "{PAC_URL}": refusing a plain http address: this build of kestrun fetches '
            "https addresses only")]
        assert proxy.requests == []
        assert routes.requests_for(PAC_HOST, "/proxy.pac") == []


def test_the_script_is_asked_once_per_address_and_sees_it_bare(mac, server, proxy, proxy2):
    # alert() goes to the log: it shows what the script was handed. The download is
    # redirected within its host, and that host's answer is kept: it is asked once.
    standard_routes(server, agenturl=f"https://{FILES}/Tarvex.pkg?token=s3cret")
    server.route(FILES, "/Tarvex.pkg", Reply(redirect=(302, "/v2/Tarvex.pkg?token=s3cret")))
    server.route(FILES, "/v2/Tarvex.pkg", Reply(body=PACKAGE))
    serve_pac(server, 'function FindProxyForURL(url, host) { alert(url + " " + host); return "DIRECT"; }\n')
    result = run(mac, mac_with(scutil_proxy(pac_keys())))
    assert result.rc == 0, result.stderr
    assert result.log == [MAP_EMPTY, USED,
                          f"Proxy auto-configuration alert: https://{PROD}/ {PROD}",
                          f"Proxy auto-configuration alert: https://{FILES}/ {FILES}"]
    assert [r.path for r in server.requests if r.host == FILES] == ["/Tarvex.pkg", "/v2/Tarvex.pkg"]
