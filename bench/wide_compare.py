#!/usr/bin/env python3
"""Times `merge` abort with `preserve` in a wide member against `git stash push` of the same edit, and a plain
`merge` abort against the reset `git merge --abort` runs, with the peak memory of each, side by side in one run.

    python3 bench/wide_compare.py BUILD_DIR [FILES [MODIFIED [REPETITIONS]]]

The workspace has a root and two members, each with a "feature" branch: m0000 tracks FILES small files (20,000 by
default, a hundred to a directory) and fast-forwards to its feature; m0001's main and feature both changed the same
file, so the `merge` start of "feature" merges m0000 and stops on m0001's conflict. That stopped state is the
pristine copy of the plain abort; the same state with MODIFIED of m0000's files edited by the user (5,000 by
default, spread over the tree) is the pristine copy of the abort with preserve.

Each side is one child process on a copy of its own, its indexes refreshed before the clock. The abort with
preserve (a `merge` abort through `_qvt_core.call` that stashes the edit in m0000 and takes every member back) is
set against `git stash push` in m0000; the plain abort of the unedited state against `git reset --merge` of m0000
to its commit before the merge (what `git merge --abort` runs). Each side's time is the child's wall time and its
peak memory the child's maximum resident set size as `wait4` reports it. It prints the median time and the largest
peak of each side over the repetitions, and the ratios core / git.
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
from preserve_compare import _child, _conflict_template, _core_argv, _request  # noqa: E402

_MERGE_START = 0
_AWAITING_RESOLUTION, _ABORTED = 1, 7
_PER_DIRECTORY = 100


def _path(index):
    return f"d{index // _PER_DIRECTORY:03d}/f{index:05d}.txt"


def _wide_template(directory, files):
    """A repository of `files` committed small files whose "feature" adds one more (a fast-forward)."""
    directory.mkdir(parents=True)
    sw.git(directory, "init", "-q", "-b", "main")
    sw.git(directory, "config", "gc.auto", "0")  # no repack in the background while the template is copied
    for index in range(files):
        path = directory / _path(index)
        path.parent.mkdir(exist_ok=True)
        path.write_text(f"file {index}\n" * 8)
    sw.git(directory, "add", "-A")
    sw.git(directory, "commit", "-q", "-m", "wide tree")
    sw.git(directory, "checkout", "-q", "-b", "feature")
    (directory / "feature.txt").write_text("feature work\n")
    sw.git(directory, "add", "feature.txt")
    sw.git(directory, "commit", "-q", "-m", "feature work")
    sw.git(directory, "checkout", "-q", "main")
    sw.git(directory, "gc", "-q")
    return sw.git(directory, "rev-parse", "HEAD").strip()


class Sides:
    def __init__(self, build_dir, pristine, edited, member, before, scratch):
        self._build_dir, self._pristine, self._edited, self._member = build_dir, pristine, edited, member
        self._before, self._scratch = before, scratch
        self._runs = 0

    def fresh_copy(self, source):
        """A copy of a stopped state, its indexes refreshed before the clock (a copy's new inodes would
        otherwise make every side hash every file again)."""
        self._runs += 1
        copy = self._scratch / f"run{self._runs}"
        subprocess.run(["cp", "-a", str(source), str(copy)], check=True)
        for repository in (copy / "ws", copy / "ws" / self._member):
            subprocess.run(["git", "-C", str(repository), "update-index", "-q", "--refresh"], capture_output=True)
        return copy / "ws"

    def _run(self, source, argv_of, accept, stashed):
        root = self.fresh_copy(source)
        elapsed, peak, code, out, err = _child(argv_of(root))
        if not accept(code, out):
            sys.exit(f"{argv_of(root)[:3]} answered {code} {out!r} {err!r}")
        self._check(root / self._member, stashed)
        subprocess.run(["rm", "-rf", str(root.parent)], check=True)
        return elapsed, peak

    def core_preserve(self):
        return self._run(self._edited, lambda root: _core_argv(self._build_dir, root, True),
                         lambda code, out: code == 0 and out.strip() == str(_ABORTED), True)

    def git_stash(self):
        return self._run(self._edited, lambda root: ["git", "-C", str(root / self._member), "stash", "push", "-q"],
                         lambda code, out: code == 0, True)

    def core_plain(self):
        return self._run(self._pristine, lambda root: _core_argv(self._build_dir, root, None),
                         lambda code, out: code == 0 and out.strip() == str(_ABORTED), False)

    def git_reset(self):
        return self._run(self._pristine,
                         lambda root: ["git", "-C", str(root / self._member), "reset", "-q", "--merge", self._before],
                         lambda code, out: code == 0, False)

    def _check(self, member, stashed):
        """The checkout is clean; after a preserve the one stash holds the edit, and a plain abort is back at
        the commit before the merge."""
        if sw.git(member, "status", "--porcelain", "--untracked-files=no"):
            sys.exit(f"the checkout of {member} is not clean")
        if stashed:
            changed = sw.git(member, "diff", "--name-only", "stash@{0}^1", "stash@{0}").split()
            if len(changed) != self.modified:
                sys.exit(f"the stash in {member} holds {len(changed)} changed files, not {self.modified}")
        elif sw.git(member, "rev-parse", "HEAD").strip() != self._before:
            sys.exit(f"{member} is not back at {self._before}")


def _build_child(build_dir, where, files, modified):
    """Run as a child: builds both stopped states under `where` and prints their roots, member and commit."""
    sys.path.insert(0, str(build_dir / "python"))
    import _qvt_core

    commits = {}

    def templates(base, count):
        commits["wide"] = _wide_template(base / "template-wide", count)
        return [(base / "template-wide", commits["wide"]), (base / "template-cf", _conflict_template(base / "template-cf"))]

    pristine = where / "pristine"
    root, paths = build(_qvt_core, pristine, 2, files, templates=templates)
    response = sw.call(_qvt_core, "merge", _request(root, "bench_start", _MERGE_START))
    if response[3] != _AWAITING_RESOLUTION:
        sys.exit(f"the start did not stop on the conflict: {response!r}")
    edited = where / "edited"
    subprocess.run(["cp", "-a", str(pristine), str(edited)], check=True)
    step = max(1, files // modified)
    for index in range(0, step * modified, step):
        with open(edited / "ws" / paths[0] / _path(index), "a") as out:
            out.write("an edit by the user\n")
    print(json.dumps({"pristine": str(pristine), "edited": str(edited), "paths": paths, "commit": commits["wide"],
                      "module": _qvt_core.__file__}))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir", type=pathlib.Path)
    parser.add_argument("files", type=int, nargs="?", default=20000)
    parser.add_argument("modified", type=int, nargs="?", default=5000)
    parser.add_argument("repetitions", type=int, nargs="?", default=3)
    parser.add_argument("--build-into", type=pathlib.Path, help=argparse.SUPPRESS)
    args = parser.parse_args()
    build_dir = args.build_dir.resolve()
    if args.modified > args.files:
        sys.exit("MODIFIED cannot exceed FILES")
    if args.build_into is not None:
        _build_child(build_dir, args.build_into, args.files, args.modified)
        return

    scratch, base = isolated_scratch("qvt-bench-wide-")
    state, seconds = built_in_child(__file__, build_dir, args.files, args.modified, "--build-into", base / "states")
    paths = state["paths"]
    print(f"workspace: a merge stopped on its conflict, {args.modified} of {args.files} files edited in merged member "
          f"{paths[0]} at {state['edited']} (built in {seconds:.1f} s)")
    print_machine(state["module"])

    (base / "runs").mkdir()
    sides = Sides(build_dir, pathlib.Path(state["pristine"]), pathlib.Path(state["edited"]), paths[0], state["commit"],
                  base / "runs")
    sides.modified = args.modified
    _, floor, _, _, _ = _child(["true"])
    _, module_floor, _, _, _ = _child(_core_argv(build_dir))
    pairs = {"preserve": ([], [], sides.core_preserve, sides.git_stash), "plain": ([], [], sides.core_plain, sides.git_reset)}
    for repetition in range(args.repetitions):
        for core_runs, git_runs, core, git in pairs.values():
            order = ((core, core_runs), (git, git_runs)) if repetition % 2 == 0 else ((git, git_runs), (core, core_runs))
            for side, runs in order:
                runs.append(side())

    def report(label, git_label, runs):
        core_runs, git_runs = runs[0], runs[1]
        core_time = statistics.median(run[0] for run in core_runs)
        git_time = statistics.median(run[0] for run in git_runs)
        core_peak = max(run[1] for run in core_runs) / 1024
        git_peak = max(run[1] for run in git_runs) / 1024
        print(f"{label}: core {core_time:.2f} s (fastest {min(r[0] for r in core_runs):.2f}), {git_label} {git_time:.2f} s "
              f"(fastest {min(r[0] for r in git_runs):.2f}), ratio {core_time / git_time:.2f}; peak memory core "
              f"{core_peak:.1f} MB, git {git_peak:.1f} MB, ratio {core_peak / git_peak:.2f}")

    report("abort with preserve", "git stash push", pairs["preserve"])
    report("plain abort", "git reset --merge", pairs["plain"])
    print(f"over {args.repetitions} repetitions (floors: any child {floor / 1024:.1f} MB, a child that only imports the "
          f"module {module_floor / 1024:.1f} MB)")
    print("load average after: {:.2f} {:.2f} {:.2f}".format(*os.getloadavg()))


if __name__ == "__main__":
    main()
