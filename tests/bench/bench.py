"""kestrun benchmarks: prints figures, asserts nothing.

1. Download: the same generated package fetched by a whole kestrun run (quick fake
   pkgutil and installer) and by `curl -sS -o`, direct and through the forward proxy;
   median wall time, throughput ratio and peak resident memory of each.
2. Overhead outside the download: a whole run with a tiny package and 2 or 8 network
   services; kestrun's own CPU time, wall time, time and CPU spent in the tools, tool runs.
3. Startup: kestrun without arguments (exits 2 at once) next to /bin/true, both per
   sandbox launch and per process start inside one sandbox.
4. Proxy auto-configuration: a whole run (tiny package, quick fakes) without a PAC, with a
   PAC address that answers 404, with a generated PAC of 12,000 rules padded to the fetch
   limit of 1 MiB (plain and gzip on the wire), and with the same rules padded to 1.5 MB,
   which the run refuses and goes direct;
   then the evaluator alone (tests/bench/kestrun_pac_bench: start, load, the first, a
   remembered and a second lookup) on the 1 MiB and the 1.5 MB scripts.

Run inside a private network namespace (make bench):
  unshare --net -- sh -c 'ip link set lo up && exec /usr/bin/python3 tests/bench/bench.py'

Variables:
  KESTRUN_BIN          binary to measure (default build/kestrun)
  BENCH_RUNS           runs of each download case of 1 GiB or less (default 5)
  BENCH_LARGE_RUNS     runs of each download case above 1 GiB (default 2)
  BENCH_SIZES          package sizes in MiB (default 64,1024,4096)
  BENCH_OVERHEAD_RUNS  runs of each overhead case (default 10)
  BENCH_STARTUP_RUNS   runs of each startup measurement (default 200)
  BENCH_PAC_RUNS       runs of each PAC case and of the evaluator alone (default 10)
  BENCH_QUICK=1        a quick pass: 1 run, 64 and 256 MiB, 3 overhead, 20 startup and 3 PAC runs
  BENCH_SECTIONS       the sections to run, by name, comma-separated (default
                       startup,overhead,download,pac); BENCH_SECTIONS=pac runs the PAC one alone
  KESTRUN_PAC_BENCH    the evaluator's bench program (default build/tests/bench/kestrun_pac_bench,
                       which `make bench` builds)
  BENCH_TMPDIR         where the sandboxes (and the package files) live (default: $TMPDIR)

Peak memory and own CPU come from getrusage(RUSAGE_SELF) at exit, recorded by
rusage_preload.c (LD_PRELOAD into the measured program and its children), so a
figure belongs to one process and never includes its children.
"""
import datetime
import hashlib
import json
import multiprocessing
import os
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from gzip import compress as gzip_compress
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))

import sandbox  # noqa: E402
import servers  # noqa: E402
from sandbox import proxy_setting, scutil_proxy, service  # noqa: E402

MIB = 1 << 20
FILES_HOST = "files.tarvex.example"
PROXY = "proxy.corp.example:3128"
PRELOAD = "/opt/bench/rusage.so"
PAC_BENCH = HERE.parent.parent / "build" / "tests" / "bench" / "kestrun_pac_bench"
RUSAGE_LOG = "/fake/log/rusage.log"
CURL = "/usr/bin/curl"
QUICK = os.environ.get("BENCH_QUICK") == "1"


def setting(name, default, quick):
    return int(os.environ.get(name) or (quick if QUICK else default))


RUNS = setting("BENCH_RUNS", 5, 1)
LARGE_RUNS = setting("BENCH_LARGE_RUNS", 2, 1)
OVERHEAD_RUNS = setting("BENCH_OVERHEAD_RUNS", 10, 3)
STARTUP_RUNS = setting("BENCH_STARTUP_RUNS", 200, 20)
PAC_RUNS = setting("BENCH_PAC_RUNS", 10, 3)
SECTIONS = (os.environ.get("BENCH_SECTIONS") or "startup,overhead,download,pac").split(",")
SIZES = [int(s) * MIB for s in (os.environ.get("BENCH_SIZES") or ("64,256" if QUICK else "64,1024,4096")).split(",")]


# --- servers, each in its own process so neither waits on the other's interpreter lock ---

def package_path(size):
    return f"/bench/{size}.pkg" if size else "/bench/tiny.pkg"


def _version_reply(request):
    """The version reply names the package of the size asked for in the `pkgsize` argument."""
    query = urllib.parse.parse_qs(request.query or "")
    size = int(query.get("pkgsize", ["0"])[0])
    return servers.Reply(json={"agenturl": f"https://{FILES_HOST}{package_path(size)}"})


def _serve(kind, pki, sizes, pacs, conn):
    if kind == "https":
        server = servers.HttpsServer(pki)
        for realm in ("dev", "stage", "prod"):
            server.route(f"versions.{realm}.tarvex.example", servers.VERSION_PATH, _version_reply)
        server.route(FILES_HOST, package_path(0), servers.Reply(body=servers.PACKAGE))
        for size in sizes:
            server.route(FILES_HOST, package_path(size), servers.Reply(size=size))
        for case in (c for c in pacs if c.script is not None):
            server.route(PAC_HOST, case.path, servers.Reply(
                body=case.script, gzip=case.gzip, headers={"Content-Type": "application/x-ns-proxy-autoconfig"}))
    else:
        server = servers.ForwardProxy(3128)
    server.start()
    conn.send("ready")
    try:
        while True:
            command = conn.recv()
            if command == "stop":
                break
            if command == "take":   # what was asked since the last "take"
                if kind == "https":
                    conn.send([f"{r.method} {r.host}{r.path}" for r in server.requests])
                else:
                    conn.send([f"{r.method} {r.target}" for r in server.requests])
                server.requests.clear()
    except EOFError:        # the bench process went away
        pass
    server.stop()


class ServerProcess:
    def __init__(self, kind, pki, sizes, pacs=()):
        self.conn, child = multiprocessing.Pipe()
        self.process = multiprocessing.get_context("fork").Process(
            target=_serve, args=(kind, pki, sizes, pacs, child), daemon=True)
        self.process.start()
        if not self.conn.poll(30) or self.conn.recv() != "ready":
            raise RuntimeError(f"the {kind} server did not start")

    def take(self):
        self.conn.send("take")
        return self.conn.recv()

    def stop(self):
        try:
            self.conn.send("stop")
        except OSError:
            pass
        self.process.join(10)
        if self.process.is_alive():
            self.process.kill()


# --- running one program in the sandbox ---

class Run:
    def __init__(self, rc, wall, lines, records, rusage, stdout):
        self.rc, self.wall, self.lines, self.records, self.rusage = rc, wall, lines, records, rusage
        self.stdout = stdout

    def mark(self, text):
        """Seconds from the start until the first stderr line starting with `text`, or None."""
        return next((t for t, line in self.lines if line.startswith(text)), None)

    def own(self, program):
        """The rusage record of the first process whose command line starts with `program`."""
        return next((r for r in self.records if r["cmd"].split(" ")[0] == program), None)

    def others(self, program):
        return [r for r in self.records if r["cmd"].split(" ")[0] != program]

    def stderr(self):
        return "\n".join(line for _, line in self.lines)


def read_records(path):
    records = []
    if path.exists():
        for line in path.read_text(errors="replace").splitlines():
            pid, start, end, user, sys_, rss, cmd = line.split("\t", 6)
            records.append({"pid": int(pid), "life": (int(end) - int(start)) / 1e9,
                            "cpu": (int(user) + int(sys_)) / 1e6, "user": int(user) / 1e6,
                            "sys": int(sys_) / 1e6, "maxrss": int(rss) * 1024, "cmd": cmd})
    return records


def run_in(mac, argv, env=None, binds=(), timeout=900):
    """Run argv in mac's sandbox with the rusage preload; stderr lines are time-stamped
    as they arrive. Returns a Run."""
    mac._scenario_file.write_text(json.dumps(mac.scenario))
    mac._scenario_file.chmod(0o644)
    for name in ("calls.jsonl", "rusage.log"):
        (mac.fake_log / name).unlink(missing_ok=True)
    variables = {"LD_PRELOAD": PRELOAD, "KESTRUN_BENCH_RUSAGE": RUSAGE_LOG, **(env or {})}
    cmd = mac._bwrap(variables, False, [("--ro-bind", mac.bench_preload, PRELOAD), *binds]) + list(argv)
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)
    timer = threading.Timer(timeout, lambda: os.killpg(proc.pid, signal.SIGKILL))
    timer.start()
    lines = []
    try:
        for raw in proc.stderr:
            lines.append((time.monotonic() - start, raw.decode(errors="replace").rstrip("\n")))
        stdout = proc.stdout.read().decode(errors="replace")     # a line at most (curl -w)
        _, status, rusage = os.wait4(proc.pid, 0)
        wall = time.monotonic() - start
    finally:
        timer.cancel()
    proc.returncode = os.waitstatus_to_exitcode(status)
    proc.stderr.close()
    proc.stdout.close()
    return Run(proc.returncode, wall, lines, read_records(mac.fake_log / "rusage.log"), rusage, stdout)


def clear_tmp(mac):
    for child in mac.tmp.iterdir():
        if child.is_dir() and not child.is_symlink():
            shutil.rmtree(child)
        else:
            child.unlink()


# --- quick fake pkgutil and installer for the download cases ---

def pkgutil_report():
    """What the harness's fake pkgutil prints for a trusted package, after the name line."""
    chain = ["Developer ID Installer: Example Corp (ABCDE12345)",
             "Developer ID Certification Authority", "Apple Root CA"]
    text = ("   Status: signed by a developer certificate issued by Apple for distribution\n"
            "   Notarization: trusted by the Apple notary service\n"
            "   Signed with a trusted timestamp on: 2024-05-14 09:31:07 +0000\n"
            "   Certificate Chain:\n")
    for n, name in enumerate(chain, 1):
        fingerprint = hashlib.sha256(name.encode()).hexdigest().upper()
        pairs = " ".join(fingerprint[i:i + 2] for i in range(0, 64, 2))
        text += (f"    {n}. {name}\n       Expires: 2031-02-01 22:12:15 +0000\n"
                 f"       SHA256 Fingerprint:\n           {pairs[:71]}\n           {pairs[72:]}\n")
        if n < len(chain):
            text += "       " + "-" * 72 + "\n"
    return text


def write_quick_fakes(directory):
    """sh scripts that answer at once without reading the package (the harness's fakes
    hash the whole file, which would time the fake rather than kestrun)."""
    pkgutil = directory / "pkgutil"
    pkgutil.write_text(
        "#!/bin/sh\n# Benchmark pkgutil: a trusted signature, without reading the package.\n"
        'while [ $# -gt 1 ] && [ "$1" != --check-signature ]; do shift; done\n'
        "printf 'Package \"%s\":\\n' \"${2##*/}\"\n"
        "cat <<'EOF'\n" + pkgutil_report() + "EOF\n")
    installer = directory / "installer"
    installer.write_text(
        "#!/bin/sh\n# Benchmark installer: succeeds at once.\n"
        "echo 'installer: Package name is Tarvex'\necho 'installer: Installing at base path /'\n"
        "echo 'installer: The install was successful.'\n")
    for path in (pkgutil, installer):
        path.chmod(0o755)
    return [("--ro-bind", pkgutil, "/usr/sbin/pkgutil"), ("--ro-bind", installer, "/usr/sbin/installer")]


# --- generated proxy auto-configuration scripts ---

PAC_HOST = "pac.corp.example"
PAC_RULES = 12000
PAC_LIMIT = 1 << 20              # the most decoded bytes a run fetches of a script
PAC_LARGE = 1_500_000


def pac_script(size):
    """A FindProxyForURL of PAC_RULES rules for hosts the run never asks about, each a domain
    and a pattern test, so every lookup runs all of them and falls through to DIRECT; a comment
    block before the function pads the script to exactly `size` bytes."""
    head = '// Generated proxy auto-configuration for the benchmark.\nvar P = "PROXY p:3128";\n'
    rules = "".join(f'if(dnsDomainIs(host,".s{n:05}.example")||shExpMatch(host,"*.c{n:05}.example"))return P;\n'
                    for n in range(1, PAC_RULES + 1))
    body = f"function FindProxyForURL(url, host) {{\n{rules}return \"DIRECT\";\n}}\n"
    room = size - len(head) - len(body)
    if room < 3:
        raise ValueError(f"{PAC_RULES} rules do not fit in {size} bytes")
    line = "// " + "-" * 76 + "\n"
    padding = line * ((room - 3) // len(line))
    padding += "//" + "-" * (room - len(padding) - 3) + "\n"
    script = (head + padding + body).encode()
    assert len(script) == size
    return script


class PacCase:
    """A script the server offers at `path`; with `script` None, the path answers 404."""

    def __init__(self, label, path, script, gzip=False):
        self.label, self.path, self.script, self.gzip = label, path, script, gzip
        self.url = f"http://{PAC_HOST}{path}"
        started = time.perf_counter()
        self.wire = len(gzip_compress(script, mtime=0)) if gzip else len(script or b"")
        self.compress = time.perf_counter() - started     # what the server pays per request


def pac_cases():
    limit, large = pac_script(PAC_LIMIT), pac_script(PAC_LARGE)
    return [PacCase("PAC answering 404", "/missing.pac", None), PacCase("PAC 1 MiB", "/limit.pac", limit),
            PacCase("PAC 1 MiB, gzip", "/limit-gzip.pac", limit, True), PacCase("PAC 1.5 MB", "/large.pac", large)]


# --- figures ---

def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt_s(seconds):
    if seconds is None:
        return "-"
    return f"{seconds:.3f} s" if seconds >= 1 else f"{seconds * 1000:.1f} ms"


def fmt_ms(seconds):
    return "-" if seconds is None else f"{seconds * 1000:.2f} ms"


def fmt_short(seconds):
    """Milliseconds, or microseconds below one."""
    if seconds is None or seconds >= 1e-3:
        return fmt_ms(seconds)
    return f"{seconds * 1e6:.0f} µs"


def fmt_mib(nbytes):
    return "-" if nbytes is None else f"{nbytes / MIB:.1f} MiB"


def fmt_size(size):
    return f"{size // (1 << 30)} GiB" if size >= (1 << 30) and size % (1 << 30) == 0 else f"{size // MIB} MiB"


def table(header, rows):
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" for _ in header) + "|")
    for row in rows:
        print("| " + " | ".join(str(c) for c in row) + " |")
    print()


def load():
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


class Bench:
    def __init__(self, work):
        self.work = work
        self.pki = sandbox.make_pki(work / "pki")
        self.preload = work / "rusage.so"
        subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", self.preload, HERE / "rusage_preload.c"],
                       check=True)
        fakes = work / "fakes"
        fakes.mkdir()
        self.quick_fakes = write_quick_fakes(fakes)
        self.loop = HERE / "spawn_loop.py"
        self.binary = sandbox.kestrun_binary()
        self.pacs = pac_cases()
        self.server = ServerProcess("https", self.pki, SIZES, self.pacs)
        self.proxy = ServerProcess("proxy", self.pki, ())
        self.count = 0

    def stop(self):
        self.server.stop()
        self.proxy.stop()

    def mac(self):
        self.count += 1
        mac = sandbox.Mac(self.work / f"mac{self.count}", self.pki, self.binary)
        mac.bench_preload = self.preload
        return mac

    def kestrun(self, mac, args, binds=(), **kwargs):
        binds = [("--ro-bind", self.binary, sandbox.BINARY_IN_SANDBOX), *binds]
        return run_in(mac, [sandbox.BINARY_IN_SANDBOX, *args], binds=binds, **kwargs)

    # 1. download

    def download_case(self, size, via_proxy, runs):
        mac = self.mac()
        mac.scenario = {
            "services": [service("Wi-Fi", "en0", https=proxy_setting(*PROXY.split(":")) if via_proxy else None)],
            "devices": {"en0": "active"},
            "missing": ["installer", "pkgutil"],      # the quick fakes take their place
        }
        curl_env = {"https_proxy": PROXY} if via_proxy else {}
        url = f"https://{FILES_HOST}{package_path(size)}"
        k_runs, c_runs, problems = [], [], []
        self.server.take()
        self.proxy.take()
        for i in range(runs):
            for who in (("kestrun", "curl") if i % 2 == 0 else ("curl", "kestrun")):
                if who == "kestrun":
                    run = self.kestrun(mac, ["realm=prod", "orgid=42", f"pkgsize={size}"], self.quick_fakes)
                    stored = [p.stat().st_size for p in mac.packages()]
                    ok = run.rc == 0 and run.mark("Agent installed") is not None and stored == [size]
                    (k_runs if ok else problems).append(run if ok else f"kestrun rc {run.rc}, stored {stored}:\n"
                                                        + run.stderr()[-2000:])
                else:
                    (mac.tmp / "curl").mkdir()
                    run = run_in(mac, [CURL, "-sS", "-w", "%{time_total}", "-o", "/tmp/curl/Tarvex.pkg", url],
                                 env=curl_env)
                    out = mac.tmp / "curl" / "Tarvex.pkg"
                    stored = out.stat().st_size if out.exists() else None
                    ok = run.rc == 0 and stored == size
                    (c_runs if ok else problems).append(run if ok else f"curl rc {run.rc}, stored {stored}:\n"
                                                        + run.stderr()[-2000:])
                clear_tmp(mac)
            if problems:
                break
        seen = self.proxy.take()
        connects = sum(1 for r in seen if r.startswith("CONNECT"))
        shutil.rmtree(mac.library.parent)
        return k_runs, c_runs, problems, connects

    def downloads(self):
        print("## 1. Download: kestrun (whole run) and curl -sS -o, same package and server\n")
        rows, notes, peaks = [], [], {}
        for size in SIZES:
            runs = RUNS if size <= (1 << 30) else LARGE_RUNS
            free = shutil.disk_usage(self.work).free
            if free < size + (2 << 30):
                notes.append(f"{fmt_size(size)}: skipped, {free // MIB} MiB free under {self.work}")
                continue
            for via_proxy in (False, True):
                started = time.monotonic()
                k, c, problems, connects = self.download_case(size, via_proxy, runs)
                label = f"{fmt_size(size)} {'proxy' if via_proxy else 'direct'}"
                print(f"   {label}: {len(k)}+{len(c)} runs in {time.monotonic() - started:.0f} s, "
                      f"load {load()}", file=sys.stderr)
                for problem in problems:
                    notes.append(f"{label}: {problem}")
                if via_proxy and connects != len(k) * 2 + len(c):
                    notes.append(f"{label}: the proxy saw {connects} CONNECTs, expected {len(k) * 2 + len(c)}")
                if not k or not c:
                    rows.append([label, f"{len(k)}/{len(c)}"] + ["-"] * 11)
                    continue
                c_wall = median(r.wall for r in c)
                c_xfer = median(float(r.stdout) for r in c)
                k_wall = median(r.wall for r in k)
                k_dl = median(r.mark("Agent download finished") - r.mark("Downloading agent: ") for r in k)
                c_rss = [r.own(CURL)["maxrss"] for r in c]
                k_rss = [r.own(sandbox.BINARY_IN_SANDBOX)["maxrss"] for r in k]
                peaks.setdefault(size, []).extend(k_rss)
                c_cpu = median(r.own(CURL)["cpu"] for r in c)
                k_cpu = median(r.own(sandbox.BINARY_IN_SANDBOX)["cpu"] for r in k)
                rows.append([label, f"{len(k)}", fmt_s(c_wall), fmt_s(c_xfer), f"{size / MIB / c_xfer:.0f}",
                             fmt_s(k_wall), fmt_s(k_dl), f"{size / MIB / k_dl:.0f}",
                             f"**{c_xfer / k_dl:.3f}**", f"{c_wall / k_wall:.3f}",
                             f"{fmt_s(c_cpu)} / {fmt_s(k_cpu)}", fmt_mib(max(c_rss)), fmt_mib(max(k_rss))])
        table(["case", "runs", "curl wall", "curl transfer", "curl MiB/s", "kestrun run wall",
               "kestrun download", "kestrun MiB/s", "download ratio", "whole-run ratio",
               "own CPU curl / kestrun", "curl peak RSS", "kestrun peak RSS"], rows)
        print("Walls and times are medians over the runs; peak RSS is the largest of the runs "
              "(getrusage(RUSAGE_SELF) at exit, children excluded).\n\n"
              "- curl wall: the whole `curl -sS -o` process in the sandbox; curl transfer: its "
              "`-w %{time_total}` (name lookup, connect, TLS handshake and body).\n"
              "- kestrun run wall: the whole run (proxy discovery with the harness's fakes, configuration "
              "file, version query, download, quick fake pkgutil and installer); kestrun download: from "
              "its \"Downloading agent: \" line to \"Agent download finished\" (connect, TLS handshake "
              "and body), time-stamped as the lines arrive.\n"
              "- download ratio = curl transfer / kestrun download, the throughput of kestrun relative "
              "to curl (goal: >= 0.95); whole-run ratio = curl wall / kestrun run wall.\n"
              "- own CPU: user + sys of the curl or kestrun process alone (kestrun's includes its whole "
              "run); the server and proxy are Python and need a core of their own, so on a small or "
              "busy machine the walls also measure them, while CPU per byte is the client's alone.\n")
        if peaks:
            print("kestrun peak RSS by package size (smallest to largest run): "
                  + "; ".join(f"{fmt_size(size)}: {fmt_mib(min(v))} to {fmt_mib(max(v))}"
                              for size, v in sorted(peaks.items())) + "\n")
        for note in notes:
            print(f"- {note}")
        if notes:
            print()

    # 2. overhead outside the download

    def overhead_case(self, services):
        mac = self.mac()
        mac.scenario = {
            "services": [service(f"Ethernet {n}", f"en{n}") for n in range(1, services)]
            + [service("Wi-Fi", "en0", https=proxy_setting(*PROXY.split(":")))],
            "devices": {**{f"en{n}": "inactive" for n in range(1, services)}, "en0": "active"},
        }
        results = []
        for _ in range(OVERHEAD_RUNS):
            run = self.kestrun(mac, ["realm=prod", "orgid=42"])
            calls = mac.calls()
            clear_tmp(mac)
            own = run.own(sandbox.BINARY_IN_SANDBOX)
            if run.rc != 0 or run.mark("Agent installed") is None or own is None:
                return None, f"{services} services: rc {run.rc}\n{run.stderr()[-2000:]}"
            tools = run.others(sandbox.BINARY_IN_SANDBOX)
            total = run.rusage.ru_utime + run.rusage.ru_stime
            results.append({"wall": run.wall, "cpu": own["cpu"], "user": own["user"], "sys": own["sys"],
                            "rss": own["maxrss"], "tools": len(calls), "records": len(tools),
                            "tools_wall": sum(r["life"] for r in tools), "tools_cpu": sum(r["cpu"] for r in tools),
                            "sandbox_cpu": total - own["cpu"] - sum(r["cpu"] for r in tools),
                            "names": sorted({c["tool"] for c in calls})})
        shutil.rmtree(mac.library.parent)
        return results, None

    def overhead(self):
        print("## 2. Overhead outside the download: whole run, tiny package, harness fakes\n")
        rows, notes = [], []
        for services in (2, 8):
            results, problem = self.overhead_case(services)
            if problem:
                notes.append(problem)
                rows.append([services] + ["-"] * 8)
                continue
            med = {key: median(r[key] for r in results) for key in results[0] if key != "names"}
            if any(r["records"] != r["tools"] for r in results):
                notes.append(f"{services} services: rusage records and tool calls differ")
            rows.append([services, len(results), fmt_ms(med["wall"]),
                         f"{fmt_ms(med['cpu'])} ({fmt_ms(med['user'])} + {fmt_ms(med['sys'])})",
                         fmt_mib(med["rss"]), f"{med['tools']:.0f}", fmt_ms(med["tools_wall"]),
                         fmt_ms(med["tools_cpu"]), fmt_ms(med["wall"] - med["tools_wall"])])
        table(["services", "runs", "run wall", "kestrun own CPU (user + sys)", "kestrun peak RSS",
               "tool runs", "time in tools", "tools' CPU", "wall outside the tools"], rows)
        print("Medians. The active service is listed last, with an HTTPS proxy, so every device is "
              "probed with ifconfig and both requests go through the proxy. kestrun own CPU: "
              "getrusage(RUSAGE_SELF), children excluded. Time in tools: sum over the tool processes "
              "of the time from loading to exit (the exec itself, about a millisecond each, is not in "
              "it). The fakes are the harness's own program, so tool times here are those of the fakes, "
              "not of macOS's tools. Wall outside the tools: run wall minus time in tools (sandbox start, "
              "the two HTTPS requests through the proxy, kestrun's own work).\n")
        for note in notes:
            print(f"- {note}")
        if notes:
            print()

    # 3. startup

    def startup(self):
        print("## 3. Startup: kestrun without arguments (\"Realm is required\", exit 2)\n")
        mac = self.mac()
        binds = [("--ro-bind", self.binary, sandbox.BINARY_IN_SANDBOX)]
        launches = {"true": [], "kestrun": []}
        own = []
        for _ in range(STARTUP_RUNS):
            run = run_in(mac, ["/bin/true"], binds=binds)
            assert run.rc == 0, run.stderr()
            launches["true"].append(run.wall)
            run = run_in(mac, [sandbox.BINARY_IN_SANDBOX], binds=binds)
            if run.rc != 2 or not any(line == "panic: Realm is required" for _, line in run.lines):
                print(f"- kestrun without arguments: rc {run.rc}\n{run.stderr()[-2000:]}\n")
                return
            launches["kestrun"].append(run.wall)
            own.append(run.own(sandbox.BINARY_IN_SANDBOX))
        loop_bind = ("--ro-bind", self.loop, "/opt/bench/spawn_loop.py")
        inside = json.loads(self.loop_output(mac, binds, loop_bind))
        shutil.rmtree(mac.library.parent)
        rows = [
            ["/bin/true", fmt_ms(median(launches["true"])), fmt_ms(median(inside["/bin/true"])), "-", "-"],
            ["kestrun", fmt_ms(median(launches["kestrun"])), fmt_ms(median(inside[sandbox.BINARY_IN_SANDBOX])),
             fmt_ms(median(r["cpu"] for r in own)), fmt_mib(median(r["maxrss"] for r in own))],
            ["kestrun − /bin/true", fmt_ms(median(launches["kestrun"]) - median(launches["true"])),
             fmt_ms(median(inside[sandbox.BINARY_IN_SANDBOX]) - median(inside["/bin/true"])), "", ""],
        ]
        table(["program", "per sandbox launch", "per start inside one sandbox", "own CPU", "peak RSS"], rows)
        print(f"Medians of {STARTUP_RUNS} runs each. Per sandbox launch: bwrap with the Mac root, "
              "started and waited for by this script (what the end-to-end tests pay per run). Inside one "
              "sandbox: posix_spawn and wait from a Python loop, without the preload.\n")

    def loop_output(self, mac, binds, loop_bind):
        cmd = mac._bwrap({}, False, [*binds, loop_bind]) + [
            "/usr/bin/python3", "/opt/bench/spawn_loop.py", str(STARTUP_RUNS), "/bin/true,0",
            f"{sandbox.BINARY_IN_SANDBOX},2"]
        return subprocess.run(cmd, capture_output=True, check=True, timeout=600).stdout


    # 4. proxy auto-configuration

    def pac_run(self, mac, case):
        """One whole run on Wi-Fi without a manual proxy; scutil names `case`'s script, or
        no script at all."""
        keys = {} if case is None else {"ProxyAutoConfigEnable": "1", "ProxyAutoConfigURLString": case.url}
        mac.scenario = {"services": [service("Wi-Fi", "en0")], "devices": {"en0": "active"},
                        "scutil": scutil_proxy(keys), "missing": ["installer", "pkgutil"]}
        run = self.kestrun(mac, ["realm=prod", "orgid=42"], self.quick_fakes)
        clear_tmp(mac)
        own = run.own(sandbox.BINARY_IN_SANDBOX)
        ok = run.rc == 0 and run.mark("Agent installed") is not None and own is not None
        messages = [(t, m.group(1)) for t, line in run.lines if (m := sandbox._LOG_LINE.match(line))]
        pac = next(((t, m) for t, m in messages if m.startswith("Proxy auto-configuration")), (None, None))
        found = next((t for t, m in messages if m.startswith("Setting Proxy Environment Variables")), None)
        return {"ok": ok, "run": run, "wall": run.wall, "cpu": own["cpu"] if own else None, "line": pac[1],
                "setup": pac[0] - found if pac[0] is not None and found is not None else None}

    def pac_runs(self):
        mac = self.mac()
        cases = [None, *self.pacs]
        results = {id(c): [] for c in cases}
        problems, fetches = [], {c.path: 0 for c in self.pacs}
        self.server.take()
        for i in range(PAC_RUNS):
            for case in cases if i % 2 == 0 else reversed(cases):
                result = self.pac_run(mac, case)
                if not result["ok"]:
                    problems.append(f"{case.label if case else 'no PAC'}: rc {result['run'].rc}\n"
                                    + result["run"].stderr()[-2000:])
                    continue
                results[id(case)].append(result)
            for request in self.server.take():
                for path in fetches:
                    if request == f"GET {PAC_HOST}{path}":
                        fetches[path] += 1
        shutil.rmtree(mac.library.parent)
        return cases, results, problems, fetches

    def pac_evaluator(self, program, case):
        """kestrun_pac_bench on `case`'s script: its per-run figures in seconds, or an error."""
        path = self.work / case.path.lstrip("/")
        path.write_bytes(case.script)
        done = subprocess.run([program, path, str(PAC_RUNS)], capture_output=True, text=True, timeout=600)
        if done.returncode != 0:
            return None, f"{case.label}: {program.name} exit {done.returncode}: {done.stderr.strip()[-2000:]}"
        runs = [{k: int(v) / 1e6 for k, v in (pair.split("=") for pair in line.split())}
                for line in done.stdout.splitlines()]
        return runs, None

    def pac(self):
        print("## 4. Proxy auto-configuration: a whole run with a 12,000-rule PAC, and the evaluator alone\n")
        cases, results, problems, fetches = self.pac_runs()
        direct = median(r["wall"] for r in results[id(None)])
        rows, lines = [], {}
        for case in cases:
            got = results[id(case)]
            wall = median(r["wall"] for r in got)
            label = case.label if case else "no PAC (direct)"
            size = ("-" if case is None else "none" if case.script is None
                    else f"{len(case.script):,} B ({case.wire:,} B on the wire)")
            rows.append([label, size, len(got), fmt_ms(wall),
                         "-" if None in (case, wall, direct) else f"{(wall - direct) * 1000:+.1f} ms",
                         fmt_ms(median(r["setup"] for r in got)) if case else "-",
                         fmt_ms(median(r["cpu"] for r in got))])
            if case is not None:
                for r in got:
                    lines.setdefault(case.label, set()).add(r["line"])
        table(["case", "script", "runs", "run wall", "wall − direct", "PAC setup", "kestrun own CPU"], rows)
        print("Medians; the cases alternate within each round. Every rule tests a domain and a pattern "
              "for hosts the run never asks about, so each lookup runs all 12,000 and falls through to "
              "DIRECT, and the run goes direct. PAC setup: from the discovery line (\"Setting Proxy "
              "Environment Variables: ...\") to the PAC's own log line, time-stamped as the lines "
              "arrive: scutil, starting the evaluator, the fetch and the load; with a script the server "
              "does not have (404) only scutil, the start and one small request. The two lookups of the "
              "run come later, inside the version query and the download. kestrun own CPU: "
              "getrusage(RUSAGE_SELF) at exit, so without the evaluator's child, which runs the "
              "script.\n")
        for label, seen in lines.items():
            print(f"- {label}: log line {' / '.join(repr(line) for line in sorted(seen, key=str))}")
        for case in self.pacs:
            if case.gzip:
                print(f"- {case.label}: the server compresses the script anew for each request "
                      f"(Python's gzip, {fmt_ms(case.compress)} here), inside that case's PAC setup")
        print("- script fetches the server saw: "
              + ", ".join(f"{c.label} {fetches[c.path]}" for c in self.pacs) + "\n")
        for problem in problems:
            print(f"- {problem}\n")
        program = Path(os.environ.get("KESTRUN_PAC_BENCH") or PAC_BENCH)
        if not program.is_file():
            print(f"- the evaluator alone: no {program}; `make bench` builds it "
                  "(cmake --build --preset default --target kestrun_pac_bench)\n")
            return
        rows, notes = [], []
        for case in (c for c in self.pacs if c.script is not None and not c.gzip):
            runs, problem = self.pac_evaluator(program, case)
            if problem:
                notes.append(problem)
                continue
            rows.append([f"{case.label} ({len(case.script):,} B)", len(runs)]
                        + [fmt_short(median(r[key] for r in runs)) for key in
                           ("start", "load", "first", "cached", "second", "end")])
        table(["script", "runs", "Start", "Load", "first Find", "same address again", "second host",
               "end"], rows)
        print(f"Medians; {program.name} outside the sandbox, as root, so the child switches to nobody as "
              "in a run. Start: fork of the child and its limits; Load: the script sent over the socket, "
              "compiled and its top level run. The Finds go through the run's own RunPac, as a run asks: "
              "the version service's address first, the same address again (answered from what the run "
              "kept, without the child), then the package server's (the script runs again: nothing is "
              "kept between hosts). End: the child ended and waited for.\n")
        for note in notes:
            print(f"- {note}\n")


def machine():
    cpu = next((line.split(":", 1)[1].strip() for line in Path("/proc/cpuinfo").read_text().splitlines()
                if line.startswith("model name")), "?")
    mem = next(line.split(":", 1)[1].strip() for line in Path("/proc/meminfo").read_text().splitlines()
               if line.startswith("MemTotal"))
    curl = subprocess.run([CURL, "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    return [f"date: {datetime.datetime.now().astimezone().isoformat(timespec='seconds')}",
            f"machine: {os.cpu_count()} CPUs ({cpu}), memory {mem}, kernel {platform.release()}",
            f"curl: {curl}", f"load average at start: {load()}"]


def main():
    problem = sandbox.isolation_problem()
    if problem:
        sys.exit(f"bench: {problem}; run it inside `unshare --net` with lo up (see the top of this file)")
    unknown = set(SECTIONS) - {"startup", "overhead", "download", "pac"}
    if unknown:
        sys.exit(f"bench: no section {', '.join(sorted(unknown))} (BENCH_SECTIONS: startup,overhead,download,pac)")
    binary = sandbox.kestrun_binary()
    if not binary.is_file():
        sys.exit(f"bench: no kestrun binary at {binary}: build it or set KESTRUN_BIN")
    print("# kestrun benchmarks\n")
    for line in machine() + [f"kestrun: {binary}", f"runs: download {RUNS} (above 1 GiB: {LARGE_RUNS}), "
                             f"overhead {OVERHEAD_RUNS}, startup {STARTUP_RUNS}, PAC {PAC_RUNS}",
                             f"sections: {','.join(SECTIONS)}"]:
        print(f"- {line}")
    print()
    sys.stdout.flush()
    base = os.environ.get("BENCH_TMPDIR") or None
    with tempfile.TemporaryDirectory(prefix="kestrun-bench.", dir=base) as work:
        bench = Bench(Path(work))
        try:
            # Warm-up: caches of the binary, the fakes and the TLS setup.
            mac = bench.mac()
            mac.scenario = {"services": [service("Wi-Fi", "en0")], "devices": {"en0": "active"}}
            bench.kestrun(mac, ["realm=prod", "orgid=42"])
            parts = {"startup": bench.startup, "overhead": bench.overhead, "download": bench.downloads,
                     "pac": bench.pac}
            for name, part in parts.items():
                if name in SECTIONS:
                    part()
                    sys.stdout.flush()
        finally:
            bench.stop()
    print(f"- load average at the end: {load()}")


if __name__ == "__main__":
    main()
