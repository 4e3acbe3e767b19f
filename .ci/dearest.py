#!/usr/bin/env python3
"""The dearest tests of the last CTest runs: reads each build's Testing/Temporary/LastTest.log
and prints the N longest tests (wall time as CTest measured it), with the build they ran in. A log
that holds no times (a listing with `ctest -N` rewrites it) gives way to CTestCostData.txt, CTest's
mean time of each test over its runs in that build.

    python3 .ci/dearest.py [-n 15] build [build-sanitize ...]
"""
import argparse
import pathlib
import re
import sys

TESTING = re.compile(r"^\d+/\d+ Testing: (.+)$")
TIME = re.compile(r"^Test time = +([0-9.]+) sec$")


def times(log: pathlib.Path):
    """(name, seconds) of every test the log records, in the order they finished."""
    name = None
    for line in log.read_text(errors="replace").splitlines():
        started = TESTING.match(line)
        if started:
            name = started.group(1)
            continue
        took = TIME.match(line)
        if took and name is not None:
            yield name, float(took.group(1))
            name = None


def mean_times(costs: pathlib.Path):
    """(name, seconds) from CTest's cost data: "<name> <runs> <mean seconds>" a line, up to "---"."""
    for line in costs.read_text(errors="replace").splitlines():
        if line.startswith("---"):
            break
        parts = line.rsplit(" ", 2)
        if len(parts) == 3:
            try:
                yield parts[0], float(parts[2])
            except ValueError:
                continue


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("-n", type=int, default=15)
    parser.add_argument("builds", nargs="+")
    args = parser.parse_args()
    rows = []
    for build in args.builds:
        temporary = pathlib.Path(build) / "Testing" / "Temporary"
        log = temporary / "LastTest.log"
        found = list(times(log)) if log.is_file() else []
        if not found and (temporary / "CTestCostData.txt").is_file():
            found = list(mean_times(temporary / "CTestCostData.txt"))
        if not found:
            print(f"{build}: no test times", flush=True)
        rows.extend((seconds, build, name) for name, seconds in found)
    rows.sort(key=lambda row: row[0], reverse=True)
    print(f"The {min(args.n, len(rows))} dearest of {len(rows)} tests (seconds, build, test):")
    for seconds, build, name in rows[: args.n]:
        print(f"{seconds:9.1f}  {build:<16} {name.split('  # GetParam()')[0]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
