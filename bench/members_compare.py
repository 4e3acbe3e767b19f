#!/usr/bin/env python3
"""How the core's cost per member moves with the workspace's size, in one run.

    python3 bench/members_compare.py BUILD_DIR [SMALL [LARGE [FILES [REPETITIONS]]]] [--keep DIR] [--no-clone | --clone-only]

Builds two synthetic workspaces, of SMALL and of LARGE members (FILES tracked files each, clean, the root
committed), and times on each the median of REPETITIONS runs of `status`, `log` (its spool read to the
end), a dry-run `materialize` from the lock, the merge's planning (a dry-run merge start of "main", which
every member and the root are already at), `capture` (which rewrites the lock from every checkout), and
`git status --porcelain` over every member for scale; then one `clone_workspace` of the workspace, whose
members come from their templates by `file://` URLs (with --no-clone, none; with --clone-only, the clone
alone is timed, the quick way to follow the clone's growth). It prints each
command's wall time and processor time (the process's and its children's: the figure a loaded machine
moves least) and the growth of each from the small workspace to the large against the growth of the
members. A command whose cost per member does not grow with the workspace grows as the members do; a
quadratic step shows as that growth times the members' growth again. With --keep, the workspaces stay
in DIR, and a later run given the same DIR and sizes times them again instead of building them anew.
"""

import argparse
import os
import pathlib
import shutil
import resource
import statistics
import subprocess
import sys
import tempfile
import time

_HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(_HERE))
from compare import _isolate_git  # noqa: E402  (one isolated Git for every benchmark)
from log_compare import _read_spool  # noqa: E402


def _cpu():
    """Processor time of this process and of the children it waited for, user and system together."""
    own, children = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


def _median(function, repetitions, warm_up=True):
    """The median wall time and the median processor time of `repetitions` runs, after one warm-up."""
    if warm_up:
        function()  # not counted
    walls, cpus = [], []
    for _ in range(repetitions):
        start, cpu = time.perf_counter(), _cpu()
        function()
        walls.append(time.perf_counter() - start)
        cpus.append(_cpu() - cpu)
    return statistics.median(walls), statistics.median(cpus)


_MERGE_START = 0
_COMPLETED = 6  # the merge response's state of a dry run
_MEMBER_OK = 1  # a member row's status


class Commands:
    """The commands timed, each a callable of no argument over one workspace."""

    counter = 0

    def __init__(self, module, sw, workspace):
        self._module, self._sw, self._ws = module, sw, workspace
        self._clones = []

    def _rid(self, name):
        Commands.counter += 1
        return f"bench_{name}_{Commands.counter}"

    def status(self):
        response = self._sw.call(self._module, "status",
                                 {1: self._sw.meta(self._rid("status"), self._ws.root), 2: 0, 3: None, 4: None, 5: None})
        if len(response[1][2]) != len(self._ws.members):
            sys.exit("status answered a row count other than the members'")

    def log(self):
        meta = self._sw.meta(self._rid("log"), self._ws.root)
        meta[9] = {1: str(self._ws.root)}
        response = self._sw.call(self._module, "log", {1: meta, 2: None, 3: [], 4: [], 5: None, 6: None})
        if response[2] is None:
            sys.exit(f"log answered no spool: {response}")
        _read_spool(self._module, response[2][1])

    def materialize_dry_run(self):
        meta = self._sw.meta(self._rid("materialize"), self._ws.root)
        meta[6] = True
        response = self._sw.call(self._module, "materialize", {1: meta, 2: {1: 0, 2: None, 3: None}})
        if len(response[1][2]) != len(self._ws.members):
            sys.exit("materialize dry run answered a row count other than the members'")

    def merge_plan(self):
        meta = self._sw.meta(self._rid("merge"), self._ws.root)
        meta[6] = True
        request = {1: meta, 2: _MERGE_START, 3: "main"}
        request.update({key: None for key in range(4, 11)})
        response = self._sw.call(self._module, "merge", request)
        if response[3] != _COMPLETED or len(response[6]) != len(self._ws.members) + 1:
            sys.exit(f"the merge's dry run did not plan every member and the root: state {response[3]}")

    def clone_workspace(self):
        destination = self._ws.root.parent / self._rid("clone")
        self._clones.append(destination)
        response = self._sw.call(self._module, "clone_workspace",
                                 {1: self._sw.meta(self._rid("clone")), 2: str(self._ws.root), 3: str(destination)})
        rows = response[1][2]
        if len(rows) != len(self._ws.members) or any(row[4] != _MEMBER_OK for row in rows):
            sys.exit(f"the clone did not materialize every member: {response[1][1]}")

    def remove_clones(self):
        """Removes the clones made. Never inside a time taken: deleting N checkouts one after another in this
        process is no part of the clone (at 10,000 members it took twice as long as the clone itself). And
        only once every size is timed: on an ext4 without a journal (these machines) an inode freed in the
        last minutes is passed over, one by one, by every inode allocation that meets it, so the small
        clone's checkouts deleted just before the large clone would slow the large clone alone."""
        for destination in self._clones:
            shutil.rmtree(destination, ignore_errors=True)
        self._clones.clear()

    def capture(self):
        response = self._sw.call(self._module, "capture", {1: self._sw.meta(self._rid("capture"), self._ws.root)})
        if response[1][1][4] not in (1, 2):
            sys.exit(f"capture answered status {response[1][1][4]}")

    def git_status(self):
        for directory in self._ws.member_dirs():
            subprocess.run(["git", "-C", str(directory), "status", "--porcelain"], check=True,
                           stdout=subprocess.DEVNULL)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("small", nargs="?", type=int, default=1000)
    parser.add_argument("large", nargs="?", type=int, default=4000)
    parser.add_argument("files", nargs="?", type=int, default=10)
    parser.add_argument("repetitions", nargs="?", type=int, default=3)
    parser.add_argument("--keep")
    which = parser.add_mutually_exclusive_group()
    which.add_argument("--no-clone", action="store_true", help="leave the clone out (it costs a clone per member)")
    which.add_argument("--clone-only", action="store_true", help="time the clone alone")
    args = parser.parse_args()

    sys.path.insert(0, str(pathlib.Path(args.build_dir).resolve() / "python"))
    import _qvt_core
    import synthetic_workspace as sw

    where = pathlib.Path(args.keep).resolve() if args.keep else pathlib.Path(tempfile.mkdtemp(prefix="qvt-members-"))
    (where / "home").mkdir(parents=True, exist_ok=True)
    _isolate_git(where / "home")
    print(f"CPUs {len(os.sched_getaffinity(0))}, load {os.getloadavg()[0]:.1f}, files per member {args.files}")
    made = []
    try:
        results = {}
        for members in (args.small, args.large):
            built = where / f"ws{members}" / "built"
            if built.exists():
                # A workspace kept by an earlier run with --keep, built and committed to the end.
                workspace = sw.Workspace(where / f"ws{members}" / "ws", [f"m{i:04d}" for i in range(members)])
            else:
                workspace = sw.build(_qvt_core, where / f"ws{members}", members, args.files, dirty=False,
                                     local_remotes=True)
                sw.git(workspace.root, "add", "-A")
                sw.git(workspace.root, "commit", "-q", "-m", "workspace")
                built.touch()
            commands = Commands(_qvt_core, sw, workspace)
            made.append(commands)
            timed = () if args.clone_only else ("status", "log", "materialize_dry_run", "merge_plan", "capture",
                                                "git_status")
            results[members] = {name: _median(getattr(commands, name), args.repetitions) for name in timed}
            if not args.no_clone:
                # Each clone makes N repositories: one run, no warm-up.
                results[members]["clone_workspace"] = _median(commands.clone_workspace, 1, warm_up=False)
            print(f"{members} members: " + ", ".join(f"{name} {wall:.2f} s ({cpu:.2f} s processor)"
                                                     for name, (wall, cpu) in results[members].items()))
        growth = args.large / args.small
        print(f"members grow {growth:.1f}x; each command's growth, wall time and processor time:")
        for name in results[args.small]:
            (small_wall, small_cpu), (large_wall, large_cpu) = results[args.small][name], results[args.large][name]
            wall, cpu = large_wall / small_wall, large_cpu / small_cpu
            print(f"  {name}: {wall:.1f}x wall ({wall / growth:.2f} of the members' growth), "
                  f"{cpu:.1f}x processor ({cpu / growth:.2f})")
    finally:
        for commands in made:
            commands.remove_clones()
        if not args.keep:
            shutil.rmtree(where, ignore_errors=True)


if __name__ == "__main__":
    main()
