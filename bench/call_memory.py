#!/usr/bin/env python3
"""Measures what a long-lived process keeps of its calls: many calls of one method in one process, in one run.

    python3 bench/call_memory.py BUILD_DIR [CALLS [MEMBERS [FILES]]] [--case status] [--keep DIR]

BUILD_DIR holds the module (BUILD_DIR/python/_qvt_core*.so); build it in Release for figures worth comparing. The
workspace is the synthetic one of compare.py (MEMBERS members of FILES files, each with a changed and an untracked
file). Each case makes 50 warm-up calls, then CALLS calls, and prints how much the process grew over them, per
call: its resident memory (VmRSS) and the heap the allocator holds in use (mallinfo2), beside the encoded size of
what the calls leave to be read back (their records), and the ratio of the growth to the goal of 8 KiB a call.

- status: `status` with the workspace summary; it registers no operation, so it leaves nothing;
- diff: `diff` of the working tree, its whole patch log read and its stream ended; the process keeps the log,
  whose records are counted;
- log: `log` of the whole history, its spool read to the end and released; it leaves nothing;
- merge-status: `merge` status with no merge open; its operation's record (events, result, merge response) stays
  and is counted;
- status-threads: `status` from 8 threads at once, CALLS in all (each thread's allocator arena grows too).
"""

import argparse
import ctypes
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time

from compare import _diff_request, _isolate_git

_HERE = pathlib.Path(__file__).resolve().parent
GOAL = 8 * 1024  # bytes a call, the record included
WARM_UP = 50
THREADS = 8


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


_libc = ctypes.CDLL("libc.so.6")
_libc.mallinfo2.restype = _MallInfo2


def _heap_in_use():
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


def _resident():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmRSS:"))


class Calls:
    """One request of each method, numbered afresh at every call; each answers the bytes it leaves behind."""

    def __init__(self, module, sw, root):
        self._module, self._sw, self._root = module, sw, root
        self._count = 0
        self._lock = threading.Lock()

    def _rid(self, stem):
        with self._lock:
            self._count += 1
            return f"bench_{stem}_{self._count}"

    def status(self):
        self._sw.call(self._module, "status", {1: self._sw.meta(self._rid("status"), self._root), 2: 0, 3: None,
                                               4: None, 5: None})
        return 0

    def diff(self):
        response = self._sw.call(self._module, "diff", _diff_request(self._sw, self._rid("diff"), self._root))
        log_id, cursor, kept = response[5][1], 0, 0
        while True:
            records, cursor, state = self._module.diff_log_read(log_id, "bench", cursor, 4096)
            kept += sum(map(len, records))
            if state != "data":
                if state != "eof":
                    sys.exit(f"diff log ended {state}")
                self._module.diff_log_end_stream(log_id, "bench")
                return kept

    def log(self):
        meta = self._sw.meta(self._rid("log"), self._root)
        meta[9] = {1: str(self._root)}
        response = self._sw.call(self._module, "log", {1: meta, 2: None, 3: [], 4: [], 5: None, 6: None})
        log_id, cursor = response[2][1], 0
        while True:
            _records, cursor, state = self._module.log_output_read(log_id, cursor, 1024)
            if state == "eof":
                self._module.log_output_release(log_id)
                return 0

    def merge_status(self):
        rid = self._rid("merge")
        body = {1: self._sw.meta(rid, self._root), 2: 3, 3: None, 4: None} | {key: None for key in range(5, 11)}
        self._sw.call(self._module, "merge", body)
        operation = "op_" + rid
        events, _ = self._module.wait_events(operation, 0, 0)
        return (sum(map(len, events)) + len(self._module.operation_result(operation))
                + len(self._module.merge_operation_response(operation)))


def _measure(name, one, calls, threads=1):
    for _ in range(WARM_UP):
        one()
    resident, heap = _resident(), _heap_in_use()
    start = time.perf_counter()
    kept = [0] * threads

    def run(index):
        for _ in range(calls // threads + (index < calls % threads)):
            kept[index] += one()

    workers = [threading.Thread(target=run, args=(index,)) for index in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    took = time.perf_counter() - start
    resident_grown, heap_grown = (_resident() - resident) / calls, (_heap_in_use() - heap) / calls
    print(f"{name}: {calls} calls in {took:.1f} s, grew {resident_grown / 1024:.2f} KiB a call resident "
          f"({(_resident() - resident) / (1 << 20):.1f} MiB in all), {heap_grown / 1024:.2f} KiB a call of heap in "
          f"use; records {sum(kept) / calls / 1024:.2f} KiB a call; resident growth / goal of "
          f"{GOAL // 1024} KiB a call {max(resident_grown, 0) / GOAL:.3f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir", type=pathlib.Path)
    parser.add_argument("calls", type=int, nargs="?", default=10_000)
    parser.add_argument("members", type=int, nargs="?", default=2)
    parser.add_argument("files", type=int, nargs="?", default=100)
    cases = ["status", "diff", "log", "merge-status", "status-threads"]
    parser.add_argument("--case", choices=cases, action="append")
    parser.add_argument("--keep", type=pathlib.Path, help="build the workspace here and leave it")
    args = parser.parse_args()

    sys.path.insert(0, str(args.build_dir.resolve() / "python"))
    sys.path.insert(0, str(_HERE))
    scratch = tempfile.TemporaryDirectory(prefix="qvt-memory-bench-")
    where = args.keep if args.keep else pathlib.Path(scratch.name) / "bench"
    home = pathlib.Path(scratch.name) / "home"
    home.mkdir()
    _isolate_git(home)

    import _qvt_core
    import synthetic_workspace as sw

    workspace = sw.build(_qvt_core, where, args.members, args.files)
    # The root's own commit, so that `log` reads a history there too.
    subprocess.run(["git", "-C", str(workspace.root), "add", "-A"], check=True)
    subprocess.run(["git", "-C", str(workspace.root), "commit", "-q", "-m", "workspace"], check=True)
    print(f"workspace: {args.members} members x {args.files} files at {workspace.root}")
    print(f"module: {_qvt_core.__file__}")
    print(f"cpus usable: {len(os.sched_getaffinity(0))} of {os.cpu_count()}; "
          "load average: {:.2f} {:.2f} {:.2f}".format(*os.getloadavg()))
    print(f"resident at start: {_resident() / (1 << 20):.1f} MiB")

    calls = Calls(_qvt_core, sw, workspace.root)
    runs = {"status": (calls.status, 1), "diff": (calls.diff, 1), "log": (calls.log, 1),
            "merge-status": (calls.merge_status, 1), "status-threads": (calls.status, THREADS)}
    for name in args.case or cases:
        one, threads = runs[name]
        _measure(name, one, args.calls, threads)
    print(f"resident at the end: {_resident() / (1 << 20):.1f} MiB")
    print("load average after: {:.2f} {:.2f} {:.2f}".format(*os.getloadavg()))


if __name__ == "__main__":
    main()
