#!/usr/bin/env python3
"""Times `log` against `git log` on synthetic histories, side by side in one run.

    python3 bench/log_compare.py BUILD_DIR [MEMBERS [COMMITS [REPETITIONS]]] [--keep DIR]

BUILD_DIR holds the module (BUILD_DIR/python/_qvt_core*.so); build it in Release for figures worth comparing.
Each history is written with `git fast-import`. Cases, each printing the median of both sides and their ratio
(core / git), alternating which side goes first, after one warm-up run of each. A second line gives the median
CPU time of each side (user and system, every thread and every reaped `git` child) and its ratio: on a loaded or
shared machine the wall times follow the load, the CPU times far less.

- log: the whole history of MEMBERS members of COMMITS commits each, commit times interleaved across members,
  read from the spool to its end, against `git log` of every member with the rows merged by a sort on time;
- log-same-second: the same with every commit in one second (the merge keeps every group open until 64
  entries of every other member have gone by); also printed against the first case's core time;
- log-default: the default limit of 50 entries, core alone;
- log-path: one member whose history touches a path in half of its commits (COMMITS / 2 matching), limited
  to that path, against one `git log -- <path>` in that member.
"""

import argparse
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import yaml

from compare import _isolate_git  # one isolated Git for both benchmarks

_HERE = pathlib.Path(__file__).resolve().parent
BASE = 1_700_000_000
LOG_FORMAT = "--format=%H%x1f%P%x1f%an%x1f%ae%x1f%at%x1f%cn%x1f%ce%x1f%ct%x1f%B%x1e"


def _fast_import(directory, commits, time_of, hot_every=0):
    """`commits` commits on main, oldest first; every `hot_every`-th also changes hot/x.txt."""
    subprocess.run(["git", "init", "-q", "-b", "main", str(directory)], check=True)
    chunks = []
    for index in range(commits):
        stamp = time_of(index)
        text = f"change {index} of {directory.name}\n\nbody line for {index}\n"
        chunks.append(f"commit refs/heads/main\nmark :{index + 1}\n"
                      f"author Bench Author <author@example.invalid> {stamp} +0000\n"
                      f"committer Bench Committer <committer@example.invalid> {stamp} +0000\n"
                      f"data {len(text.encode())}\n{text}")
        if index:
            chunks.append(f"from :{index}\n")
        content = f"{index}\n"
        chunks.append(f"M 644 inline f.txt\ndata {len(content)}\n{content}")
        if hot_every and index % hot_every == 0:
            chunks.append(f"M 644 inline hot/x.txt\ndata {len(content)}\n{content}")
        chunks.append("\n")
    # fast-import grows and shrinks its heap at every commit; a larger top pad spares it the brk calls.
    subprocess.run(["git", "-C", str(directory), "fast-import", "--quiet"], input="".join(chunks).encode(),
                   check=True, env=dict(os.environ, MALLOC_TOP_PAD_=str(256 << 20),
                                        MALLOC_TRIM_THRESHOLD_=str(256 << 20)))
    subprocess.run(["git", "-C", str(directory), "reset", "-q", "--hard", "main"], check=True)


def _workspace(module, sw, where, members, commits, same_second, hot_every=0):
    where.mkdir(parents=True)
    root = where / "ws"
    sw.call(module, "create_workspace", {1: sw.meta("bench_create"), 2: str(root), 3: "ws_log_bench"})
    # The root gets one commit of its own, so that its history is read too.
    subprocess.run(["git", "-C", str(root), "add", "-A"], check=True)
    subprocess.run(["git", "-C", str(root), "commit", "-q", "-m", "workspace"], check=True)
    paths = [f"m{index:04d}" for index in range(members)]
    rows = []
    for number, path in enumerate(paths):
        if same_second:
            time_of = lambda index: BASE  # noqa: E731
        else:
            time_of = lambda index, number=number: BASE + index * members + number  # noqa: E731
        _fast_import(root / path, commits, time_of, hot_every if number == 0 else 0)
        rows.append({"id": "mem_" + path, "path": path, "type": "git", "source_id": "src_" + path, "active": True,
                     "remotes": [{"name": "origin", "url": f"https://example.invalid/{path}.git", "fetch": True,
                                  "push": True}]})
    conf = root / "qvt.conf"
    manifest = yaml.safe_load((conf / "qvt.yml").read_text())
    manifest["members"] = rows
    (conf / "qvt.yml").write_text(yaml.safe_dump(manifest, sort_keys=False))
    with open(root / ".git" / "info" / "exclude", "a") as exclude:
        exclude.writelines(f"/{path}/\n" for path in paths)
    return root, paths


def _log_request(sw, rid, root, limit, paths=()):
    meta = sw.meta(rid, root)
    meta[9] = {1: str(root)}
    options = None if limit is None else {key: None for key in range(1, 11)} | {1: limit}
    return {1: meta, 2: None, 3: [], 4: list(paths), 5: options, 6: None}


def _read_spool(module, log_id):
    cursor, count = 0, 0
    while True:
        records, cursor, state = module.log_output_read(log_id, cursor, 1024)
        if state == "eof":
            module.log_output_release(log_id)
            return count
        count += len(records)


class Side:
    counter = 0

    def __init__(self, module, sw, root, limit, expected, paths=()):
        self._module, self._sw, self._root, self._limit = module, sw, root, limit
        self._expected, self._paths = expected, paths

    def __call__(self):
        Side.counter += 1
        response = self._sw.call(self._module, "log",
                                 _log_request(self._sw, f"bench_log_{Side.counter}", self._root, self._limit,
                                              self._paths))
        got = _read_spool(self._module, response[2][1])
        if got != self._expected:
            sys.exit(f"log gave {got} records where {self._expected} were expected")


def _git_merged(directories, path=None):
    def run():
        rows = []
        for directory in directories:
            args = ["git", "-C", str(directory), "log", LOG_FORMAT]
            if path:
                args += ["--", path]
            out = subprocess.run(args, check=True, capture_output=True).stdout
            rows.extend(row.split(b"\x1f") for row in out.split(b"\x1e") if row.strip())
        rows.sort(key=lambda fields: -int(fields[7]))
        return rows
    return run


def _count(directory):
    out = subprocess.run(["git", "-C", str(directory), "rev-list", "--count", "HEAD"], check=True,
                         capture_output=True, text=True).stdout
    return int(out)


def _cpu():
    """User and system CPU seconds of this process and of every child it has waited for."""
    own, children = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


def _measured(function):
    """Wall and CPU seconds of one call; CPU counts every thread and every reaped child, so it holds
    still on a loaded machine where wall time does not."""
    cpu, start = _cpu(), time.perf_counter()
    function()
    return time.perf_counter() - start, _cpu() - cpu


def _compare(name, core, git, git_side, repetitions):
    core()
    git()
    core_runs, git_runs = [], []
    for repetition in range(repetitions):
        if repetition % 2 == 0:
            core_runs.append(_measured(core))
            git_runs.append(_measured(git))
        else:
            git_runs.append(_measured(git))
            core_runs.append(_measured(core))
    core_median, git_median = (statistics.median(wall for wall, _ in runs) for runs in (core_runs, git_runs))
    core_cpu, git_cpu = (statistics.median(cpu for _, cpu in runs) for runs in (core_runs, git_runs))
    print(f"{name}: core {core_median * 1000:.1f} ms (fastest {min(w for w, _ in core_runs) * 1000:.1f}), "
          f"{git_side} {git_median * 1000:.1f} ms (fastest {min(w for w, _ in git_runs) * 1000:.1f}), "
          f"ratio {core_median / git_median:.2f} over {repetitions} repetitions")
    print(f"{name}: CPU (user+system, children included) core {core_cpu * 1000:.1f} ms, "
          f"{git_side} {git_cpu * 1000:.1f} ms, ratio {core_cpu / git_cpu:.2f}")
    return core_median


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir", type=pathlib.Path)
    parser.add_argument("members", type=int, nargs="?", default=20)
    parser.add_argument("commits", type=int, nargs="?", default=2000)
    parser.add_argument("repetitions", type=int, nargs="?", default=5)
    parser.add_argument("--keep", type=pathlib.Path, help="build the workspaces here and leave them")
    args = parser.parse_args()

    sys.path.insert(0, str(args.build_dir.resolve() / "python"))
    sys.path.insert(0, str(_HERE))
    scratch = tempfile.TemporaryDirectory(prefix="qvt-log-bench-")
    where = args.keep if args.keep else pathlib.Path(scratch.name)
    home = pathlib.Path(scratch.name) / "home"
    home.mkdir()
    _isolate_git(home)

    import _qvt_core
    import synthetic_workspace as sw

    start = time.perf_counter()
    spread_root, paths = _workspace(_qvt_core, sw, where / "spread", args.members, args.commits, False)
    same_root, _ = _workspace(_qvt_core, sw, where / "same", args.members, args.commits, True)
    path_root, _ = _workspace(_qvt_core, sw, where / "path", 1, args.commits, False, hot_every=2)
    print(f"histories: {args.members} members x {args.commits} commits, built in {time.perf_counter() - start:.1f} s")
    print(f"module: {_qvt_core.__file__}")
    print(f"cpus usable: {len(os.sched_getaffinity(0))} of {os.cpu_count()}; "
          "load average: {:.2f} {:.2f} {:.2f}".format(*os.getloadavg()))

    # The root's own commits (made by create_workspace) are part of both sides.
    spread_dirs = [spread_root, *(spread_root / p for p in paths)]
    same_dirs = [same_root, *(same_root / p for p in paths)]
    spread = _compare("log", Side(_qvt_core, sw, spread_root, 0, sum(map(_count, spread_dirs))),
                      _git_merged(spread_dirs), "git log of the root and every member, merged by a sort",
                      args.repetitions)
    same = _compare("log-same-second", Side(_qvt_core, sw, same_root, 0, sum(map(_count, same_dirs))),
                    _git_merged(same_dirs), "git log of the root and every member, merged by a sort",
                    args.repetitions)
    print(f"log-same-second against log: core {same / spread:.2f}x")
    default_times = []
    side = Side(_qvt_core, sw, spread_root, None, 50)
    side()
    for _ in range(args.repetitions):
        default_times.append(_measured(side)[0])
    print(f"log-default: core {statistics.median(default_times) * 1000:.1f} ms for 50 entries "
          f"(fastest {min(default_times) * 1000:.1f})")
    matching = (args.commits + 1) // 2
    _compare("log-path", Side(_qvt_core, sw, path_root, 0, matching, paths=["m0000/hot"]),
             _git_merged([path_root / "m0000"], "hot"), "git log -- hot", args.repetitions)
    print("load average after: {:.2f} {:.2f} {:.2f}".format(*os.getloadavg()))


if __name__ == "__main__":
    main()
