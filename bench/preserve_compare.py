#!/usr/bin/env python3
"""Times `merge` abort with `preserve` of an edit to a large file against `git stash push` of the same edit, and
compares the peak memory of each, side by side in one run.

    python3 bench/preserve_compare.py BUILD_DIR [SIZE_MB [REPETITIONS]]

The workspace has a root and two members, each with a "feature" branch: m0000 holds one committed file of SIZE_MB
megabytes (100 by default) and fast-forwards to its feature; m0001's main and feature both changed the same file,
so the `merge` start of "feature" merges m0000 and stops on m0001's conflict. Then the user edits a few bytes in
the middle of the large file in m0000. That stopped state is the pristine copy every run starts from.

The core's side is one `merge` abort with `preserve` through `_qvt_core.call` in a child process of its own: it
stashes the edit in m0000 and takes every member back. Git's side is `git stash push` in m0000 of another copy of
the same state, also a child process. Each side's time is the child's wall time from its start to its end (the
core's child pays the interpreter's start and the module's import; git's pays its own start), and its peak memory
the child's maximum resident set size as `wait4` reports it (the child and the processes it waited for). The
script also gives the peak memory of a plain abort of the same state, which refuses because of the edit, of a child
that only imports the module (the floor of the core's side) and of a child that runs `true` (the floor of any child:
a child's peak counts what it held between its fork and its exec, so this process never loads the module itself;
another child builds the workspace). It prints the median time and the largest peak of each side over the
repetitions, and the ratios core / git.
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

_HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(_HERE))
import synthetic_workspace as sw  # noqa: E402
from compare import built_in_child, isolated_scratch, print_machine  # noqa: E402
from merge_compare import build  # noqa: E402

_MERGE_START, _MERGE_ABORT = 0, 2
_AWAITING_RESOLUTION, _ABORTED = 1, 7
_LARGE = "large.txt"


def _large_template(directory, size_mb):
    """A repository whose one large file is committed on main; "feature" adds a small file (a fast-forward)."""
    directory.mkdir(parents=True)
    sw.git(directory, "init", "-q", "-b", "main")
    with open(directory / _LARGE, "w") as out:
        for _ in range(size_mb):
            out.write(os.urandom(512 * 1024).hex())  # 1 MiB of text, as little compressible as hex is
    sw.git(directory, "add", _LARGE)
    sw.git(directory, "commit", "-q", "-m", "large file")
    sw.git(directory, "checkout", "-q", "-b", "feature")
    (directory / "feature.txt").write_text("feature work\n")
    sw.git(directory, "add", "feature.txt")
    sw.git(directory, "commit", "-q", "-m", "feature work")
    sw.git(directory, "checkout", "-q", "main")
    return sw.git(directory, "rev-parse", "HEAD").strip()


def _conflict_template(directory):
    """A repository whose main and feature both changed f.txt since they split."""
    directory.mkdir(parents=True)
    sw.git(directory, "init", "-q", "-b", "main")
    (directory / "f.txt").write_text("base\n")
    sw.git(directory, "add", "f.txt")
    sw.git(directory, "commit", "-q", "-m", "base")
    sw.git(directory, "checkout", "-q", "-b", "feature")
    (directory / "f.txt").write_text("feature side\n")
    sw.git(directory, "commit", "-q", "-am", "feature side")
    sw.git(directory, "checkout", "-q", "main")
    (directory / "f.txt").write_text("main side\n")
    sw.git(directory, "commit", "-q", "-am", "main side")
    return sw.git(directory, "rev-parse", "HEAD").strip()


def _request(root, request_id, op, preserve=None):
    body = {1: sw.meta(request_id, root), 2: op, 3: "feature" if op == _MERGE_START else None}
    body.update({key: None for key in range(4, 11)})
    body[7] = preserve
    return body


def stopped_state(module, where, size_mb):
    """The pristine stopped state under where/ws: m0000 merged with its large file edited, m0001 conflicted."""
    templates = lambda base, _files: [(base / "template-large", _large_template(base / "template-large", size_mb)),
                                      (base / "template-cf", _conflict_template(base / "template-cf"))]
    root, paths = build(module, where, 2, 0, templates=templates)
    response = sw.call(module, "merge", _request(root, "bench_start", _MERGE_START))
    if response[3] != _AWAITING_RESOLUTION:
        sys.exit(f"the start did not stop on the conflict: {response!r}")
    with open(root / paths[0] / _LARGE, "r+b") as large:
        large.seek(size_mb * 1024 * 1024 // 2)
        large.write(b"an edit by the user in the middle of the file")
    return root, paths


def _child(argv):
    """Runs one side as a child process; answers its wall time, its peak resident set (KiB) and its output."""
    start = time.perf_counter()
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = process.stdout.read()
    err = process.stderr.read()
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    return elapsed, usage.ru_maxrss, process.returncode, out.decode(), err.decode()


def _core_argv(build_dir, root=None, preserve=None):
    """A child that imports the module and, given a root, runs one abort there and prints the answer's state."""
    code = (f"import sys; sys.path[:0] = [{str(_HERE)!r}, {str(build_dir / 'python')!r}]\n"
            "import _qvt_core\n")
    if root is not None:
        code += ("import synthetic_workspace as sw, preserve_compare as pc\n"
                 f"try:\n    print(sw.call(_qvt_core, 'merge', pc._request({str(root)!r}, 'bench_abort', pc._MERGE_ABORT, "
                 f"{preserve!r}))[3])\n"
                 "except RuntimeError as refused:\n    print('refused', getattr(refused, 'code', refused))\n")
    return [sys.executable, "-c", code]


class Sides:
    def __init__(self, build_dir, pristine, member, scratch):
        self._build_dir, self._pristine, self._member, self._scratch = build_dir, pristine, member, scratch
        self._runs = 0

    def fresh_copy(self):
        """A copy of the stopped state, its merged member's index refreshed before the clock (a copy's new
        inodes would otherwise make every side hash every file again)."""
        self._runs += 1
        copy = self._scratch / f"run{self._runs}"
        subprocess.run(["cp", "-a", str(self._pristine), str(copy)], check=True)
        for repository in (copy / "ws", copy / "ws" / self._member):
            subprocess.run(["git", "-C", str(repository), "update-index", "-q", "--refresh"], capture_output=True)
        return copy / "ws"

    def core(self, preserve=True):
        root = self.fresh_copy()
        elapsed, peak, code, out, err = _child(_core_argv(self._build_dir, root, preserve))
        expected = str(_ABORTED) if preserve else "refused"
        if code != 0 or not out.startswith(expected):
            sys.exit(f"the core's abort (preserve={preserve}) answered {out!r} {err!r}")
        if preserve:
            self._check_stashed(root / self._member)
        subprocess.run(["rm", "-rf", str(root.parent)], check=True)
        return elapsed, peak

    def git(self):
        root = self.fresh_copy()
        elapsed, peak, code, out, err = _child(["git", "-C", str(root / self._member), "stash", "push", "-q"])
        if code != 0:
            sys.exit(f"git stash push failed: {err}")
        self._check_stashed(root / self._member)
        subprocess.run(["rm", "-rf", str(root.parent)], check=True)
        return elapsed, peak

    def _check_stashed(self, member):
        """The one stash holds the edited bytes and the checkout is back at its commit."""
        stashed = sw.git(member, "rev-parse", f"stash@{{0}}:{_LARGE}").strip()
        expected = sw.git(self._pristine / "ws" / self._member, "hash-object", _LARGE).strip()
        if stashed != expected or sw.git(member, "status", "--porcelain", "--untracked-files=no"):
            sys.exit(f"the stash in {member} does not hold the edit, or the checkout is not clean")


def _build_child(build_dir, where, size_mb):
    """Run as a child: builds the stopped state under `where` and prints its root and member paths."""
    sys.path.insert(0, str(build_dir / "python"))
    import _qvt_core

    root, paths = stopped_state(_qvt_core, where, size_mb)
    print(json.dumps({"root": str(root), "paths": paths, "module": _qvt_core.__file__}))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir", type=pathlib.Path)
    parser.add_argument("size_mb", type=int, nargs="?", default=100)
    parser.add_argument("repetitions", type=int, nargs="?", default=3)
    parser.add_argument("--build-into", type=pathlib.Path, help=argparse.SUPPRESS)
    args = parser.parse_args()
    build_dir = args.build_dir.resolve()
    if args.build_into is not None:
        _build_child(build_dir, args.build_into, args.size_mb)
        return

    scratch, base = isolated_scratch("qvt-bench-preserve-")
    state, seconds = built_in_child(__file__, build_dir, args.size_mb, "--build-into", base / "pristine")
    root, paths = pathlib.Path(state["root"]), state["paths"]
    print(f"workspace: a merge stopped on its conflict, {args.size_mb} MB file edited in merged member {paths[0]} "
          f"at {root} (built in {seconds:.1f} s)")
    print_machine(state["module"])

    (base / "runs").mkdir()
    sides = Sides(build_dir, root.parent, paths[0], base / "runs")
    _, floor, _, _, _ = _child(["true"])
    _, module_floor, _, _, _ = _child(_core_argv(build_dir))
    core_runs, git_runs = [], []
    for repetition in range(args.repetitions):
        order = (sides.core, sides.git) if repetition % 2 == 0 else (sides.git, sides.core)
        for side in order:
            (core_runs if side == sides.core else git_runs).append(side())
    _, refused_peak = sides.core(preserve=None)

    core_time = statistics.median(run[0] for run in core_runs)
    git_time = statistics.median(run[0] for run in git_runs)
    core_peak = max(run[1] for run in core_runs)
    git_peak = max(run[1] for run in git_runs)
    print(f"time: core abort with preserve {core_time:.2f} s (fastest {min(r[0] for r in core_runs):.2f}), "
          f"git stash push {git_time:.2f} s (fastest {min(r[0] for r in git_runs):.2f}), "
          f"ratio {core_time / git_time:.2f} over {args.repetitions} repetitions")
    print(f"peak memory: core abort with preserve {core_peak / 1024:.1f} MB, git stash push {git_peak / 1024:.1f} MB, "
          f"ratio {core_peak / git_peak:.2f}; refused plain abort {refused_peak / 1024:.1f} MB, ratio "
          f"{refused_peak / git_peak:.2f} (floors: any child {floor / 1024:.1f} MB, a child that only imports the "
          f"module {module_floor / 1024:.1f} MB)")
    print("load average after: {:.2f} {:.2f} {:.2f}".format(*os.getloadavg()))


if __name__ == "__main__":
    main()
