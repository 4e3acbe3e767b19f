#!/usr/bin/env python3
"""Times a `merge` start that stops on a conflict in a large file, and its abort, against `git merge` and
`git merge --abort` of the same member, and compares the peak memory of each, side by side in one run.

    python3 bench/conflict_compare.py BUILD_DIR [SIZE_MB [REPETITIONS]]

The workspace has a root and one member, m0000, whose one committed file is SIZE_MB megabytes of text (100 by
default) in lines of hexadecimal; main and "feature" each rewrote the same line in its middle since they split, so
merging "feature" conflicts on that file. That clean workspace is the pristine copy every run starts from.

The core's side is the `merge` start of "feature" through `_qvt_core.call`, which stops on the conflict, then the
`merge` abort, which takes the member back: two child processes one after the other on one copy. Git's side is
`git merge --no-edit feature` in the member of another copy (which stops on the conflict) then `git merge --abort`,
also two child processes. Each side's time is the sum of its two children's wall times (the core's children pay
the interpreter's start and the module's import), and its peak memory the larger of their maximum resident set
sizes as `wait4` reports them. The script also gives the peak of a child that only imports the module (the floor
of the core's side) and of a child that runs `true`. It prints the median time and the largest peak of each side
and of each step over the repetitions, and the ratios core / git.
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys

_HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(_HERE))
import synthetic_workspace as sw  # noqa: E402
from compare import built_in_child, isolated_scratch, print_machine  # noqa: E402
from merge_compare import build  # noqa: E402
from preserve_compare import _child  # noqa: E402

_MERGE_START, _MERGE_ABORT = 0, 2
_AWAITING_RESOLUTION, _ABORTED = 1, 7
_LARGE = "large.txt"
_LINE = 128  # hexadecimal characters a line, before its line break


def _write_large(path, size_mb, middle):
    """SIZE_MB megabytes of random hexadecimal lines, the same for every call but the middle line."""
    lines = size_mb * 1024 * 1024 // (_LINE + 1)
    generator = __import__("random").Random(97)
    with open(path, "w") as out:
        for number in range(lines):
            if number == lines // 2:
                out.write(middle.ljust(_LINE, ".") + "\n")
            else:
                out.write(generator.randbytes(_LINE // 2).hex() + "\n")


def _template(directory, size_mb):
    """A repository whose main and feature both rewrote the middle line of the large file since they split."""
    directory.mkdir(parents=True)
    sw.git(directory, "init", "-q", "-b", "main")
    _write_large(directory / _LARGE, size_mb, "base")
    sw.git(directory, "add", _LARGE)
    sw.git(directory, "commit", "-q", "-m", "base")
    sw.git(directory, "checkout", "-q", "-b", "feature")
    _write_large(directory / _LARGE, size_mb, "feature side")
    sw.git(directory, "commit", "-q", "-am", "feature side")
    sw.git(directory, "checkout", "-q", "main")
    _write_large(directory / _LARGE, size_mb, "main side")
    sw.git(directory, "commit", "-q", "-am", "main side")
    return sw.git(directory, "rev-parse", "HEAD").strip()


def _request(root, request_id, op):
    body = {1: sw.meta(request_id, root), 2: op, 3: "feature" if op == _MERGE_START else None}
    body.update({key: None for key in range(4, 11)})
    return body


def _core_argv(build_dir, root=None, op=None):
    """A child that imports the module and, given a root, runs one merge call there and prints the answer's state."""
    code = (f"import sys; sys.path[:0] = [{str(_HERE)!r}, {str(build_dir / 'python')!r}]\n"
            "import _qvt_core\n")
    if root is not None:
        code += ("import synthetic_workspace as sw, conflict_compare as cc\n"
                 f"print(sw.call(_qvt_core, 'merge', cc._request({str(root)!r}, 'bench_{op}', {op!r}))[3])\n")
    return [sys.executable, "-c", code]


class Sides:
    def __init__(self, build_dir, pristine, member, main_commit, scratch):
        self._build_dir, self._pristine, self._member = build_dir, pristine, member
        self._main_commit, self._scratch = main_commit, scratch
        self._runs = 0

    def fresh_copy(self):
        """A copy of the pristine workspace, its indexes refreshed before the clock."""
        self._runs += 1
        copy = self._scratch / f"run{self._runs}"
        subprocess.run(["cp", "-a", str(self._pristine), str(copy)], check=True)
        for repository in (copy / "ws", copy / "ws" / self._member):
            subprocess.run(["git", "-C", str(repository), "update-index", "-q", "--refresh"], capture_output=True)
        return copy / "ws"

    def _steps(self, root, steps):
        timings = []
        for name, argv, accept in steps:
            elapsed, peak, code, out, err = _child(argv)
            if not accept(code, out):
                sys.exit(f"{name} answered {code} {out!r} {err!r}")
            timings.append((elapsed, peak))
        self._check_back(root / self._member)
        subprocess.run(["rm", "-rf", str(root.parent)], check=True)
        return timings

    def core(self):
        root = self.fresh_copy()
        return self._steps(root, [
            ("the core's start", _core_argv(self._build_dir, root, _MERGE_START),
             lambda code, out: code == 0 and out.strip() == str(_AWAITING_RESOLUTION)),
            ("the core's abort", _core_argv(self._build_dir, root, _MERGE_ABORT),
             lambda code, out: code == 0 and out.strip() == str(_ABORTED))])

    def git(self):
        root = self.fresh_copy()
        member = str(root / self._member)
        return self._steps(root, [
            ("git merge", ["git", "-C", member, "merge", "-q", "--no-edit", "feature"],
             lambda code, out: code == 1),
            ("git merge --abort", ["git", "-C", member, "merge", "--abort"], lambda code, out: code == 0)])

    def _check_back(self, member):
        """The member is back on main at its commit, its checkout clean."""
        head = sw.git(member, "rev-parse", "HEAD").strip()
        if head != self._main_commit or sw.git(member, "status", "--porcelain", "--untracked-files=no"):
            sys.exit(f"{member} is not back at {self._main_commit} with a clean checkout")


def _build_child(build_dir, where, size_mb):
    """Run as a child: builds the pristine workspace under `where` and prints its root, member and commit."""
    sys.path.insert(0, str(build_dir / "python"))
    import _qvt_core

    commits = {}

    def templates(base, _files):
        commits["main"] = _template(base / "template-large", size_mb)
        return [(base / "template-large", commits["main"])]

    root, paths = build(_qvt_core, where, 1, 0, templates=templates)
    print(json.dumps({"root": str(root), "paths": paths, "commit": commits["main"], "module": _qvt_core.__file__}))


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

    scratch, base = isolated_scratch("qvt-bench-conflict-")
    state, seconds = built_in_child(__file__, build_dir, args.size_mb, "--build-into", base / "pristine")
    root, paths = pathlib.Path(state["root"]), state["paths"]
    print(f"workspace: member {paths[0]} conflicts on a {args.size_mb} MB file when merging \"feature\", at {root} "
          f"(built in {seconds:.1f} s)")
    print_machine(state["module"])

    (base / "runs").mkdir()
    sides = Sides(build_dir, root.parent, paths[0], state["commit"], base / "runs")
    _, floor, _, _, _ = _child(["true"])
    _, module_floor, _, _, _ = _child(_core_argv(build_dir))
    core_runs, git_runs = [], []
    for repetition in range(args.repetitions):
        order = (sides.core, sides.git) if repetition % 2 == 0 else (sides.git, sides.core)
        for side in order:
            (core_runs if side == sides.core else git_runs).append(side())

    def median(runs, step=None):
        return statistics.median(sum(t for t, _ in run) if step is None else run[step][0] for run in runs)

    def peak(runs, step=None):
        return max(max(p for _, p in run) if step is None else run[step][1] for run in runs) / 1024

    core_time, git_time = median(core_runs), median(git_runs)
    print(f"time: core start + abort {core_time:.2f} s (start {median(core_runs, 0):.2f}, abort "
          f"{median(core_runs, 1):.2f}), git merge + git merge --abort {git_time:.2f} s (merge "
          f"{median(git_runs, 0):.2f}, abort {median(git_runs, 1):.2f}), ratio {core_time / git_time:.2f} "
          f"(start {median(core_runs, 0) / median(git_runs, 0):.2f}, abort "
          f"{median(core_runs, 1) / median(git_runs, 1):.2f}) over {args.repetitions} repetitions")
    print(f"peak memory: core {peak(core_runs):.1f} MB (start {peak(core_runs, 0):.1f}, abort {peak(core_runs, 1):.1f}), "
          f"git {peak(git_runs):.1f} MB (merge {peak(git_runs, 0):.1f}, abort {peak(git_runs, 1):.1f}), ratio "
          f"{peak(core_runs) / peak(git_runs):.2f}; above the module's floor {peak(core_runs) - module_floor / 1024:.1f} MB "
          f"(floors: any child {floor / 1024:.1f} MB, a child that only imports the module {module_floor / 1024:.1f} MB)")
    print("load average after: {:.2f} {:.2f} {:.2f}".format(*os.getloadavg()))


if __name__ == "__main__":
    main()
