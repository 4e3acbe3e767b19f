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
pristine workspace, made before the clock starts. It prints the median (and fastest) time of each side
and the ratio of the medians (core / git), and the core's time per member, which shows what rewriting
the record at every step costs as the workspace grows.
"""

import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import cbor2
import yaml

_HERE = pathlib.Path(__file__).resolve().parent
_MERGE_START = 0
_COMPLETED = 6  # the response's lifecycle state


def _git(directory, *args):
    return subprocess.run(["git", "-C", str(directory), *args], check=True, capture_output=True,
                          text=True).stdout


def _meta(request_id, root=None):
    workspace = {1: str(root), 2: None} if root is not None else None
    return {1: request_id, 2: "bench", 3: workspace, 4: None, 5: None, 6: None, 7: None, 8: None,
            9: None}


def _call(module, method, request, response, message):
    return cbor2.loads(module.call(method, request, response, cbor2.dumps(message, canonical=True)))


def _template(directory, files, diverged):
    """A repository of `files` committed files whose "feature" branch adds one file; when `diverged`, main
    also gained a commit on another file since the branches split."""
    directory.mkdir(parents=True)
    _git(directory, "init", "-q", "-b", "main")
    for index in range(files):
        (directory / f"f{index:04d}.txt").write_text(f"file {index}\n")
    _git(directory, "add", "-A")
    _git(directory, "commit", "-q", "-m", "template")
    _git(directory, "checkout", "-q", "-b", "feature")
    (directory / "feature.txt").write_text("feature work\n")
    _git(directory, "add", "feature.txt")
    _git(directory, "commit", "-q", "-m", "feature work")
    _git(directory, "checkout", "-q", "main")
    if diverged:
        (directory / "main.txt").write_text("main work\n")
        _git(directory, "add", "main.txt")
        _git(directory, "commit", "-q", "-m", "main work")
    _git(directory, "gc", "-q")
    return _git(directory, "rev-parse", "HEAD").strip()


def build(module, where, members, files):
    """The pristine workspace under where/ws, its members' paths in manifest order."""
    root = where / "ws"
    _call(module, "create_workspace", "CreateWorkspaceRequest", "CreateWorkspaceResponse",
          {1: _meta("bench_create"), 2: str(root), 3: "ws_bench"})
    heads = {diverged: _template(where / f"template-{int(diverged)}", files, diverged) for diverged in (False, True)}
    paths = [f"m{index:04d}" for index in range(members)]
    manifest_rows, lock_rows = [], {}
    for index, path in enumerate(paths):
        diverged = index % 2 == 1
        subprocess.run(["cp", "-a", str(where / f"template-{int(diverged)}"), str(root / path)], check=True)
        member_id = "mem_" + path
        manifest_rows.append({"id": member_id, "path": path, "type": "git", "source_id": "src_" + path,
                              "active": True,
                              "remotes": [{"name": "origin", "url": f"https://example.invalid/{path}.git",
                                           "fetch": True, "push": True}]})
        lock_rows[member_id] = {"path": path, "source_id": "src_" + path, "source_kind": "git",
                                "commit": heads[diverged], "branch": "main", "detached": False, "dirty": False,
                                "materialized": True}
    conf = root / "qvt.conf"
    manifest = yaml.safe_load((conf / "qvt.yml").read_text())
    manifest["members"] = manifest_rows
    (conf / "qvt.yml").write_text(yaml.safe_dump(manifest, sort_keys=False))
    lock = yaml.safe_load((conf / "qvt.lock.yml").read_text())
    lock["members"] = lock_rows
    (conf / "qvt.lock.yml").write_text(yaml.safe_dump(lock, sort_keys=False))
    with open(root / ".git" / "info" / "exclude", "a") as exclude:
        exclude.writelines(f"/{path}/\n" for path in paths)
    _git(root, "add", "-A")
    _git(root, "commit", "-q", "-m", "workspace")
    _git(root, "branch", "feature")
    return root, paths


class Sides:
    def __init__(self, module, pristine, paths, scratch):
        self._module, self._pristine, self._paths, self._scratch = module, pristine, paths, scratch
        self._runs = 0

    def fresh_copy(self):
        self._runs += 1
        copy = self._scratch / f"run{self._runs}"
        subprocess.run(["cp", "-a", str(self._pristine), str(copy)], check=True)
        return copy

    def core(self, root):
        request = {1: _meta(f"bench_merge_{self._runs}", root), 2: _MERGE_START, 3: "feature"}
        request.update({key: None for key in range(4, 11)})
        response = _call(self._module, "merge", "MergeRequest", "MergeResponse", request)
        if response[3] != _COMPLETED:
            sys.exit(f"the core's merge did not complete: {response!r}")

    def git(self, root):
        lock_path = root / "qvt.conf" / "qvt.lock.yml"
        lock = yaml.safe_load(lock_path.read_text())
        for path in self._paths:
            member = root / path
            _git(member, "merge", "-q", "--no-edit", "feature")
            lock["members"]["mem_" + path]["commit"] = _git(member, "rev-parse", "HEAD").strip()
        _git(root, "merge", "-q", "--no-edit", "feature")
        lock_path.write_text(yaml.safe_dump(lock, sort_keys=False))
        _git(root, "add", "qvt.conf/qvt.lock.yml")
        _git(root, "commit", "-q", "-m", "merge feature")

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
    sys.path.insert(0, str(_HERE))
    scratch = tempfile.TemporaryDirectory(prefix="qvt-bench-merge-")
    base = pathlib.Path(scratch.name)
    (base / "home").mkdir()
    from compare import _isolate_git
    _isolate_git(base / "home")

    import _qvt_core

    start = time.perf_counter()
    (base / "pristine").mkdir()
    root, paths = build(_qvt_core, base / "pristine", args.members, args.files)
    print(f"workspace: {args.members} members x {args.files} files at {root} "
          f"(built in {time.perf_counter() - start:.1f} s)")
    print(f"module: {_qvt_core.__file__}")
    print(f"cpus usable: {len(os.sched_getaffinity(0))} of {os.cpu_count()}; "
          "load average: {:.2f} {:.2f} {:.2f}".format(*os.getloadavg()))

    sides = Sides(_qvt_core, root.parent, paths, base)
    sides.timed(sides.core)
    sides.timed(sides.git)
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
    print("load average after: {:.2f} {:.2f} {:.2f}".format(*os.getloadavg()))


if __name__ == "__main__":
    main()
