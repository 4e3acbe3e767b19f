#!/usr/bin/env python3
"""Times the member commands on one large member against git's own commands, side by side in one run.

    python3 bench/large_member_compare.py BUILD_DIR [FILES [EDITS [CHANGED [REPETITIONS]]]] [--case NAME]...

The workspace has a root and one member of FILES committed small files (200,000 by default), a hundred to a
directory, written with `git fast-import`; its branch "feature" changes CHANGED of them (50,000 by default). The
edited state has EDITS of the tracked files (10,000 by default) appended to, spread over the tree. Small sizes
make a quick run: `bench/large_member_compare.py build 20000 1000 5000 1`.

The cases, each the core's request through `_qvt_core.call` in this process against git's commands over the
same repositories:

- `status`: `status` of the edited state against `git status --porcelain` of the root and the member;
- `commit`: `commit` with `all` of the edited state against `git status` of the root and the member, `git commit
  -a` in the member and the root's commit of its lock naming the member's new commit;
- `stash`: `stash` push of the edited state against `git stash push`, then `stash` pop against `git stash pop`;
- `materialize`: `materialize` of the branch "feature" on the clean state against `git checkout feature`;
- `materialize-tag`: `materialize` of the tag "feature-tag" (at feature's commit) on the clean state against
  `git checkout --detach feature-tag`.

Every run starts from a copy of its state with the indexes refreshed before the clock (a copy's new inodes would
otherwise make every side hash every file again); both sides are checked to leave the same result. Each
repetition runs both sides once, alternating which goes first, after one uncounted run of each (`--warm-up N` for
N of them). It prints the median of each side and the ratio
of the medians (core / git); where `strace` is installed and `--syscalls` is given, also each side's
`newfstatat`, `openat` and `read` calls of one more run.
"""

import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import cbor2

_HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(_HERE))
import synthetic_workspace as sw  # noqa: E402
from compare import built_in_child, isolated_scratch, print_machine  # noqa: E402

_PER_DIRECTORY = 100
_MESSAGES = {method: (name + "Request", name + "Response")
             for method, name in (("status", "Status"), ("commit", "Commit"), ("stash", "Stash"),
                                  ("materialize", "Materialize"))}
_PAST = time.time() - 7200
_STASH_PUSH, _STASH_POP = 0, 3
_MATERIALIZE_TAG, _MATERIALIZE_BRANCH = 3, 5
_OK, _DIRTY = 1, 6


def _path(index):
    return f"d{index // _PER_DIRECTORY:04d}/f{index:06d}.txt"


def _spread(count, total):
    """`count` indexes spread evenly over `total`."""
    step = max(1, total // max(1, count))
    return range(0, step * count, step)


def _fast_import_stream(files, changed):
    """main: `files` files; feature (a child of main): `changed` of them rewritten."""
    yield b"reset refs/heads/main\ncommit refs/heads/main\nmark :1\n"
    yield b"committer Bench <bench@example.invalid> 1700000000 +0000\ndata 9\nthe tree\n\n"
    for index in range(files):
        body = (f"file {index}\n" * 4).encode()
        yield b"M 100644 inline %s\ndata %d\n%s\n" % (_path(index).encode(), len(body), body)
    yield b"\ncommit refs/heads/feature\nmark :2\n"
    yield b"committer Bench <bench@example.invalid> 1700000100 +0000\ndata 15\nfeature changes\nfrom :1\n"
    for index in _spread(changed, files):
        body = (f"feature {index}\n" * 4).encode()
        yield b"M 100644 inline %s\ndata %d\n%s\n" % (_path(index).encode(), len(body), body)
    yield b"\ndone\n"


def _large_template(directory, files, changed):
    directory.mkdir(parents=True)
    sw.git(directory, "init", "-q", "-b", "main")
    sw.git(directory, "config", "gc.auto", "0")
    importer = subprocess.Popen(["git", "-C", str(directory), "fast-import", "--quiet", "--done"],
                                stdin=subprocess.PIPE)
    buffer = []
    for chunk in _fast_import_stream(files, changed):
        buffer.append(chunk)
        if len(buffer) >= 4096:
            importer.stdin.write(b"".join(buffer))
            buffer.clear()
    importer.stdin.write(b"".join(buffer))
    importer.stdin.close()
    if importer.wait() != 0:
        sys.exit("git fast-import failed")
    sw.git(directory, "reset", "-q", "--hard", "main")
    for dirpath, _, names in os.walk(directory):
        if "/.git" in dirpath or dirpath.endswith("/.git"):
            continue
        for name in names:
            os.utime(os.path.join(dirpath, name), (_PAST, _PAST))
    sw.git(directory, "update-index", "-q", "--refresh")
    return sw.git(directory, "rev-parse", "HEAD").strip()


def _build_child(build_dir, where, files, edits, changed):
    """Run as a child: builds the clean and the edited state under `where` and prints their roots."""
    sys.path.insert(0, str(build_dir / "python"))
    import _qvt_core

    templates = lambda base, count: [(base / "template", _large_template(base / "template", count, changed))]
    clean = where / "clean"
    workspace = sw.build(_qvt_core, clean, 1, files, templates=templates, dirty=False)
    shutil.rmtree(clean / "template")
    member = workspace.members[0]
    sw.git(workspace.root / member, "tag", "feature-tag", "feature")
    sw.git(workspace.root, "add", "-A")
    sw.git(workspace.root, "commit", "-q", "-m", "the workspace")
    edited = where / "edited"
    subprocess.run(["cp", "-a", str(clean), str(edited)], check=True)
    for index in _spread(edits, files):
        path = edited / "ws" / member / _path(index)
        with open(path, "a") as out:
            out.write("an edit by the user\n")
        os.utime(path, (_PAST + 60, _PAST + 60))
    print(json.dumps({"clean": str(clean), "edited": str(edited), "member": member,
                      "module": _qvt_core.__file__}))


class Sides:
    def __init__(self, module, states, member, scratch, edits, changed):
        self._module, self._states, self._member, self._scratch = module, states, member, scratch
        self._edits, self._changed = edits, changed
        self._runs = 0
        self._calls = 0
        self.used = []

    def fresh_copy(self, state):
        self._runs += 1
        copy = self._scratch / f"run{self._runs}"
        subprocess.run(["cp", "-a", str(self._states[state]), str(copy)], check=True)
        for repository in (copy / "ws", copy / "ws" / self._member):
            subprocess.run(["git", "-C", str(repository), "update-index", "-q", "--refresh"], capture_output=True)
        return copy / "ws"

    def done(self, root):
        """A copy is removed after the figures are printed: removing hundreds of thousands of files takes the
        disk from the runs that follow."""
        self.used.append(root.parent)

    def remove_used(self):
        for copy in self.used:
            subprocess.run(["rm", "-rf", str(copy)], check=True)

    def call(self, method, body):
        self._calls += 1
        body[1][1] = f"{body[1][1]}_{self._calls}"  # every request its own id
        request, answer = _MESSAGES[method]
        response = cbor2.loads(self._module.call(method, request, answer, cbor2.dumps(body, canonical=True)))
        envelope = response[1]
        if envelope[1][4] not in (_OK, _DIRTY) or envelope.get(3):
            sys.exit(f"{method} answered {response!r}"[:2000])
        return response

    # status ---------------------------------------------------------------------------------------
    def core_status(self, root):
        self.call("status", {1: sw.meta("bench_status", root), 2: 0, 3: None, 4: None, 5: None})

    def git_status(self, root):
        for repository in (root, root / self._member):
            subprocess.run(["git", "-C", str(repository), "status", "--porcelain"], check=True,
                           stdout=subprocess.DEVNULL)

    # commit ---------------------------------------------------------------------------------------
    def core_commit(self, root):
        self.call("commit", {1: sw.meta("bench_commit", root), 2: "edits", 3: True, 4: None})

    def git_commit(self, root):
        member = root / self._member
        self.git_status(root)
        before = sw.git(member, "rev-parse", "HEAD").strip()
        sw.git(member, "commit", "-q", "-a", "-m", "edits")
        after = sw.git(member, "rev-parse", "HEAD").strip()
        lock = root / "qvt.conf" / "qvt.lock.yml"
        lock.write_text(lock.read_text().replace(before, after))
        sw.git(root, "commit", "-q", "-a", "-m", "edits")

    def check_committed(self, root):
        member = root / self._member
        files = sw.git(member, "diff", "--name-only", "HEAD^", "HEAD").split()
        if len(files) != self._edits or sw.git(member, "status", "--porcelain", "--untracked-files=no"):
            sys.exit(f"the commit in {member} holds {len(files)} files, not {self._edits}, or left changes")
        if sw.git(member, "rev-parse", "HEAD").strip() not in (root / "qvt.conf" / "qvt.lock.yml").read_text():
            sys.exit("the lock does not name the member's new commit")

    # stash ----------------------------------------------------------------------------------------
    def core_stash(self, root, op):
        self.call("stash", {1: sw.meta(f"bench_stash_{op}", root), 2: op, 3: None, 4: None, 5: None, 6: None,
                            7: None, 8: None})

    def git_stash(self, root, op):
        subprocess.run(["git", "-C", str(root / self._member), "stash", "push" if op == _STASH_PUSH else "pop", "-q"],
                       check=True, capture_output=True)

    def check_stashed(self, root):
        member = root / self._member
        files = sw.git(member, "diff", "--name-only", "stash@{0}^1", "stash@{0}").split()
        if len(files) != self._edits or sw.git(member, "status", "--porcelain", "--untracked-files=no"):
            sys.exit(f"the stash in {member} holds {len(files)} files, not {self._edits}, or left changes")

    def check_popped(self, root):
        member = root / self._member
        changed = sw.git(member, "diff", "--name-only").split()
        if len(changed) != self._edits or sw.git(member, "stash", "list"):
            sys.exit(f"the pop in {member} gave back {len(changed)} files, not {self._edits}, or kept its stash")

    # materialize ----------------------------------------------------------------------------------
    def core_materialize(self, root):
        self.call("materialize", {1: sw.meta("bench_materialize", root), 2: {1: _MATERIALIZE_BRANCH, 2: "feature",
                                                                              3: None}})

    def git_checkout(self, root):
        sw.git(root / self._member, "checkout", "-q", "feature")

    def core_materialize_tag(self, root):
        self.call("materialize", {1: sw.meta("bench_materialize_tag", root), 2: {1: _MATERIALIZE_TAG,
                                                                                  2: "feature-tag", 3: None}})

    def git_checkout_tag(self, root):
        sw.git(root / self._member, "checkout", "-q", "--detach", "feature-tag")

    def check_detached(self, root):
        member = root / self._member
        if (sw.git(member, "rev-parse", "HEAD").strip() != sw.git(member, "rev-parse", "feature").strip()
                or sw.git(member, "status", "--porcelain")):
            sys.exit(f"{member} is not a clean checkout of feature-tag")

    def check_switched(self, root):
        member = root / self._member
        if (sw.git(member, "symbolic-ref", "HEAD").strip() != "refs/heads/feature"
                or sw.git(member, "status", "--porcelain")):
            sys.exit(f"{member} is not a clean checkout of feature")


def _timed(action, root):
    start = time.perf_counter()
    action(root)
    return time.perf_counter() - start


def _strace_counts(argv_or_action, root, pid_file):
    """System calls of one side: the side runs while `strace -c -f` is attached to this process."""
    out = pid_file.with_suffix(".strace")
    tracer = subprocess.Popen(["strace", "-c", "-f", "-o", str(out), "-e", "trace=newfstatat,openat,read,lstat,stat",
                               "-p", str(os.getpid())], stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    argv_or_action(root)
    tracer.terminate()
    tracer.wait()
    counts = {}
    for line in out.read_text().splitlines():
        fields = line.split()
        if len(fields) >= 5 and fields[-1] in ("newfstatat", "openat", "read", "lstat", "stat"):
            counts[fields[-1]] = int(fields[3])
    return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir", type=pathlib.Path)
    parser.add_argument("files", type=int, nargs="?", default=200000)
    parser.add_argument("edits", type=int, nargs="?", default=10000)
    parser.add_argument("changed", type=int, nargs="?", default=50000)
    parser.add_argument("repetitions", type=int, nargs="?", default=3)
    parser.add_argument("--case", choices=("status", "commit", "stash", "materialize", "materialize-tag"),
                        action="append")
    parser.add_argument("--warm-up", type=int, default=1, help="uncounted runs of each side before the repetitions")
    parser.add_argument("--syscalls", action="store_true", help="count each side's system calls with strace")
    parser.add_argument("--states", type=pathlib.Path, help="build the states here and leave them; reused if there")
    parser.add_argument("--build-into", type=pathlib.Path, help=argparse.SUPPRESS)
    args = parser.parse_args()
    build_dir = args.build_dir.resolve()
    if args.edits > args.files or args.changed > args.files:
        sys.exit("EDITS and CHANGED cannot exceed FILES")
    if args.build_into is not None:
        _build_child(build_dir, args.build_into, args.files, args.edits, args.changed)
        return

    scratch, base = isolated_scratch("qvt-bench-large-")
    states = args.states.resolve() if args.states else base / "states"
    if args.states and (states / "state.json").exists():
        state, seconds = json.loads((states / "state.json").read_text()), 0.0
    else:
        state, seconds = built_in_child(__file__, build_dir, args.files, args.edits, args.changed, "--build-into",
                                        states)
        (states / "state.json").write_text(json.dumps(state))
    print(f"workspace: one member of {args.files} files, {args.edits} edited; its feature branch changes "
          f"{args.changed} (built in {seconds:.1f} s)")
    sys.path.insert(0, str(build_dir / "python"))
    import _qvt_core
    print_machine(_qvt_core.__file__)
    (base / "runs").mkdir()
    sides = Sides(_qvt_core, {"clean": pathlib.Path(state["clean"]), "edited": pathlib.Path(state["edited"])},
                  state["member"], base / "runs", args.edits, args.changed)

    # Each case: its state, then (label, core step, git step) in the order they run on one copy, then a check of
    # the copy after each step.
    cases = {
        "status": ("edited", [("status", sides.core_status, sides.git_status, None)]),
        "commit": ("edited", [("commit -a", sides.core_commit, sides.git_commit, sides.check_committed)]),
        "stash": ("edited", [("stash push", lambda r: sides.core_stash(r, _STASH_PUSH),
                              lambda r: sides.git_stash(r, _STASH_PUSH), sides.check_stashed),
                             ("stash pop", lambda r: sides.core_stash(r, _STASH_POP),
                              lambda r: sides.git_stash(r, _STASH_POP), sides.check_popped)]),
        "materialize": ("clean", [("materialize branch", sides.core_materialize, sides.git_checkout,
                                   sides.check_switched)]),
        "materialize-tag": ("clean", [("materialize tag", sides.core_materialize_tag, sides.git_checkout_tag,
                                       sides.check_detached)]),
    }
    chosen = args.case or list(cases)
    for name in chosen:
        state_name, steps = cases[name]
        times = {label: ([], []) for label, *_ in steps}
        for repetition in range(args.warm_up + args.repetitions):  # the warm-up runs are not counted
            order = (0, 1) if repetition % 2 == 0 else (1, 0)
            for side in order:
                root = sides.fresh_copy(state_name)
                for label, core, git, check in steps:
                    elapsed = _timed(core if side == 0 else git, root)
                    if check is not None:
                        check(root)
                    if repetition >= args.warm_up:
                        times[label][side].append(elapsed)
                sides.done(root)
        for label, (core_runs, git_runs) in times.items():
            core_time, git_time = statistics.median(core_runs), statistics.median(git_runs)
            print(f"{label}: core {core_time:.2f} s (fastest {min(core_runs):.2f}), git {git_time:.2f} s "
                  f"(fastest {min(git_runs):.2f}), ratio {core_time / git_time:.2f}", flush=True)
        if args.syscalls and shutil.which("strace"):
            for side, side_name in ((0, "core"), (1, "git")):
                root = sides.fresh_copy(state_name)
                for label, core, git, check in steps:
                    counts = _strace_counts(core if side == 0 else git, root, base / f"{name}-{side}")
                    print(f"  {label} {side_name}: " + ", ".join(f"{call} {count}" for call, count in sorted(counts.items())))
                sides.done(root)
    print(f"over {args.repetitions} repetitions")
    print("load average after: {:.2f} {:.2f} {:.2f}".format(*os.getloadavg()), flush=True)
    sides.remove_used()


if __name__ == "__main__":
    main()
