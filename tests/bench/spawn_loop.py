"""Runs inside one sandbox: starts each program `runs` times in turn (posix_spawn and wait,
standard streams on /dev/null) and prints a JSON object: program -> list of wall seconds.

  spawn_loop.py RUNS PROGRAM[,EXPECTED_STATUS] ...
"""
import json
import os
import sys
import time


def main():
    runs = int(sys.argv[1])
    programs = [arg.rsplit(",", 1) if "," in arg else [arg, "0"] for arg in sys.argv[2:]]
    null = os.open("/dev/null", os.O_RDWR)
    actions = [(os.POSIX_SPAWN_DUP2, null, fd) for fd in (0, 1, 2)]
    times = {path: [] for path, _ in programs}
    for _ in range(runs):
        for path, expected in programs:
            start = time.perf_counter()
            pid = os.posix_spawn(path, [path], {}, file_actions=actions)
            _, status = os.waitpid(pid, 0)
            times[path].append(time.perf_counter() - start)
            if os.waitstatus_to_exitcode(status) != int(expected):
                sys.exit(f"{path}: exit status {os.waitstatus_to_exitcode(status)}, expected {expected}")
    print(json.dumps(times))


if __name__ == "__main__":
    main()
