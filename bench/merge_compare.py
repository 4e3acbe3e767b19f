#!/usr/bin/env python3
"""Times a workspace-wide merge by the core against the same merge done with git, side by side in one run.

    python3 bench/merge_compare.py BUILD_DIR [MEMBERS [REPETITIONS]] [--files F] [--abort]

The workspace has MEMBERS members and a root, each with a "feature" branch: even members are one commit
behind it (a fast-forward), odd members diverged from it on another file (a clean true merge), and the
root's "feature" is its main. The core's side is one `merge` start of "feature" through `_qvt_core.call`,
which merges every member, records the new commits in the root's lock, commits them and archives its
record. Git's side is the same work done by hand: `git merge --no-edit feature` in every member one after
the other, then the lock rewritten with the members' new HEADs and committed in the root.

A merge changes the repositories, so every run of either side starts from its own `cp -a` copy of the
pristine workspace, its indexes' cached file stat data refreshed, made before the clock starts. It prints the median (and fastest) time of each side
and the ratio of the medians (core / git), and the core's time per member, which shows what rewriting
the record at every step costs as the workspace grows.

With --abort it then builds the same workspace with three members in ten conflicting (each conflicting member's
main changed the file its feature adds) and times, on a fresh copy each repetition, the core's start, which merges
every member and stops at the conflicts, and the abort from there, which rolls every member back: its time per
member, and against the start's.
"""

import argparse
import os
import pathlib
import resource
import shutil
import statistics
import subprocess
import sys
import time

import yaml

_HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(_HERE))
import synthetic_workspace as sw  # noqa: E402

_MERGE_START = 0
_MERGE_ABORT = 2
_AWAITING_RESOLUTION = 1  # the response's lifecycle states
_COMPLETED = 6
_ABORTED = 7


def _template(directory, files, diverged, conflicting=False):
    """A repository of `files` committed files whose "feature" branch adds one file; when `diverged`, main
    also gained a commit on another file since the branches split; when `conflicting`, on that same file."""
    directory.mkdir(parents=True)
    sw.git(directory, "init", "-q", "-b", "main")
    for index in range(files):
        (directory / f"f{index:04d}.txt").write_text(f"file {index}\n")
    sw.git(directory, "add", "-A")
    sw.git(directory, "commit", "-q", "-m", "template")
    sw.git(directory, "checkout", "-q", "-b", "feature")
    (directory / "feature.txt").write_text("feature work\n")
    sw.git(directory, "add", "feature.txt")
    sw.git(directory, "commit", "-q", "-m", "feature work")
    sw.git(directory, "checkout", "-q", "main")
    if diverged:
        changed = "feature.txt" if conflicting else "main.txt"
        (directory / changed).write_text("main work\n")
        sw.git(directory, "add", changed)
        sw.git(directory, "commit", "-q", "-m", "main work")
    sw.git(directory, "gc", "-q")
    return sw.git(directory, "rev-parse", "HEAD").strip()


def _merge_templates(where, files):
    """Even members a fast-forward, odd members a clean true merge."""
    return [(where / f"template-{int(diverged)}", _template(where / f"template-{int(diverged)}", files, diverged))
            for diverged in (False, True)]


def _abort_templates(where, files):
    """Three members in ten conflict; of the others, half fast-forward and half make a clean true merge."""
    fast_forward = (where / "template-ff", _template(where / "template-ff", files, False))
    true_merge = (where / "template-tm", _template(where / "template-tm", files, True))
    conflict = (where / "template-cf", _template(where / "template-cf", files, True, conflicting=True))
    return [conflict, fast_forward, true_merge] * 3 + [fast_forward]


def build(module, where, members, files, templates=_merge_templates):
    """The pristine workspace under where/ws, clean, its root committed with a "feature" branch at main;
    its root and its members' paths in manifest order."""
    workspace = sw.build(module, where, members, files, templates=templates, dirty=False)
    sw.git(workspace.root, "add", "-A")
    sw.git(workspace.root, "commit", "-q", "-m", "workspace")
    sw.git(workspace.root, "branch", "feature")
    return workspace.root, workspace.members


class Sides:
    def __init__(self, module, pristine, paths, scratch):
        self._module, self._pristine, self._paths, self._scratch = module, pristine, paths, scratch
        self._runs = 0
        self.core_cpu = []  # (user, system) seconds of each timed core merge call
        self.git_cpu = []  # (user, system) seconds of the git processes of each timed git side

    def fresh_copy(self):
        self._runs += 1
        copy = self._scratch / f"run{self._runs}"
        subprocess.run(["cp", "-a", str(self._pristine), str(copy)], check=True)
        # A copy has new inodes and change times, so every index entry's cached stat data no longer
        # matches and each status would hash every file again until an index is refreshed (the
        # pristine workspace's are fresh). Refreshing them here, before the clock, makes the copy
        # the pristine workspace again for both sides.
        for repository in [copy / "ws", *(copy / "ws" / path for path in self._paths)]:
            sw.git(repository, "update-index", "-q", "--refresh")
        return copy

    def core(self, root):
        request = {1: sw.meta(f"bench_merge_{self._runs}", root), 2: _MERGE_START, 3: "feature"}
        request.update({key: None for key in range(4, 11)})
        before = resource.getrusage(resource.RUSAGE_SELF)
        response = sw.call(self._module, "merge", request)
        after = resource.getrusage(resource.RUSAGE_SELF)
        self.core_cpu.append((after.ru_utime - before.ru_utime, after.ru_stime - before.ru_stime))
        if response[3] != _COMPLETED:
            sys.exit(f"the core's merge did not complete: {response!r}")

    def start_then_abort(self, root):
        """The start, which stops at the conflicts, and the abort from there: their times."""
        timings = []
        for op, request_id, state in ((_MERGE_START, "start", _AWAITING_RESOLUTION), (_MERGE_ABORT, "abort", _ABORTED)):
            request = {1: sw.meta(f"bench_{request_id}_{self._runs}", root), 2: op, 3: "feature" if op == _MERGE_START else None}
            request.update({key: None for key in range(4, 11)})
            start = time.perf_counter()
            response = sw.call(self._module, "merge", request)
            timings.append(time.perf_counter() - start)
            if response[3] != state:
                sys.exit(f"the core's {request_id} ended in state {response[3]}, not {state}: {response!r}")
        return timings

    def git(self, root):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        self._git(root)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        self.git_cpu.append((after.ru_utime - before.ru_utime, after.ru_stime - before.ru_stime))

    def _git(self, root):
        lock_path = root / "qvt.conf" / "qvt.lock.yml"
        lock = yaml.safe_load(lock_path.read_text())
        for path in self._paths:
            member = root / path
            sw.git(member, "merge", "-q", "--no-edit", "feature")
            lock["members"]["mem_" + path]["commit"] = sw.git(member, "rev-parse", "HEAD").strip()
        sw.git(root, "merge", "-q", "--no-edit", "feature")
        lock_path.write_text(yaml.safe_dump(lock, sort_keys=False))
        sw.git(root, "add", "qvt.conf/qvt.lock.yml")
        sw.git(root, "commit", "-q", "-m", "merge feature")

    def timed(self, side):
        root = self.fresh_copy() / "ws"
        start = time.perf_counter()
        side(root)
        elapsed = time.perf_counter() - start
        shutil.rmtree(root.parent)
        return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir", type=pathlib.Path)
    parser.add_argument("members", type=int, nargs="?", default=100)
    parser.add_argument("repetitions", type=int, nargs="?", default=5)
    parser.add_argument("--files", type=int, default=20, help="committed files per member")
    parser.add_argument("--abort", action="store_true",
                        help="also time an abort: three members in ten conflict, the start stops, the abort "
                             "rolls every member back")
    args = parser.parse_args()

    sys.path.insert(0, str(args.build_dir.resolve() / "python"))
    from compare import isolated_scratch, print_machine
    scratch, base = isolated_scratch("qvt-bench-merge-")

    import _qvt_core

    start = time.perf_counter()
    root, paths = build(_qvt_core, base / "pristine", args.members, args.files)
    print(f"workspace: {args.members} members x {args.files} files at {root} "
          f"(built in {time.perf_counter() - start:.1f} s)")
    print_machine(_qvt_core.__file__)

    sides = Sides(_qvt_core, root.parent, paths, base)
    sides.timed(sides.core)
    sides.timed(sides.git)
    sides.core_cpu.clear()  # the warm-up runs are not measured
    sides.git_cpu.clear()
    core_times, git_times = [], []
    for repetition in range(args.repetitions):
        order = (sides.core, sides.git) if repetition % 2 == 0 else (sides.git, sides.core)
        for side in order:
            (core_times if side == sides.core else git_times).append(sides.timed(side))
    core, git = statistics.median(core_times), statistics.median(git_times)
    print(f"merge: core {core * 1000:.1f} ms (fastest {min(core_times) * 1000:.1f}, "
          f"{core * 1000 / args.members:.2f} ms per member), sequential git merge and root commit "
          f"{git * 1000:.1f} ms (fastest {min(git_times) * 1000:.1f}), ratio {core / git:.2f} over "
          f"{args.repetitions} repetitions at {args.members} members")
    # CPU time of the core's own merge call (in this process): what a loaded machine does not inflate.
    user = statistics.median(cpu[0] for cpu in sides.core_cpu)
    system = statistics.median(cpu[1] for cpu in sides.core_cpu)
    git_user = statistics.median(cpu[0] for cpu in sides.git_cpu)
    git_system = statistics.median(cpu[1] for cpu in sides.git_cpu)
    print(f"merge CPU: core user {user * 1000:.1f} ms, system {system * 1000:.1f} ms; git processes user "
          f"{git_user * 1000:.1f} ms, system {git_system * 1000:.1f} ms; ratio of user+system "
          f"{(user + system) / (git_user + git_system):.2f} (medians over {args.repetitions} repetitions at "
          f"{args.members} members)")
    if args.abort:
        _abort_case(_qvt_core, base, args)
    print("load average after: {:.2f} {:.2f} {:.2f}".format(*os.getloadavg()))


def _abort_case(module, base, args):
    where = base / "pristine-abort"
    root, paths = build(module, where, args.members, args.files, templates=_abort_templates)
    sides = Sides(module, root.parent, paths, base / "abort-runs")
    (base / "abort-runs").mkdir()
    starts, aborts = [], []
    for repetition in range(args.repetitions + 1):  # the first is a warm-up
        copy = sides.fresh_copy()
        start, abort = sides.start_then_abort(copy / "ws")
        shutil.rmtree(copy)
        if repetition:
            starts.append(start)
            aborts.append(abort)
    start, abort = statistics.median(starts), statistics.median(aborts)
    conflicting = sum(1 for index in range(args.members) if index % 10 in (0, 3, 6))
    print(f"abort: {conflicting} of {args.members} members conflicting; start to the stop {start * 1000:.1f} ms, "
          f"abort from the stop {abort * 1000:.1f} ms (fastest {min(aborts) * 1000:.1f}, "
          f"{abort * 1000 / args.members:.2f} ms per member), abort / start {abort / start:.2f} over "
          f"{args.repetitions} repetitions at {args.members} members")


if __name__ == "__main__":
    main()
