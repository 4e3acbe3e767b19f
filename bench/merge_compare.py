#!/usr/bin/env python3
"""Times a workspace-wide merge by the core against the same merge done with git, side by side in one run.

    python3 bench/merge_compare.py BUILD_DIR [MEMBERS [REPETITIONS]] [--files F]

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
"""

import argparse
import os
import pathlib
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import yaml

_HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(_HERE))
import synthetic_workspace as sw  # noqa: E402

_MERGE_START = 0
_COMPLETED = 6  # the response's lifecycle state


def _template(directory, files, diverged):
    """A repository of `files` committed files whose "feature" branch adds one file; when `diverged`, main
    also gained a commit on another file since the branches split."""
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
        (directory / "main.txt").write_text("main work\n")
        sw.git(directory, "add", "main.txt")
        sw.git(directory, "commit", "-q", "-m", "main work")
    sw.git(directory, "gc", "-q")
    return sw.git(directory, "rev-parse", "HEAD").strip()


def _merge_templates(where, files):
    """Even members a fast-forward, odd members a clean true merge."""
    return [(where / f"template-{int(diverged)}", _template(where / f"template-{int(diverged)}", files, diverged))
            for diverged in (False, True)]


def build(module, where, members, files):
    """The pristine workspace under where/ws, clean, its root committed with a "feature" branch at main;
    its root and its members' paths in manifest order."""
    workspace = sw.build(module, where, members, files, templates=_merge_templates, dirty=False)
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
    args = parser.parse_args()

    sys.path.insert(0, str(args.build_dir.resolve() / "python"))
    scratch = tempfile.TemporaryDirectory(prefix="qvt-bench-merge-")
    base = pathlib.Path(scratch.name)
    (base / "home").mkdir()
    from compare import _isolate_git
    _isolate_git(base / "home")

    import _qvt_core

    start = time.perf_counter()
    root, paths = build(_qvt_core, base / "pristine", args.members, args.files)
    print(f"workspace: {args.members} members x {args.files} files at {root} "
          f"(built in {time.perf_counter() - start:.1f} s)")
    print(f"module: {_qvt_core.__file__}")
    print(f"cpus usable: {len(os.sched_getaffinity(0))} of {os.cpu_count()}; "
          "load average: {:.2f} {:.2f} {:.2f}".format(*os.getloadavg()))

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
    print("load average after: {:.2f} {:.2f} {:.2f}".format(*os.getloadavg()))


if __name__ == "__main__":
    main()
