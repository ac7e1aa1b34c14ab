"""Show one kestrun run on a sandboxed Mac behind a corporate proxy; with --probe, what
kestrun-probe reports on that Mac and on one where the run would fail (its text, then its
--summary line), and nothing else.

Run inside a private network namespace:
  unshare --net -- sh -c 'ip link set lo up && exec /usr/bin/python3 tests/e2e/demo.py [--probe]'
"""
import os
import shlex
import sys
import tempfile
from pathlib import Path

import sandbox
import servers
from sandbox import proxy_setting, scutil_proxy, service


def section(title, lines):
    print(f"\n== {title}")
    for line in lines or ["(none)"]:
        print(f"   {line}")


PROBE_IN_SANDBOX = "/opt/kestrun/kestrun-probe"


def show_probe(mac, args, **kwargs):
    binary = sandbox.kestrun_binary().parent / "kestrun-probe"
    print("$ " + shlex.join([PROBE_IN_SANDBOX, *args]))
    result = mac.exec([PROBE_IN_SANDBOX, *args], binds=[("--ro-bind", binary, PROBE_IN_SANDBOX)],
                      **kwargs)
    print(result.stdout, end="")
    if result.stderr:
        print(result.stderr, end="")
    print(f"(exit status {result.rc})\n")


def probe_demo(tmp, server, proxy, pki, args):
    """A healthy Mac, then one behind a proxy that wants credentials, on Ethernet with the
    proxy set on Wi-Fi only, a /Library/Tarvex someone else owns and the wrapper's last run
    failed."""
    print("== a healthy Mac\n")
    healthy = healthy_mac(tmp / "healthy", pki)
    show_probe(healthy, args)
    show_probe(healthy, ["--summary", *args])
    print("== a Mac where the run would fail\n")
    proxy.auth = "alice:s3cret"
    mac = sandbox.Mac(tmp / "failing", pki)
    mac.scenario = {
        "services": [service("Wi-Fi", "en0", https=proxy_setting("proxy.corp.example", 3128)),
                     service("Ethernet", "en1")],
        "devices": {"en0": "inactive", "en1": "active"},
        "scutil": scutil_proxy(),
    }
    tarvex = mac.library / "Tarvex"
    tarvex.mkdir(mode=0o755)
    os.chown(tarvex, 501, 20)
    # What the MDM wrapper wrote after its last run there, which went direct and found the
    # direct way blocked.
    (mac.library / "Logs").mkdir(mode=0o755)
    (mac.library / "Logs/kestrun-mdm.status").write_text(
        "time=2026-12-19T08:00:12Z\nrun=1797667200-5be0c2a1\nstatus=10\nclass=query-transient\n"
        'panic=Get "https://versions.prod.tarvex.example/api/get_latest_agent_version/?orgid=42'
        '&realm=prod&site=main": Failed to connect to versions.prod.tarvex.example port 443 after '
        "3 ms: Couldn't connect to server\n"
        "what=kestrun 0.1.0 (70fbc6bd79d27aa8c84c59ae8d8d290843f9c934) any trusted signer, "
        "http and https\nnote=the version query failed, for now (query-transient): exit status 10\n")
    for options in ([], ["--summary"]):
        show_probe(mac, [*options, *args], env={"https_proxy": "http://proxy.corp.example:3128"})


def healthy_mac(root, pki):
    mac = sandbox.Mac(root, pki)
    mac.scenario = {
        "services": [service("Wi-Fi", "en0", https=proxy_setting("proxy.corp.example", 3128)),
                     service("Thunderbolt Bridge", "bridge0")],
        "devices": {"en0": "active", "bridge0": "inactive"},
        "scutil": scutil_proxy(),
    }
    return mac


def main():
    problem = sandbox.isolation_problem()
    if problem:
        sys.exit(f"demo: {problem}; run it inside `unshare --net` with lo up (see the top of this file)")
    with tempfile.TemporaryDirectory(prefix="kestrun-demo.") as tmp:
        tmp = Path(tmp)
        pki = sandbox.make_pki(tmp / "pki")
        server = servers.HttpsServer(pki).start()
        proxy = servers.ForwardProxy(3128).start()
        try:
            servers.standard_routes(server)
            args = ["realm=prod", "orgid=42", "site=main"]
            if sys.argv[1:] == ["--probe"]:
                probe_demo(tmp, server, proxy, pki, args)
                return
            mac = healthy_mac(tmp / "mac", pki)
            print("$ " + shlex.join([sandbox.BINARY_IN_SANDBOX, *args]))
            try:
                result = mac.run(*args)
            except AssertionError as e:     # no binary yet, or it hung
                sys.exit(f"demo: {e}")
            section("standard error", result.stderr.splitlines())
            print(f"\n== exit status {result.rc}")
            config = mac.config_file()
            section("/Library/Tarvex/config/.tvx_agent_config",
                    None if config is None else config.decode(errors="replace").splitlines())
            section("networksetup / ifconfig calls",
                    [shlex.join([tool, *a]) for tool, a in mac.all_tool_calls()
                     if tool in ("networksetup", "ifconfig")])
            section("pkgutil and installer calls",
                    [f"{shlex.join(c['argv'])}   (https_proxy={c['env'].get('https_proxy')!r}, "
                     f"sha256 {str(c['sha256'])[:16]}...)"
                     for c in mac.calls() if c["tool"] in ("pkgutil", "installer")])
            section("proxy requests", [f"{r.method} {r.target}" for r in proxy.requests])
            section("server requests", [f"{r.method} {'https' if r.tls else 'http'}://{r.host}{r.target} {r.http_version}"
                                        f"  User-Agent={r.headers.get('User-Agent')!r}"
                                        for r in server.requests])
        finally:
            server.stop()
            proxy.stop()


if __name__ == "__main__":
    main()
