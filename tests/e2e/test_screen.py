"""What a server or a proxy sends never drives the admin's screen: control bytes in a package
address, a reason phrase, a Location value or a proxy's refusal reach standard error written
as \\xNN, so one message is one line and no line can be forged."""
import pytest

from common import ARGS, FILES, PROD, QUERY_URL, VERSION_PATH
from sandbox import proxy_setting, service
from servers import Reply, standard_routes

FORGED = "\n2024/01/01 00:00:00 forged\nAgent installed\x1b]0;x\x07"
FORGED_SHOWN = "\\x0a2024/01/01 00:00:00 forged\\x0aAgent installed\\x1b]0;x\\x07"
RED = "\r\x1b[31m"
RED_SHOWN = "\\x0d\\x1b[31m"
P1 = "http://proxy.corp.example:3128"


def assert_one_line_per_message(result):
    assert result.rc == 2, result.stderr
    # "\udc9b" is a raw 0x9B byte as the output is decoded here, "\u009b" its UTF-8 form.
    # U+202E and U+2066 reorder what a terminal shows around them.
    for raw in ("\r", "\x1b", "\x07", "\x7f", "\udc9b", "\u009b", "\u202e", "\u2066"):
        assert raw not in result.stderr, result.stderr
    assert "Agent installed" not in result.lines
    assert not any(line.startswith("2024/01/01 00:00:00 forged") for line in result.lines)


def _address(server, proxy):
    url = f"https://{FILES}/pkg{FORGED}"
    standard_routes(server, agenturl=url)
    return {}, f"https://{FILES}/pkg{FORGED_SHOWN}"


def _reason(server, proxy):
    standard_routes(server)
    server.route(FILES, "/Tarvex.pkg", Reply(status=404, reason="Not Found" + RED))
    return {}, f"404 Not Found{RED_SHOWN}"


def _c1_location(server, proxy):
    # U+009B, the one-character CSI, in UTF-8 (C2 9B) in a Location the program cannot read.
    standard_routes(server)
    server.route(PROD, VERSION_PATH,
                 Reply(redirect=(302, "https://x.tarvex.example:99999/\u00c2\u009b2J")))
    return {}, "/\\xc2\\x9b2J"


def _c1_reason(server, proxy):
    # The reason phrase goes out as Latin-1: a raw 0x9B byte.
    standard_routes(server)
    server.route(FILES, "/Tarvex.pkg", Reply(status=404, reason="Not Found\u009b31m"))
    return {}, "404 Not Found\\x9b31m"


def _bidi_location(server, proxy):
    # A right-to-left override shows ".../\u202egkp.exe" as ".../exe.pkg"; an isolate too.
    standard_routes(server)
    server.route(PROD, VERSION_PATH,
                 Reply(redirect=(302, "https://x.tarvex.example:99999/\u00e2\u0080\u00aegkp"
                                      "\u00e2\u0081\u00a6.exe")))
    return {}, "/\\xe2\\x80\\xaegkp\\xe2\\x81\\xa6.exe"


def _location(server, proxy):
    standard_routes(server)
    server.route(PROD, VERSION_PATH, Reply(redirect=(302, "https://x.tarvex.example:99999/" + RED)))
    return {}, RED_SHOWN


def _connect_reason(server, proxy):
    standard_routes(server)
    proxy.refuse = (403, "Forbidden" + RED + "x")
    return {"https_proxy": P1}, f'Get "{QUERY_URL}": Forbidden{RED_SHOWN}x'


@pytest.mark.parametrize("prepare", [_address, _reason, _c1_location, _c1_reason, _bidi_location,
                                     _location, _connect_reason],
                         ids=["address", "reason", "c1-location", "c1-reason", "bidi-location",
                              "location", "connect-reason"])
def test_server_bytes_stay_on_one_line(mac, server, proxy, prepare):
    env, shown = prepare(server, proxy)
    result = mac.run(*ARGS, env=env)
    assert_one_line_per_message(result)
    assert result.panic is not None and shown in result.panic, result.stderr
    # The line after the panic line is the blank one, then the trace.
    panic_at = result.lines.index("panic: " + result.panic)
    assert result.lines[panic_at + 1] == ""


def test_escaped_address_keeps_its_own_escapes(mac, server):
    # Text already escaped in the address is shown as it is, not escaped twice.
    url = f"https://{FILES}/a%0Ab/missing"
    standard_routes(server, agenturl=url)
    result = mac.run(*ARGS)
    assert f"Downloading agent: {url}" in result.lines, result.stderr


def test_caller_set_proxy_value_stays_on_its_log_line(mac, server):
    # The system's HTTPS proxy is on, so the value the caller set is the one logged in the
    # proxy map: its line feed must not start a line that reads as a log line of its own.
    standard_routes(server)
    mac.scenario = {"services": [service("Wi-Fi", "en0",
                                         https=proxy_setting("proxy.corp.example", 3128))],
                    "devices": {"en0": "active"}}
    value = P1 + "\n2024/01/01 00:00:00 forged\u202e"
    result = mac.run(*ARGS, env={"https_proxy": value})
    assert result.rc == 0, result.stderr  # a value with a line feed is no proxy: direct
    assert result.log == ["Setting Proxy Environment Variables: map[https_proxy:" + P1
                          + "\\x0a2024/01/01 00:00:00 forged\\xe2\\x80\\xae]"], result.stderr
    assert not any(line.startswith("2024/01/01 00:00:00 forged") for line in result.lines)
