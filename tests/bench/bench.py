"""kestrun benchmarks: prints figures, asserts nothing.

1. Download: the same generated package fetched by a whole kestrun run (quick fake
   pkgutil and installer) and by `curl -sS -o`, direct and through the forward proxy;
   median wall time, throughput ratio and peak resident memory of each.
2. Overhead outside the download: a whole run with a tiny package and 2 or 8 network
   services; kestrun's own CPU time, wall time, time and CPU spent in the tools, tool runs.
3. Startup: kestrun without arguments (exits 2 at once) next to /bin/true, both per
   sandbox launch and per process start inside one sandbox.

Run inside a private network namespace (make bench):
  unshare --net -- sh -c 'ip link set lo up && exec /usr/bin/python3 tests/bench/bench.py'

Variables:
  KESTRUN_BIN          binary to measure (default build/kestrun)
  BENCH_RUNS           runs of each download case of 1 GiB or less (default 5)
  BENCH_LARGE_RUNS     runs of each download case above 1 GiB (default 2)
  BENCH_SIZES          package sizes in MiB (default 64,1024,4096)
  BENCH_OVERHEAD_RUNS  runs of each overhead case (default 10)
  BENCH_STARTUP_RUNS   runs of each startup measurement (default 200)
  BENCH_QUICK=1        a quick pass: 1 run, 64 and 256 MiB, 3 overhead and 20 startup runs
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
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))

import sandbox  # noqa: E402
import servers  # noqa: E402
from sandbox import proxy_setting, service  # noqa: E402

MIB = 1 << 20
FILES_HOST = "files.tarvex.example"
PROXY = "proxy.corp.example:3128"
PRELOAD = "/opt/bench/rusage.so"
RUSAGE_LOG = "/fake/log/rusage.log"
CURL = "/usr/bin/curl"
QUICK = os.environ.get("BENCH_QUICK") == "1"


def setting(name, default, quick):
    return int(os.environ.get(name) or (quick if QUICK else default))


RUNS = setting("BENCH_RUNS", 5, 1)
LARGE_RUNS = setting("BENCH_LARGE_RUNS", 2, 1)
OVERHEAD_RUNS = setting("BENCH_OVERHEAD_RUNS", 10, 3)
STARTUP_RUNS = setting("BENCH_STARTUP_RUNS", 200, 20)
SIZES = [int(s) * MIB for s in (os.environ.get("BENCH_SIZES") or ("64,256" if QUICK else "64,1024,4096")).split(",")]


# --- servers, each in its own process so neither waits on the other's interpreter lock ---

def package_path(size):
    return f"/bench/{size}.pkg" if size else "/bench/tiny.pkg"


def _version_reply(request):
    """The version reply names the package of the size asked for in the `pkgsize` argument."""
    query = urllib.parse.parse_qs(request.query or "")
    size = int(query.get("pkgsize", ["0"])[0])
    return servers.Reply(json={"agenturl": f"https://{FILES_HOST}{package_path(size)}"})


def _serve(kind, pki, sizes, conn):
    if kind == "https":
        server = servers.HttpsServer(pki)
        for realm in ("dev", "stage", "prod"):
            server.route(f"versions.{realm}.tarvex.example", servers.VERSION_PATH, _version_reply)
        server.route(FILES_HOST, package_path(0), servers.Reply(body=servers.PACKAGE))
        for size in sizes:
            server.route(FILES_HOST, package_path(size), servers.Reply(size=size))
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
    def __init__(self, kind, pki, sizes):
        self.conn, child = multiprocessing.Pipe()
        self.process = multiprocessing.get_context("fork").Process(
            target=_serve, args=(kind, pki, sizes, child), daemon=True)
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
        self.server = ServerProcess("https", self.pki, SIZES)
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
              "- kestrun run wall: the whole run (proxy discovery with the Python fakes, configuration "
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
              "it). The fakes are Python scripts, so tool times here are those of the fakes, not of "
              "macOS's tools. Wall outside the tools: run wall minus time in tools (sandbox start, "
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
    binary = sandbox.kestrun_binary()
    if not binary.is_file():
        sys.exit(f"bench: no kestrun binary at {binary}: build it or set KESTRUN_BIN")
    print("# kestrun benchmarks\n")
    for line in machine() + [f"kestrun: {binary}", f"runs: download {RUNS} (above 1 GiB: {LARGE_RUNS}), "
                             f"overhead {OVERHEAD_RUNS}, startup {STARTUP_RUNS}"]:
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
            for part in (bench.startup, bench.overhead, bench.downloads):
                part()
                sys.stdout.flush()
        finally:
            bench.stop()
    print(f"- load average at the end: {load()}")


if __name__ == "__main__":
    main()
