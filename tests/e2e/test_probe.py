"""kestrun-probe end to end: the real probe binary in the sandbox, next to a real kestrun run in
the same scenario. The probe must see what the run then does (the proxy variables it exports,
the route of its query, the package it downloads, the error it ends with) while it writes,
exports, downloads and installs nothing."""
import functools
import json
import os
import platform
import re
import typing

import pytest

from common import ARGS, FILES, REPO, PACKAGE_URL, PINNED_BINARY, PROD, QUERY_URL, STRICT_BINARY, \
    VERSION_PATH
from sandbox import Mac, kestrun_binary, proxy_setting, scutil_proxy, service
from servers import Reply, standard_routes
from test_mdm_wrapper import STATUS_FILE, binary, run_wrapper, status_of  # noqa: F401 (a fixture)
from test_netproxy import CORP, PROXY, PROXY2, SELECTION, render
from test_pac import DEAD, DEAD2, LIVE, PAC_HOST, PAC_URL, answers, forbids_direct, mac_with, \
    not_used, pac_keys, serve_pac

PROBE_IN_SANDBOX = "/opt/kestrun/kestrun-probe"
GUIDE = REPO / "docs" / "deploying.md"
# The x86-64 build sends https through an HTTP proxy when no HTTPS proxy is set.
HTTPS_VIA_HTTP_PROXY = platform.machine() in ("x86_64", "AMD64")
SECTIONS = ["schema", "build", "system", "tls", "proxy", "pac", "query", "package", "wrapper", "problems"]
TITLES = SECTIONS[1:]  # of the text form
USAGE = ("usage: kestrun-probe [--json | --summary] [--no-query] [--package PATH] [--proxy URL] "
         "[--no-proxy LIST] [--status-file PATH] [key=value ...]")
WIFI = {"services": [service("Wi-Fi", "en0", https=PROXY)], "devices": {"en0": "active"}}
NO_PROXY_WIFI = {"services": [service("Wi-Fi", "en0")], "devices": {"en0": "active"}}


def probe_binary(kestrun=None):
    """The probe built beside `kestrun` (by default the kestrun under test; KESTRUN_PROBE_BIN
    names another)."""
    if kestrun is None and os.environ.get("KESTRUN_PROBE_BIN"):
        return os.environ["KESTRUN_PROBE_BIN"]
    return (kestrun or kestrun_binary()).parent / "kestrun-probe"


def probe(mac, *args, **kwargs):
    """Runs the probe built beside the Mac's kestrun."""
    binary = probe_binary(None if mac.binary == kestrun_binary() else mac.binary)
    binds = [("--ro-bind", binary, PROBE_IN_SANDBOX), *kwargs.pop("binds", ())]
    return mac.exec([PROBE_IN_SANDBOX, *args], binds=binds, **kwargs)


def probe_json(mac, *args, **kwargs):
    result = probe(mac, "--json", *args, **kwargs)
    assert result.rc in (0, 1), result.stderr
    report = json.loads(result.stdout)
    assert list(report) == SECTIONS and report["schema"] == 1
    assert result.rc == (1 if report["problems"] else 0)
    return report


def tree(root):
    """Every entry below `root` with its type, size, mode and modification time."""
    entries = {}
    for directory, names, files in os.walk(root):
        for name in names + files:
            path = os.path.join(directory, name)
            info = os.lstat(path)
            entries[os.path.relpath(path, root)] = (info.st_mode, info.st_size, info.st_mtime_ns)
    return entries


class Untouched:
    """Asserts, once the probe has run, that it left the Mac as it found it: nothing written
    under /Library or /tmp, no package requested, no installer (and, unless `pkgutil`, no
    pkgutil) run."""

    def __init__(self, mac, server):
        self.mac, self.server = mac, server
        self.before = (tree(mac.library), tree(mac.tmp))

    def check(self, pkgutil=False, fetched=()):
        assert (tree(self.mac.library), tree(self.mac.tmp)) == self.before
        assert [r for r in self.server.requests if r.path not in (VERSION_PATH, *fetched)] == []
        assert self.mac.installer_calls() == []
        if not pkgutil:
            assert self.mac.pkgutil_calls() == []


@pytest.fixture
def twin(tmp_path, ca):
    """A second sandboxed Mac, where the probe runs in the scenario the installation tests
    run kestrun in."""
    return Mac(tmp_path / "probe", ca)


def downloaded(result):
    """The package address a run downloaded, from its progress line."""
    [url] = [line[len("Downloading agent: "):] for line in result.lines
             if line.startswith("Downloading agent: ")]
    return url


# --- the probe against the run ------------------------------------------------------------

class Scenario(typing.NamedTuple):
    id: str
    scenario: dict
    env: dict


SCENARIOS = [Scenario(case.id, case.scenario, case.env) for case in SELECTION] + [
    Scenario("discovered-password",
             {"services": [service("Wi-Fi", "en0", https=proxy_setting(f"alice:s3cret@{CORP}", 3128))],
              "devices": {"en0": "active"}}, {}),
    Scenario("preset-password", WIFI, {"https_proxy": f"http://alice:s3cret@{CORP}:3128"}),
    Scenario("ipv6-proxy",
             {"services": [service("Wi-Fi", "en0", https=proxy_setting("::1", 3130))],
              "devices": {"en0": "active"}}, {}),
    Scenario("only-an-http-proxy",
             {"services": [service("Wi-Fi", "en0", http=proxy_setting(CORP, 3129))],
              "devices": {"en0": "active"}}, {}),
]


def tunnels(proxies):
    """Which proxy each CONNECT went through: {"host:port": [proxy port, ...]}."""
    seen = {}
    for proxy in proxies:
        for target in proxy.connects:
            seen.setdefault(target, []).append(proxy.port)
    return seen


def via_port(route):
    """The proxy port a probe route names, or None for direct."""
    return None if route["via"] == "direct" else int(route["via"].rsplit(":", 1)[1])


@pytest.mark.parametrize("scenario, env", [case[1:] for case in SCENARIOS],
                         ids=[case.id for case in SCENARIOS])
def test_probe_sees_what_the_run_then_does(mac, twin, server, proxy, proxy2, proxy6, scenario, env):
    standard_routes(server)
    proxies = (proxy, proxy2, proxy6)
    twin.scenario = scenario
    untouched = Untouched(twin, server)
    report = probe_json(twin, *ARGS, env=env)
    untouched.check()
    assert "s3cret" not in json.dumps(report)
    # The services as listed, from the listing discovery read: no listing of its own.
    assert [(s["name"], s["device"], s["disabled"]) for s in report["proxy"]["services"]] == [
        (s["name"], s["device"], s["disabled"]) for s in scenario["services"]]
    assert twin.tool_calls("networksetup").count(["-listnetworkserviceorder"]) == 2
    # The probe's own query went where it says the run's query goes.
    version = report["proxy"]["version_service"]
    assert (version["url"], version["error"]) == (QUERY_URL, "")
    port = via_port(version)
    assert tunnels(proxies) == ({f"{PROD}:443": [port]} if port else {})
    assert report["query"] == {"checked": True, "url": QUERY_URL, "status": "200 OK",
                               "package_url": PACKAGE_URL, "error": ""}
    assert via_port(report["proxy"]["package"]) == port  # both https, through the same rule

    for p in proxies:
        p.requests.clear()
    mac.scenario = scenario
    result = mac.run(*ARGS, env=env)
    assert result.rc == 0, result.stderr
    assert result.log == [render(report["proxy"]["exported"])]
    assert downloaded(result) == report["query"]["package_url"]
    assert tunnels(proxies) == ({f"{PROD}:443": [port], f"{FILES}:443": [port]} if port else {})
    # Only what discovery found can be a problem here (no active device, an unreadable value).
    assert {p["stage"] for p in report["problems"]} <= {"proxy discovery"}


# --- run as the MDM wrapper runs kestrun --------------------------------------------------

class AsTheWrapper(typing.NamedTuple):
    id: str
    proxy: str       # the wrapper's proxy parameter, the probe's --proxy
    no_proxy: str    # the wrapper's no_proxy setting, the probe's --no-proxy
    scenario: dict
    wrapper_sets: dict  # what the probe says the wrapper sets (passwords masked)


AS_THE_WRAPPER = [
    AsTheWrapper("proxy-for-everything", f"http://{CORP}:3128", "", NO_PROXY_WIFI,
                 {"HTTPS_PROXY": f"http://{CORP}:3128", "HTTP_PROXY": f"http://{CORP}:3128"}),
    AsTheWrapper("package-host-excluded", f"http://{CORP}:3128", FILES, NO_PROXY_WIFI,
                 {"HTTPS_PROXY": f"http://{CORP}:3128", "HTTP_PROXY": f"http://{CORP}:3128",
                  "NO_PROXY": FILES}),
    AsTheWrapper("credentials", f"http://u:pw@{CORP}:3128", "", NO_PROXY_WIFI,
                 {"HTTPS_PROXY": f"http://u:xxxxx@{CORP}:3128",
                  "HTTP_PROXY": f"http://u:xxxxx@{CORP}:3128"}),
    # Upper case, so that it wins over the Mac's own proxy, which discovery exports in lower case.
    AsTheWrapper("over-the-macs-own-proxy", f"http://{CORP}:3128", "",
                 {"services": [service("Wi-Fi", "en0", https=PROXY2)], "devices": {"en0": "active"}},
                 {"HTTPS_PROXY": f"http://{CORP}:3128", "HTTP_PROXY": f"http://{CORP}:3128"}),
    AsTheWrapper("exclusions-alone", "", f"{PROD},{FILES}", WIFI, {"NO_PROXY": f"{PROD},{FILES}"}),
]


@pytest.mark.parametrize("case", AS_THE_WRAPPER, ids=[c.id for c in AS_THE_WRAPPER])
def test_probe_with_the_wrappers_proxy_sees_what_the_wrappers_run_does(mac, server, proxy, proxy2,
                                                                      binary, case):
    standard_routes(server)
    proxies = (proxy, proxy2)
    mac.scenario = case.scenario
    untouched = Untouched(mac, server)
    options = ["--proxy", case.proxy, "--no-proxy", case.no_proxy]
    report = probe_json(mac, *options, *ARGS)
    untouched.check()
    assert ":pw@" not in json.dumps(report)
    assert report["proxy"]["wrapper_sets"] == case.wrapper_sets
    assert report["problems"] == []
    version, package = report["proxy"]["version_service"], report["proxy"]["package"]
    probed = {f"{PROD}:443": via_port(version), f"{FILES}:443": via_port(package)}
    assert tunnels(proxies) == ({f"{PROD}:443": [probed[f"{PROD}:443"]]}
                                if probed[f"{PROD}:443"] else {})
    authorization = {r.headers.get("Proxy-Authorization") for r in proxy.requests}

    for p in proxies:
        p.requests.clear()
    result = run_wrapper(mac, "prod", "42", "", "", case.proxy, settings={"no_proxy": case.no_proxy},
                         binary=binary)
    assert result.rc == 0, result.stderr
    assert tunnels(proxies) == {target: [port] for target, port in probed.items() if port}
    # The probe's query sent the wrapper's credentials as the run did.
    assert authorization == {r.headers.get("Proxy-Authorization") for r in proxy.requests}


@pytest.mark.parametrize("options, parameters, settings, message, wrapper_message", [
    (["--proxy", f"{CORP}:3128"], ["", "", f"{CORP}:3128"], {},
     f"--proxy '{CORP}:3128' is not an http:// or https:// address",
     f"the proxy (parameter 8) '{CORP}:3128' is not an http:// or https:// address"),
    (["--proxy", f"socks5://{CORP}:1080"], ["", "", f"socks5://{CORP}:1080"], {},
     f"--proxy 'socks5://{CORP}:1080' is not an http:// or https:// address",
     f"the proxy (parameter 8) 'socks5://{CORP}:1080' is not an http:// or https:// address"),
    (["--no-proxy", f"{FILES},\t{PROD}"], [], {"no_proxy": f"{FILES},\t{PROD}"},
     "--no-proxy holds a control character or a line feed",
     "no_proxy holds a control character or a line feed"),
], ids=["no-scheme", "socks", "tab-in-exclusions"])
def test_probe_refuses_the_proxy_values_the_wrapper_refuses(mac, server, binary, options,
                                                            parameters, settings, message,
                                                            wrapper_message):
    untouched = Untouched(mac, server)
    result = probe(mac, *options, *ARGS)
    untouched.check()
    assert (result.rc, result.stdout, result.stderr.splitlines()) == (
        2, "", [f"kestrun-probe: {message}", USAGE])
    refused = run_wrapper(mac, "prod", "42", *parameters, settings=settings, binary=binary)
    assert refused.rc == 64
    assert f"kestrun-mdm: {wrapper_message}" in refused.lines


# --- a manual proxy that kestrun leaves aside -----------------------------------------------

ON_ETHERNET = {"services": [service("Wi-Fi", "en0", https=PROXY), service("Ethernet", "en1")],
               "devices": {"en0": "inactive", "en1": "active"}}
UNUSED_WIFI_PROXY = (f"the service Wi-Fi has its secure web proxy {CORP}:3128 on, which kestrun "
                     "does not use: it follows Ethernet (the first enabled service on the active "
                     "device en1)")


@pytest.mark.parametrize("options, scenario, problems, connects", [
    # The Mac on Ethernet, the proxy set on Wi-Fi only: the run goes direct.
    ([], ON_ETHERNET, [{"stage": "proxy discovery", "message": UNUSED_WIFI_PROXY}], []),
    # The wrapper's proxy: the run has one of its own.
    (["--proxy", f"http://{CORP}:3128"], ON_ETHERNET, [], [f"{PROD}:443", f"{FILES}:443"]),
    # The same proxy on the service in use too.
    ([], {"services": [service("Wi-Fi", "en0", https=PROXY), service("Ethernet", "en1", https=PROXY)],
          "devices": {"en0": "inactive", "en1": "active"}}, [], [f"{PROD}:443", f"{FILES}:443"]),
    # A disabled service's proxy: no one uses it.
    ([], {"services": [service("Wi-Fi", "en0", https=PROXY, disabled=True), service("Ethernet", "en1")],
          "devices": {"en0": "inactive", "en1": "active"}}, [], []),
], ids=["other-service", "wrapper-proxy", "on-both", "disabled-service"])
def test_probe_reports_a_manual_proxy_on_another_service(mac, twin, server, proxy, binary, options,
                                                         scenario, problems, connects):
    standard_routes(server)
    for m in (mac, twin):
        m.scenario = scenario
    untouched = Untouched(twin, server)
    report = probe_json(twin, "--no-query", *options, *ARGS)
    untouched.check()
    assert report["problems"] == problems
    proxy.requests.clear()
    # And what the wrapper's run then does: the proxy kestrun leaves aside sees nothing.
    proxy_parameter = options[1] if options else ""
    result = run_wrapper(mac, "prod", "42", "", "", proxy_parameter, binary=binary)
    assert result.rc == 0, result.stderr
    assert proxy.connects == connects


# --- proxy auto-configuration ------------------------------------------------------------

PAC_VERSION = f"https://{PROD}/"   # what the script is asked about each address
PAC_PACKAGE = f"https://{FILES}/"


def cannot_use(reason, url=PAC_URL):
    return f"proxy auto-configuration {url} cannot be used ({reason}): kestrun connects directly"


class Pac(typing.NamedTuple):
    id: str
    scenario: dict
    script: typing.Optional[str]  # served at PAC_URL; None: nothing served
    reply: dict                   # more of the script's Reply
    state: str
    answers: dict                 # route -> the script's answer
    vias: dict                    # route -> via port (None: direct)
    problems: list                # (stage, message); "panic": the run's panic
    log: typing.Optional[str] = None  # the run's log line about the PAC
    fetched: bool = True          # the probe asked the PAC server for the script


WPAD_PROBLEM = ("proxy auto-discovery (WPAD) is on for this Mac and no proxy auto-configuration "
                "address is set: kestrun does not use WPAD and connects directly")
PAC_CASES = [
    Pac("query-through-a-proxy-package-direct", mac_with(scutil_proxy(pac_keys())),
        answers({PROD: f"PROXY {LIVE}"}), {}, "used",
        {"version_service": f"PROXY {LIVE}", "package": "DIRECT"},
        {"version_service": 3128, "package": None}, [], f"Proxy auto-configuration: {PAC_URL}"),
    Pac("token-in-the-address-masked", mac_with(scutil_proxy(pac_keys(PAC_URL + "?token=S3CRET")))
        , answers({}), {}, "used", {"version_service": "DIRECT", "package": "DIRECT"},
        {"version_service": None, "package": None}, [], f"Proxy auto-configuration: {PAC_URL}?xxxxx"),
    Pac("script-not-found", mac_with(scutil_proxy(pac_keys())), None, {}, "not used", {}, {},
        [("proxy discovery", cannot_use("the server answered 404 Not Found"))],
        not_used("the server answered 404 Not Found")),
    Pac("script-without-find-proxy", mac_with(scutil_proxy(pac_keys())), "var x = 1;", {},
        "not used", {}, {}, [("proxy discovery", cannot_use(
            "the script defines no FindProxyForURL function"))]),
    Pac("no-direct-connection-allowed", mac_with(scutil_proxy(pac_keys(fallback="0"))), None, {},
        "not used", {}, {}, [("proxy discovery", "panic")]),
    Pac("file-address", mac_with(scutil_proxy(pac_keys("file:///Library/proxy.pac"))), None, {},
        "not used", {}, {}, [("proxy discovery", cannot_use(
            "a file: address (only http:// and https:// scripts are fetched)",
            "file:///Library/proxy.pac"))], fetched=False),
    Pac("wpad-without-a-pac", mac_with(scutil_proxy(pac_keys("", wpad="1", enable="0"))), None, {},
        "WPAD only", {}, {}, [("proxy discovery", WPAD_PROBLEM)], fetched=False),
    # kestrun follows the manual proxy; the PAC is not even fetched.
    Pac("manual-proxy-and-pac", mac_with(scutil_proxy(pac_keys()), https=PROXY),
        answers({}, f"PROXY {LIVE}"), {}, "not asked", {}, {"version_service": 3128, "package": 3128},
        [("proxy discovery", f"a manual proxy and the proxy auto-configuration {PAC_URL} are both on: "
          "kestrun follows the manual proxy, the Mac's own apps the proxy auto-configuration")],
        fetched=False),
    Pac("every-entry-dead", mac_with(scutil_proxy(pac_keys())),
        answers({PROD: f"PROXY {DEAD}; PROXY {DEAD2}"}), {}, "used",
        {"version_service": f"PROXY {DEAD}; PROXY {DEAD2}"}, {}, [("version query", "panic")]),
]


@pytest.mark.parametrize("case", PAC_CASES, ids=[c.id for c in PAC_CASES])
def test_probe_shows_the_pac_as_the_run_uses_it(mac, twin, server, proxy, proxy2, case):
    standard_routes(server)
    if case.script is not None:
        serve_pac(server, case.script, **case.reply)
    for m in (mac, twin):
        m.scenario = case.scenario
    untouched = Untouched(twin, server)
    report = probe_json(twin, *ARGS)
    text = probe(twin, *ARGS).stdout
    untouched.check(fetched=("/proxy.pac",))
    assert "S3CRET" not in json.dumps(report) + text
    pac = report["pac"]
    assert (pac["scutil_read"], pac["state"]) == (True, case.state), pac
    assert re.search(rf"^  state +{re.escape(case.state)}\b", text, re.M), text
    for route, answer in case.answers.items():
        asked = PAC_VERSION if route == "version_service" else PAC_PACKAGE
        assert (pac[route]["asked"], pac[route]["answer"], pac[route]["error"]) == (asked, answer, "")
        assert f'{asked}: "{answer}"' in text
    if case.state == "used":
        assert pac["fetched"] and pac["size"] == len(case.script) and pac["load_ms"] >= 0
    for route, port in case.vias.items():
        assert via_port(report["proxy"][route]) == port, route
    fetches = len(server.requests_for(PAC_HOST, "/proxy.pac"))
    assert fetches == (2 if case.fetched else 0)  # once by each form

    # The run in the same scenario: the same routes, the same end.
    for p in (proxy, proxy2):
        p.requests.clear()
    result = mac.run(*ARGS)
    expected = [{"stage": stage, "message": result.panic if message == "panic" else message}
                for stage, message in case.problems]
    # A failed connection's words name the milliseconds it took.
    took = functools.partial(re.sub, r"after \d+ ms", "after N ms")
    assert [dict(p, message=took(p["message"])) for p in report["problems"]] == [
        dict(p, message=took(p["message"])) for p in expected]
    if any(message == "panic" for _, message in case.problems):
        assert result.rc == 2, result.stderr
    else:
        assert result.rc == 0, result.stderr
        assert tunnels((proxy, proxy2)) == {
            f"{PROD if route == 'version_service' else FILES}:443": [port]
            for route, port in case.vias.items() if port}
    if case.log:
        assert case.log in result.log


# --- the wrapper's last run ---------------------------------------------------------------

def test_probe_shows_the_wrappers_last_result_masked(mac, server, proxy, binary):
    # The wrapper's run through a proxy that refuses the tunnel: its panic names the query's
    # address, a token in it.
    standard_routes(server)
    proxy.refuse = (403, "Forbidden")
    mac.scenario = NO_PROXY_WIFI
    result = run_wrapper(mac, "prod", "42", "", "", f"http://{CORP}:3128", "token=S3CRET",
                         binary=binary)
    assert result.rc == 15, result.stderr
    written = status_of(mac)
    untouched = Untouched(mac, server)
    report = probe_json(mac, "--no-query", *TOKEN_ARGS)
    text = probe(mac, "--no-query", *TOKEN_ARGS).stdout
    untouched.check()
    # The wrapper masks what it writes; the probe masks it again, the realm and the organisation
    # too, as in any address that is not quite the version service's own.
    shown = dict(written, panic=written["panic"].replace("orgid=42&realm=prod", "orgid=xxxxx&realm=xxxxx"))
    assert report["wrapper"] == {"checked": True, "status_file": "/Library/" + STATUS_FILE,
                                 "found": True, "error": "", "result": shown}
    assert shown["class"] == "refused" and shown["panic"].endswith('": Forbidden')
    for output in (json.dumps(report), text):
        assert "S3CRET" not in output
    for label, key in (("status file", None), ("class", "class"), ("panic", "panic"),
                       ("note", "note"), ("time", "time")):
        value = "/Library/" + STATUS_FILE if key is None else shown[key]
        assert re.search(f"^  {re.escape(label)} +{re.escape(value)}$", text, re.M), (label, text)


def large_status_file(path):
    path.write_text("status=0\n" + "x" * 16384)


def fifo_status_file(path):
    os.mkfifo(path, 0o644)


def linked_status_file(path):
    (path.parent / "elsewhere").write_text("status=0\n")
    path.symlink_to("elsewhere")


def secret_status_file(path):
    path.write_text("status=11\nclass=download-transient\n"
                    f'panic=Get "https://u:pw@{FILES}/Tarvex.pkg?sig=S3CRET": EOF\n')


def control_bytes_status_file(path):
    path.write_bytes(b"status=2\nclass=failed\nnote=x\x1b[2Jy\n")


@pytest.mark.parametrize("options, prepare, wrapper, text", [
    ([], None, {"found": False, "error": ""},
     r"^wrapper: no run recorded \(no /Library/Logs/kestrun-mdm\.status\)$"),
    ([], fifo_status_file, {"found": True,
                            "error": "open /Library/Logs/kestrun-mdm.status: not a regular file"},
     None),
    ([], linked_status_file, {"found": True,
                              "error": "open /Library/Logs/kestrun-mdm.status: is a symbolic link"},
     None),
    ([], large_status_file, {"found": True, "error": "/Library/Logs/kestrun-mdm.status is larger "
                             "than 16384 bytes: not the wrapper's status file"}, None),
    # What the wrapper of another version may have written unmasked.
    ([], secret_status_file, {"found": True, "error": "", "result": {
        "time": "", "run": "", "status": "11", "class": "download-transient",
        "panic": f'Get "https://u:xxxxx@{FILES}/Tarvex.pkg?sig=xxxxx": EOF', "what": "", "note": ""}},
     r'^  panic +Get "https://u:xxxxx@files\.tarvex\.example/Tarvex\.pkg\?sig=xxxxx": EOF$'),
    # The text form escapes what the file holds raw.
    ([], control_bytes_status_file, {"found": True, "error": ""}, r"^  note +x\\x1b\[2Jy$"),
    (["--status-file", ""], fifo_status_file, {"checked": False, "status_file": "", "found": False,
                                               "error": ""},
     r'^wrapper: not checked \(--status-file ""\)$'),
    (["--status-file", "/Library/Logs/other.status"], fifo_status_file,
     {"status_file": "/Library/Logs/other.status", "found": False, "error": ""},
     r"^wrapper: no run recorded \(no /Library/Logs/other\.status\)$"),
], ids=["none", "fifo", "link", "too-large", "secret", "control-bytes", "not-looked-at",
        "other-path"])
def test_probe_reads_only_a_status_file_it_can_trust(twin, server, options, prepare, wrapper, text):
    twin.scenario = WIFI
    path = twin.library / STATUS_FILE
    path.parent.mkdir(mode=0o755, exist_ok=True)
    if prepare:
        prepare(path)
    untouched = Untouched(twin, server)
    report = probe_json(twin, "--no-query", *options, *ARGS, timeout=30)
    shown = probe(twin, "--no-query", *options, *ARGS, timeout=30).stdout
    untouched.check()
    assert {key: report["wrapper"][key] for key in wrapper} == wrapper
    assert report["problems"] == []  # the last run's end stops no run
    if text:
        assert re.search(text, shown, re.M), shown


# --- what would stop a run ----------------------------------------------------------------


def nothing(mac, server, proxy):
    pass


def symlinked_tarvex(mac, server, proxy):
    if not (mac.library / "Tarvex").is_symlink():
        (mac.library / "Tarvex").symlink_to("/Library/elsewhere")


def version_service_404(mac, server, proxy):
    server.route(PROD, VERSION_PATH, Reply(status=404, reason="Not Found"))


def proxy_refuses_tunnels(mac, server, proxy):
    proxy.refuse = (403, "Forbidden by policy")


def ftp_package_address(mac, server, proxy):
    standard_routes(server, agenturl="ftp://files.tarvex.example/Tarvex.pkg")


def plain_http_package_address(mac, server, proxy):
    standard_routes(server, agenturl="http://cdn.tarvex.example/Tarvex.pkg")


def config_file(mac):
    """The configuration file's path, below levels made as a run makes them."""
    for level in ("Tarvex", "Tarvex/config"):
        (mac.library / level).mkdir(mode=0o755, exist_ok=True)
        (mac.library / level).chmod(0o755)
    return mac.library / "Tarvex/config/.tvx_agent_config"


def fifo_at_config_file(mac, server, proxy):
    os.mkfifo(config_file(mac), 0o644)


def link_at_config_file(mac, server, proxy):
    config_file(mac).symlink_to("/etc/hosts")


def directory_at_config_file(mac, server, proxy):
    config_file(mac).mkdir(mode=0o755)


class Stop(typing.NamedTuple):
    id: str
    args: list
    env: dict
    prepare: typing.Callable  # (mac, server, proxy): the fault
    stage: str                # where the run stops
    scenario: dict = NO_PROXY_WIFI
    uid: typing.Optional[int] = None
    kestrun: typing.Optional[os.PathLike] = None  # another build, with its probe beside it


STOPS = [
    Stop("no-orgid", ["realm=prod"], {}, nothing, "arguments"),
    Stop("symlinked-directory", ARGS, {}, symlinked_tarvex, "log directory"),
    Stop("not-root-and-no-directory", ARGS, {}, nothing, "log directory", uid=65534),
    Stop("fifo-at-config-file", ARGS, {}, fifo_at_config_file, "configuration file"),
    Stop("link-at-config-file", ARGS, {}, link_at_config_file, "configuration file"),
    Stop("directory-at-config-file", ARGS, {}, directory_at_config_file, "configuration file"),
    Stop("version-service-404", ARGS, {}, version_service_404, "version query"),
    Stop("proxy-refuses-tunnels", ARGS, {}, proxy_refuses_tunnels, "version query", scenario=WIFI),
    Stop("package-address-not-http", ARGS, {}, ftp_package_address, "download"),
    Stop("https-only-build-and-a-plain-http-package", ARGS, {}, plain_http_package_address,
         "download", kestrun=STRICT_BINARY),
] + ([
    # Under CGI a request that would use the HTTP proxy fails (Intel: https uses it too).
    Stop("cgi-http-proxy", ARGS, {"REQUEST_METHOD": "GET", "http_proxy": f"{CORP}:3129"}, nothing,
         "version query"),
] if HTTPS_VIA_HTTP_PROXY else [])


@pytest.mark.parametrize("stop", STOPS, ids=[s.id for s in STOPS])
def test_probe_names_the_stage_and_the_error_the_run_ends_with(mac, twin, server, proxy, stop):
    standard_routes(server)
    for m in (mac, twin):
        m.scenario = stop.scenario
        m.binary = stop.kestrun or m.binary
        stop.prepare(m, server, proxy)
    untouched = Untouched(twin, server)
    report = probe_json(twin, *stop.args, env=stop.env, uid=stop.uid)
    untouched.check()

    result = mac.run(*stop.args, env=stop.env, uid=stop.uid)
    assert result.rc == 2 and result.panic, result.stderr
    # One problem: what follows from it (the configuration directory behind the same refused
    # level, say) is not listed again.
    assert report["problems"] == [{"stage": stop.stage, "message": result.panic}]


def test_probe_finds_unreadable_proxy_values_and_no_active_device(twin, server):
    standard_routes(server)
    twin.scenario = {"services": [service("Wi-Fi", "en0", https=PROXY)], "devices": {"en0": "inactive"}}
    untouched = Untouched(twin, server)
    report = probe_json(twin, "--no-query", *ARGS,
                        env={"HTTPS_PROXY": "http://alice:s3cret@proxy.corp.example:port",
                             "NO_PROXY": "other.example"})
    assert report["proxy"]["environment"] == {
        "HTTPS_PROXY": "http://alice:xxxxx@proxy.corp.example:port", "NO_PROXY": "other.example"}
    assert report["proxy"]["version_service"] == {"checked": True, "url": QUERY_URL, "via": "direct",
                                                  "error": ""}
    assert report["problems"] == [
        {"stage": "proxy discovery", "message": "no active network device: ifconfig reports none of "
         "the enabled services' devices active, so only a service without a device can give proxies"},
        {"stage": "proxy discovery", "message": f"the service Wi-Fi has its secure web proxy {CORP}:3128 "
         "on, which kestrun does not use: it follows no service (no active device, and no enabled "
         "service without a device)"},
        {"stage": "proxy discovery", "message": 'the HTTPS proxy "http://alice:xxxxx@proxy.corp.example:port" '
         "cannot be read as a proxy address: requests that would use it go direct"},
    ]
    untouched.check()
    assert report["query"] == {"checked": False, "url": "", "status": "", "package_url": "",
                               "error": ""}
    assert server.requests == []  # --no-query asks nothing


# --- what the report may show -------------------------------------------------------------

SIGNED_URL = (f"https://user:pw@{FILES}/Tarvex.pkg?X-Amz-Credential=AKIAEXAMPLE%2F20260101"
              "&X-Amz-Signature=5ec7e75ig")
SIGNED_URL_SHOWN = (f"https://user:xxxxx@{FILES}/Tarvex.pkg?X-Amz-Credential=xxxxx"
                    "&X-Amz-Signature=xxxxx")
PLAIN_SIGNED_URL = "http://user:pw@cdn.tarvex.example/Tarvex.pkg?X-Amz-Signature=5ec7e75ig"
PLAIN_SIGNED_URL_SHOWN = "http://user:xxxxx@cdn.tarvex.example/Tarvex.pkg?X-Amz-Signature=xxxxx"
TOKEN_ARGS = [*ARGS, "token=S3CRET"]
TOKEN_QUERY_URL = QUERY_URL + "&token=S3CRET"
TOKEN_QUERY_URL_SHOWN = QUERY_URL + "&token=xxxxx"
SECRETS = ("S3CRET", "tok3n", ":pw@", "AKIAEXAMPLE", "5ec7e75ig")
TOKEN_PROXY = f"http://tok3n@{CORP}:3128"
TOKEN_PROXY_SHOWN = f"http://xxxxx@{CORP}:3128"


class Secret(typing.NamedTuple):
    id: str
    agenturl: str
    env: dict
    scenario: dict
    refuse: typing.Optional[tuple]  # the proxy's refusal of every tunnel
    kestrun: typing.Optional[os.PathLike]
    shown: dict  # (section, key, key) -> the value the JSON report shows
    address: str = ""  # an address the run's error names, and how the probe shows it
    address_shown: str = ""


SECRET_CASES = [
    Secret("signed-package-address", SIGNED_URL, {}, NO_PROXY_WIFI, None, None,
           {("query", "url", None): TOKEN_QUERY_URL_SHOWN,
            ("query", "package_url", None): SIGNED_URL_SHOWN,
            ("proxy", "version_service", "url"): TOKEN_QUERY_URL_SHOWN,
            ("proxy", "package", "url"): SIGNED_URL_SHOWN}),
    Secret("query-refused-by-the-proxy", SIGNED_URL, {}, WIFI, (403, "Forbidden"), None,
           {("query", "url", None): TOKEN_QUERY_URL_SHOWN},
           TOKEN_QUERY_URL, TOKEN_QUERY_URL_SHOWN),
    Secret("plain-http-package-in-a-strict-build", PLAIN_SIGNED_URL, {}, NO_PROXY_WIFI, None,
           STRICT_BINARY, {("query", "package_url", None): PLAIN_SIGNED_URL_SHOWN},
           PLAIN_SIGNED_URL, PLAIN_SIGNED_URL_SHOWN),
    Secret("user-name-alone-in-a-proxy", SIGNED_URL, {"https_proxy": TOKEN_PROXY}, WIFI, None, None,
           {("proxy", "environment", "https_proxy"): TOKEN_PROXY_SHOWN,
            ("proxy", "version_service", "via"): TOKEN_PROXY_SHOWN,
            ("proxy", "package", "via"): TOKEN_PROXY_SHOWN}),
]


@pytest.mark.parametrize("case", SECRET_CASES, ids=[c.id for c in SECRET_CASES])
def test_probe_shows_no_secret_of_an_address(mac, twin, server, proxy, case):
    standard_routes(server, agenturl=case.agenturl)
    proxy.refuse = case.refuse
    for m in (mac, twin):
        m.scenario = case.scenario
        m.binary = case.kestrun or m.binary
    untouched = Untouched(twin, server)
    report = probe_json(twin, *TOKEN_ARGS, env=case.env)
    text = probe(twin, *TOKEN_ARGS, env=case.env)
    untouched.check()
    for output in (json.dumps(report), text.stdout, text.stderr):
        for secret in SECRETS:
            assert secret not in output, (secret, output)
    for (section, key, inner), value in case.shown.items():
        found = report[section][key] if inner is None else report[section][key][inner]
        assert found == value, (section, key, inner)
        assert value in text.stdout, value
    if case.address:
        # The error the run ends with, its address as the probe shows it.
        result = mac.run(*TOKEN_ARGS, env=case.env)
        assert result.rc == 2 and case.address in result.panic, result.stderr
        assert [p["message"] for p in report["problems"]] == [
            result.panic.replace(case.address, case.address_shown)]


def test_json_report_escapes_every_character_outside_ascii(twin, server, proxy):
    standard_routes(server)
    twin.scenario = WIFI
    # The UTF-8 forms of U+009B (a C1 control) and U+202E (a right-to-left override) in the
    # reason of a refused CONNECT; the proxy writes each of these characters as one byte.
    proxy.refuse = (403, "Forbidden \u00c2\u009b31m \u00e2\u0080\u00aex")
    untouched = Untouched(twin, server)
    result = probe(twin, "--json", *ARGS)
    untouched.check()
    assert result.rc == 1, result.stderr
    assert result.stdout.isascii(), result.stdout
    assert r'Forbidden \u009b31m \u202ex' in result.stdout
    assert json.loads(result.stdout)["problems"] == [
        {"stage": "version query", "message": f'Get "{QUERY_URL}": Forbidden \u009b31m \u202ex'}]


# --- the configuration directory ----------------------------------------------------------

def test_probe_lists_leftover_configuration_files(twin, server):
    twin.scenario = WIFI
    config = config_file(twin)
    config.write_text("realm prod\n")
    directory = config.parent
    for name in (".tvx_agent_config.aZ09xQ", ".tvx_agent_config.Q1w2E3",  # leftovers
                 ".tvx_agent_config.short", ".tvx_agent_config.aZ09xQQ", ".tvx_agent_config-Q1w2E3",
                 ".tvx_agent_config.User01"):
        (directory / name).write_text("realm prod\n")
    os.chown(directory / ".tvx_agent_config.User01", 501, 20)  # not root's
    (directory / ".tvx_agent_config.Dir001").mkdir()
    (directory / ".tvx_agent_config.Link01").symlink_to(".tvx_agent_config.aZ09xQ")
    os.mkfifo(directory / ".tvx_agent_config.Fifo01")
    untouched = Untouched(twin, server)
    report = probe_json(twin, "--no-query", *ARGS)
    text = probe(twin, "--no-query", *ARGS).stdout
    untouched.check()
    leftovers = ["/Library/Tarvex/config/.tvx_agent_config.Q1w2E3",
                 "/Library/Tarvex/config/.tvx_agent_config.aZ09xQ"]
    assert report["system"]["leftovers"] == leftovers
    assert report["problems"] == []  # a run is not stopped by them
    assert re.search(r"^  leftovers +" + re.escape(leftovers[0]) + r"\n +" + re.escape(leftovers[1])
                     + "$", text, re.M), text


# --- the build ---------------------------------------------------------------------------

@pytest.mark.parametrize("kestrun, team, https_only, limit", [
    (None, "", False, 4294967296),
    (PINNED_BINARY, "ABCDE12345", False, 4294967296),
    (STRICT_BINARY, "", True, 65536),
], ids=["default", "team-id", "strict"])
def test_probe_reports_the_rules_its_kestrun_was_built_with(tmp_path, ca, server, kestrun, team,
                                                             https_only, limit):
    mac = Mac(tmp_path, ca, binary=kestrun)
    untouched = Untouched(mac, server)
    report = probe_json(mac, "--no-query")
    untouched.check()
    build = report["build"]
    assert (build["team_id"], build["https_only"], build["max_package_bytes"]) == (
        team, https_only, limit)
    assert build["https_via_http_proxy"] == HTTPS_VIA_HTTP_PROXY
    # kestrun's what(1) text, but for the probe: the same build, the same settings.
    # (The debugging information of the Linux build may hold the text a second time.)
    [what] = set(re.findall(rb"@\(#\)(kestrun [^\0]*)\0", mac.binary.read_bytes()))
    assert build["what"] == "kestrun-probe" + what.decode()[len("kestrun"):]
    assert build["commit"] == what.decode().split("(")[1].split(")")[0]


# --- the package's signature ----------------------------------------------------------------

@pytest.mark.parametrize("status, accepted", [
    ("signed by a developer certificate issued by Apple for distribution", True),
    ("no signature", False),
])
def test_probe_checks_a_given_package_and_installs_nothing(twin, server, status, accepted):
    twin.scenario = dict(WIFI, pkgutil={"status": status})
    (twin.tmp / "-Tarvex.pkg").write_bytes(b"xar!")
    untouched = Untouched(twin, server)
    report = probe_json(twin, "--no-query", "--package", "-Tarvex.pkg", cwd="/tmp")
    untouched.check(pkgutil=True)
    # A path that looks like an option reaches pkgutil as a path.
    assert twin.tool_calls("pkgutil") == [["--check-signature", "./-Tarvex.pkg"]]
    package = report["package"]
    assert (package["path"], package["status"], package["accepted"]) == (
        "./-Tarvex.pkg", f"Status: {status}", accepted)
    expected = [] if accepted else [{"stage": "installation", "message": package["error"]}]
    assert report["problems"] == expected
    if not accepted:
        assert package["error"] == ("package ./-Tarvex.pkg failed the signature check: "
                                    "Status: no signature (pkgutil --check-signature: exit status 1)")


def make_fifo(tmp):
    os.mkfifo(tmp / "fifo.pkg")


def make_directory(tmp):
    (tmp / "dir.pkg").mkdir()


def make_link(tmp):
    (tmp / "Tarvex.pkg").write_bytes(b"xar!")
    (tmp / "link.pkg").symlink_to("Tarvex.pkg")


@pytest.mark.parametrize("path, prepare, message", [
    ("/tmp/fifo.pkg", make_fifo, "open /tmp/fifo.pkg: not a regular file"),
    ("/dev/null", None, "open /dev/null: not a regular file"),
    ("/tmp/dir.pkg", make_directory, "open /tmp/dir.pkg: not a regular file"),
    ("/tmp/link.pkg", make_link, "open /tmp/link.pkg: is a symbolic link"),
    ("/tmp/missing.pkg", None, "stat /tmp/missing.pkg: No such file or directory"),
], ids=["fifo", "device", "directory", "link", "missing"])
def test_probe_hands_pkgutil_only_a_regular_file(twin, server, path, prepare, message):
    twin.scenario = WIFI
    if prepare:
        prepare(twin.tmp)
    untouched = Untouched(twin, server)
    report = probe_json(twin, "--no-query", "--package", path, timeout=30)
    untouched.check()  # pkgutil not run
    assert (report["package"]["accepted"], report["package"]["error"]) == (False, message)
    assert report["problems"] == [{"stage": "installation", "message": message}]


@pytest.mark.slow
def test_a_tool_that_does_not_finish_is_stopped_at_the_probes_limit(twin, server):
    twin.scenario = dict(WIFI, pkgutil={"sleep": 60})
    (twin.tmp / "Tarvex.pkg").write_bytes(b"xar!")
    untouched = Untouched(twin, server)
    report = probe_json(twin, "--no-query", "--package", "/tmp/Tarvex.pkg")
    untouched.check(pkgutil=True)
    message = ("package /tmp/Tarvex.pkg failed the signature check: pkgutil --check-signature: "
               "/usr/sbin/pkgutil did not finish within 10 s")
    assert report["problems"] == [{"stage": "installation", "message": message}]
    assert len(twin.pkgutil_calls()) == 1


# --- the text a person reads --------------------------------------------------------------

def test_text_report_of_a_healthy_mac(twin, server, proxy):
    standard_routes(server)
    twin.scenario = WIFI
    for level in ("Tarvex", "Tarvex/logs"):
        (twin.library / level).mkdir(mode=0o755)
        (twin.library / level).chmod(0o755)
    untouched = Untouched(twin, server)
    result = probe(twin, *ARGS)
    untouched.check()
    assert result.rc == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    titles = [line.split(":")[0] for line in lines if not line.startswith(" ")]
    assert titles == TITLES
    assert "problems: none" in lines
    assert "query" in lines  # the query ran: its section has rows
    rows = [line for line in lines if line.startswith("  ") and line.strip()]
    # Every value starts in the same column, continuation lines included.
    columns = {re.match(r"  (?:\S+(?: \S+)*)?\s+", row).end() for row in rows}
    assert len(columns) == 1, rows
    text = "\n".join(lines)
    for label, value in (("exported", f"https_proxy={CORP}:3128"),
                         ("version service", f"{QUERY_URL}: through http://{CORP}:3128"),
                         ("package address", PACKAGE_URL),
                         ("log directory", "/Library/Tarvex/logs: exists"),
                         ("config directory",
                          "/Library/Tarvex/config: to be created from /Library/Tarvex/config"),
                         ("chosen service",
                          "Wi-Fi (the first enabled service on the active device en0)")):
        assert re.search(f"^  {re.escape(label)} +{re.escape(value)}$", text, re.M), (label, text)


@pytest.mark.parametrize("args, message", [
    (["--verbose"], "kestrun-probe: unknown option --verbose"),
    (["--package"], "kestrun-probe: --package needs the path of a package"),
])
def test_usage_errors_end_with_status_2(twin, server, args, message):
    untouched = Untouched(twin, server)
    result = probe(twin, *args)
    untouched.check()
    assert (result.rc, result.stdout) == (2, "")
    assert result.stderr.splitlines() == [message, USAGE]
    assert twin.calls() == []


def guide_line(start):
    """The guide's command line that starts with `start`, as it runs in the sandbox: the probe
    where the sandbox has it, "# Mac only" left out."""
    [line] = [line for line in GUIDE.read_text().splitlines() if line.startswith(start)]
    return line.split("   # Mac only")[0].replace("/usr/local/libexec/kestrun-probe", PROBE_IN_SANDBOX)


@pytest.mark.parametrize("owner, expected", [
    (0, "ok\n"),
    (501, "log directory: open /Library/Tarvex: not owned by root\n"),
], ids=["healthy", "user-owned-directory"])
def test_the_guides_inventory_line(twin, server, owner, expected):
    # docs/deploying.md, section 14: the summary, for an inventory.
    twin.scenario = WIFI
    (twin.library / "Tarvex").mkdir(mode=0o755)
    os.chown(twin.library / "Tarvex", owner, 20)
    untouched = Untouched(twin, server)
    for line, shown in ((guide_line("/usr/local/libexec/kestrun-probe --summary"), expected),
                        (guide_line('echo "<result>'), f"<result>{expected[:-1]}</result>\n")):
        result = twin.exec(["/bin/sh", "-c", line],
                           binds=[("--ro-bind", probe_binary(), PROBE_IN_SANDBOX)])
        assert (result.stdout, result.stderr) == (shown, ""), line
    untouched.check()


def long_refusal(mac, server, proxy):
    # A reason of 150 two-byte characters (the proxy writes each of these as one byte).
    proxy.refuse = (403, "Forbidden " + "\u00c3\u00a9" * 150)


@pytest.mark.parametrize("scenario, prepare, args", [
    (WIFI, nothing, ARGS),
    (NO_PROXY_WIFI, version_service_404, ARGS),
    (WIFI, long_refusal, TOKEN_ARGS),
], ids=["healthy", "version-service-404", "long-refusal-cut"])
def test_summary_is_the_first_problem_in_one_short_line(mac, twin, server, proxy, scenario, prepare,
                                                        args):
    standard_routes(server)
    for m in (mac, twin):
        m.scenario = scenario
    prepare(mac, server, proxy)
    untouched = Untouched(twin, server)
    result = probe(twin, "--summary", *args)
    report = probe_json(twin, *args)
    untouched.check()
    summary = result.stdout.encode("utf-8", "surrogateescape")
    assert len(summary) <= 200 and summary.count(b"\n") == 1 and summary.endswith(b"\n")
    line = summary.decode("utf-8")[:-1]  # UTF-8 throughout: cut between two characters
    assert "S3CRET" not in line
    if not report["problems"]:
        assert (result.rc, line) == (0, "ok")
        return
    assert result.rc == 1
    first = report["problems"][0]
    whole = f"{first['stage']}: {first['message']}"
    run = mac.run(*args)
    assert first["message"] == run.panic.replace(TOKEN_QUERY_URL, TOKEN_QUERY_URL_SHOWN)
    if len(whole.encode()) < 200:
        assert line == whole
    else:
        assert line.endswith("...") and whole.startswith(line[:-3])
        assert len(line.encode()) >= 200 - 1 - len("...") - 1  # cut no shorter than need be


# --- the JSON's shape ---------------------------------------------------------------------

def shape(value, at=""):
    """The keys of `value` and of every object in it, with each value's type; the maps of
    variables, whose keys are the variables', are not entered."""
    if not isinstance(value, dict):
        return []
    found = []
    for key, inner in value.items():
        found.append((at + key, type(inner).__name__))
        if key not in ("exported", "environment", "wrapper_sets"):
            found += shape(inner, at + key + ".")
    return found


def test_json_keeps_its_shape_whatever_was_checked(twin, server):
    standard_routes(server)
    twin.scenario = dict(WIFI, pkgutil={"status": "no signature"})
    untouched = Untouched(twin, server)
    skipped = probe_json(twin, "--no-query", "--status-file", "")
    untouched.check()
    (twin.tmp / "Tarvex.pkg").write_bytes(b"xar!")
    status = twin.library / STATUS_FILE
    status.parent.mkdir(mode=0o755)
    status.write_text("time=2026-01-01T00:00:00Z\nstatus=0\nclass=installed\n")
    untouched = Untouched(twin, server)
    checked = probe_json(twin, "--package", "/tmp/Tarvex.pkg", *ARGS)
    untouched.check(pkgutil=True)
    assert shape(checked) == shape(skipped)
    for section in SECTIONS[1:-1]:
        assert isinstance(skipped[section], dict), section
        assert checked[section]["checked"] is True, section
    assert [s for s in SECTIONS[1:-1] if not skipped[s]["checked"]] == ["query", "package", "wrapper"]
    assert not skipped["proxy"]["version_service"]["checked"]  # no realm given
    assert checked["wrapper"]["result"]["class"] == "installed"
