"""Peak memory of one kestrun run whose version reply carries a ~100 KB coding list.

libcurl builds one decoder per coding a reply lists, for Content-Encoding when gzip is offered
through CURLOPT_ACCEPT_ENCODING and for Transfer-Encoding always; 7.64.1 (macOS 11's) has no
bound on their number. This prints kestrun's peak resident set for a plain reply, a
"Content-Encoding: gzip,gzip,..." reply and a "Transfer-Encoding: gzip,gzip,..." reply, for
each binary given (for example one built against libcurl 7.64.1, see
shared/tools/build-libcurl.sh, and one against the system's libcurl). It asserts nothing.

Run inside a private network namespace, as root:
  unshare --net -- sh -c 'ip link set lo up && exec /usr/bin/python3 tests/bench/header_memory.py \
      build/kestrun build-c764/kestrun'

Peak memory is getrusage(RUSAGE_SELF) at kestrun's exit, recorded by rusage_preload.c.
"""
import re
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))

import sandbox  # noqa: E402
import servers  # noqa: E402
from bench import fmt_mib, run_in, table  # noqa: E402

# Just under libcurl's 100 KiB bound on one header line.
CODINGS = ",".join(["gzip"] * 20000)
CASES = [
    ("plain reply", {}),
    (f"Content-Encoding: gzip × 20000 ({len(CODINGS)} bytes)", {"Content-Encoding": CODINGS}),
    (f"Transfer-Encoding: gzip × 20000 ({len(CODINGS)} bytes)", {"Transfer-Encoding": CODINGS}),
]
HOST = "versions.prod.tarvex.example"


def libcurl_of(binary):
    """The libcurl the binary loads, as ldd resolves it."""
    out = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
    match = re.search(r"libcurl\S* => (\S+)", out)
    return match.group(1) if match else "?"


def cause(panic):
    """The failure's cause without the "panic: " and the address it names."""
    return re.sub(r'^panic: Get "[^"]*": ', "", panic)[:100]


def main(binaries):
    with tempfile.TemporaryDirectory(prefix="kestrun-header-memory.") as tmp:
        work = Path(tmp)
        pki = sandbox.make_pki(work / "pki")
        preload = work / "rusage.so"
        subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", preload, HERE / "rusage_preload.c"],
                       check=True)
        server = servers.HttpsServer(pki).start()
        rows = []
        try:
            for number, binary in enumerate(binaries):
                binary = Path(binary).resolve()
                for name, headers in CASES:
                    server.reset()
                    # No package address: a run that gets past the reply ends at the download.
                    server.route(HOST, servers.VERSION_PATH,
                                 servers.Reply(json={"agenturl": ""}, headers=headers))
                    mac = sandbox.Mac(work / f"mac{number}-{len(rows)}", pki, binary)
                    mac.bench_preload = preload
                    run = run_in(mac, [sandbox.BINARY_IN_SANDBOX, "realm=prod", "orgid=42"],
                                 binds=[("--ro-bind", binary, sandbox.BINARY_IN_SANDBOX)], timeout=120)
                    record = run.own(sandbox.BINARY_IN_SANDBOX)
                    panic = next((line for _, line in run.lines if line.startswith("panic: ")), "")
                    shown = binary.relative_to(Path.cwd()) if binary.is_relative_to(Path.cwd()) else binary
                    rows.append([shown, libcurl_of(binary), name,
                                 fmt_mib(record["maxrss"]) if record else "?", cause(panic)])
        finally:
            server.stop()
    table(["binary", "libcurl", "reply", "kestrun peak RSS", "how the run ended (panic: Get \"…\": cause)"], rows)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: header_memory.py KESTRUN_BINARY...")
    main(sys.argv[1:])
