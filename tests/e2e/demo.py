"""Show one kestrun run on a sandboxed Mac behind a corporate proxy.

Run inside a private network namespace:
  unshare --net -- sh -c 'ip link set lo up && exec /usr/bin/python3 tests/e2e/demo.py'
"""
import shlex
import sys
import tempfile
from pathlib import Path

import sandbox
import servers
from sandbox import proxy_setting, service


def section(title, lines):
    print(f"\n== {title}")
    for line in lines or ["(none)"]:
        print(f"   {line}")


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
            mac = sandbox.Mac(tmp / "mac", pki)
            mac.scenario = {
                "services": [service("Wi-Fi", "en0", https=proxy_setting("proxy.corp.example", 3128)),
                             service("Thunderbolt Bridge", "bridge0")],
                "devices": {"en0": "active", "bridge0": "inactive"},
            }
            args = ["realm=prod", "orgid=42", "site=main"]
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
