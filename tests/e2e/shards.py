"""Runs the end-to-end cases in parallel shards, each a pytest process in a network namespace
of its own (unshare --net, lo up) with its own temporary directory.

    shards.py [--shards N] [--record] [PYTEST_ARGS...]

PYTEST_ARGS select the cases (a file, -k EXPR, -m MARK) as they would for pytest itself; every
selected case runs once, in one shard. The shards are balanced by the cases' recorded durations
(durations.json beside this file; a case not recorded counts as the median), largest first
onto the shard with the least work. --record writes the durations of this run back to that
file (a run of the whole suite also drops the cases that no longer exist). The output ends
with one line "N passed, N failed[, N skipped]" over all shards; the exit status is 0 only when
every shard passed.
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
DURATIONS = HERE / "durations.json"
PYTEST = [sys.executable, "-m", "pytest"]
IN_NETNS = ["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec "$0" "$@"']
# pytest's closing line: "3 failed, 670 passed, 2 skipped in 160.20s (0:02:40)"
COUNTS = re.compile(r"(\d+) (passed|failed|skipped|errors?|xfailed|xpassed|deselected)")


def default_shards():
    # The cases mostly wait (on servers, time limits and child processes), so a shard costs
    # little CPU; on a small machine more shards than cores still pay.
    # The cores this process may run on (taskset, a container's cpuset), not the machine's.
    cores = len(os.sched_getaffinity(0)) or 2
    return 4 if cores <= 4 else min(8, cores // 2)


def collect(selection):
    """The node ids pytest selects for `selection`, in its order."""
    # The whole suite unless the selection names files or cases of its own.
    named = any("::" in arg or (ROOT / arg).exists() for arg in selection if not arg.startswith("-"))
    out = subprocess.run(PYTEST + ["--collect-only", "-q", "-p", "no:cacheprovider"] +
                         ([] if named else [str(HERE)]) + selection,
                         cwd=ROOT, capture_output=True, text=True)
    if out.returncode not in (0, 5):
        sys.stdout.write(out.stdout + out.stderr)
        sys.exit(out.returncode)
    return [line for line in out.stdout.splitlines() if "::" in line and not line.startswith(" ")]


def balance(ids, durations, count):
    """`ids` in at most `count` non-empty shards of about equal recorded time."""
    known = [durations[i] for i in ids if i in durations]
    fallback = statistics.median(known) if known else 1.0
    cost = {i: durations.get(i, fallback) for i in ids}
    shards = [[] for _ in range(min(count, len(ids)))]
    loads = [0.0] * len(shards)
    for case in sorted(ids, key=lambda i: -cost[i]):
        least = loads.index(min(loads))
        shards[least].append(case)
        loads[least] += cost[case]
    order = {case: n for n, case in enumerate(ids)}
    return [sorted(shard, key=order.get) for shard in shards], loads


def counts_of(output):
    """The counts of pytest's closing line in `output`."""
    for line in reversed(output.splitlines()):
        found = COUNTS.findall(line)
        if found and (" in " in line or line.startswith("=")):
            return {("errors" if kind.startswith("error") else kind): int(n) for n, kind in found}
    return {}


def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--shards", type=int, default=int(os.environ.get("E2E_SHARDS", "0") or 0))
    parser.add_argument("--record", action="store_true")
    options, selection = parser.parse_known_args()
    count = options.shards or default_shards()

    ids = collect(selection)
    if not ids:
        print("shards: no end-to-end case selected")
        return 5
    durations = json.loads(DURATIONS.read_text()) if DURATIONS.exists() else {}
    shards, loads = balance(ids, durations, count)
    start = time.monotonic()
    print(f"shards: {len(ids)} cases in {len(shards)} shards "
          f"(recorded {min(loads):.0f} to {max(loads):.0f} s each)", flush=True)

    with tempfile.TemporaryDirectory(prefix="kestrun-e2e-") as work:
        running = []
        for n, shard in enumerate(shards):
            base = Path(work) / f"shard{n}"
            base.mkdir()
            env = dict(os.environ, KESTRUN_E2E_DURATIONS=str(base / "durations.json"))
            log = open(base / "output.txt", "w+")
            argv = IN_NETNS + PYTEST + ["-q", "-p", "no:cacheprovider",
                                        f"--basetemp={base / 'tmp'}"] + shard
            running.append((n, log, subprocess.Popen(argv, cwd=ROOT, env=env, stdout=log,
                                                     stderr=subprocess.STDOUT,
                                                     stdin=subprocess.DEVNULL)))
        totals, failed, measured = {}, [], {}
        for n, log, process in running:
            rc = process.wait()
            log.seek(0)
            output = log.read()
            log.close()
            counts = counts_of(output)
            for kind, value in counts.items():
                totals[kind] = totals.get(kind, 0) + value
            summary = ", ".join(f"{v} {k}" for k, v in counts.items()) or "no summary"
            print(f"shard {n}: exit {rc}, {summary} "
                  f"({time.monotonic() - start:.0f} s in)", flush=True)
            if rc != 0:
                failed.append((n, output))
            recorded = Path(work) / f"shard{n}" / "durations.json"
            if recorded.exists():
                measured.update(json.loads(recorded.read_text()))

    for n, output in failed:
        print(f"\n===== shard {n} output =====\n{output}", end="")
    if options.record and measured:
        durations.update(measured)
        # A run of the whole suite also drops the cases that are gone; a run of a few cases
        # keeps every other case's record.
        kept = {case: round(durations[case], 2) for case in sorted(durations)
                if selection or case in measured or case in ids}
        DURATIONS.write_text(json.dumps(kept, indent=0) + "\n")
    line = f"{totals.get('passed', 0)} passed, {totals.get('failed', 0) + totals.get('errors', 0)} failed"
    if totals.get("skipped"):
        line += f", {totals['skipped']} skipped"
    print(f"\nend to end in {time.monotonic() - start:.0f} s, {len(shards)} shards:")
    print(line)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
