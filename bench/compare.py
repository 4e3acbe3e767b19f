#!/usr/bin/env python3
"""Times the core against git on the same synthetic workspace, side by side in one run.

    python3 bench/compare.py BUILD_DIR [MEMBERS [FILES [REPETITIONS]]] [--case status] [--keep DIR]

BUILD_DIR is a build directory holding the module (BUILD_DIR/python/_qvt_core*.so); build it in
Release for figures worth comparing. Each repetition runs both sides once, alternating which goes
first; one warm-up run of each is not counted. It prints the median and the fastest run of each side
and the ratio of the medians (core / git).

A case is a name, a request to the core and the git commands over the same repositories; add one
to CASES to compare another command. `diff` reads the whole patch log; `diff-wide` builds a second,
one-member workspace with 2,000 changed files in one directory; `diff-large` one with a single file of
about 57 MB in which one line changed. Where `strace` is installed, `diff-wide` also prints the system
calls per changed file of both sides.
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

_HERE = pathlib.Path(__file__).resolve().parent


class StatusCase:
    """`status` with the workspace summary against `git status --porcelain` over the root and every
    member, one after the other."""

    name = "status"
    git_side = "sequential git status --porcelain"

    def __init__(self, module, workspace):
        import synthetic_workspace as sw
        self._call = lambda rid: sw.call(module, "status", {1: sw.meta(rid, workspace.root), 2: 0, 3: None,
                                                             4: None, 5: None})
        self._directories = [workspace.root, *workspace.member_dirs()]
        self._members = len(workspace.members)
        self._count = 0

    def core(self):
        self._count += 1
        response = self._call(f"bench_status_{self._count}")
        rows = response[1][2]
        if len(rows) != self._members or any(row[4] != 1 or not row[8][11] for row in rows):
            sys.exit("status answered rows other than one dirty observed row per member")

    def git(self):
        for directory in self._directories:
            subprocess.run(["git", "-C", str(directory), "status", "--porcelain"], check=True,
                           stdout=subprocess.DEVNULL)


def _diff_request(sw, rid, root):
    meta = sw.meta(rid, root)
    meta[9] = {1: str(root)}
    return {1: meta, 2: None, 3: [], 4: [], 5: None, 6: None, 7: None, 8: None}


def _read_whole_log(module, log_id):
    """Every record of the log, in batches, until its end; answers the number of records."""
    cursor, count = 0, 0
    while True:
        records, cursor, state = module.diff_log_read(log_id, "bench", cursor, 4096)
        if state != "data":
            if state != "eof":
                sys.exit(f"diff log ended {state}")
            return count
        count += len(records)


class DiffCase:
    """`diff` of the working tree with its whole patch log read, against `git diff` over the root and
    every member, one after the other."""

    name = "diff"
    git_side = "sequential git diff"

    def __init__(self, module, workspace):
        import synthetic_workspace as sw
        self._module = module
        self._call = lambda rid: sw.call(module, "diff", _diff_request(sw, rid, workspace.root))
        self._directories = [workspace.root, *workspace.member_dirs()]
        self._members = len(workspace.members)
        self._count = 0

    def core(self):
        self._count += 1
        response = self._call(f"bench_diff_{self._count}")
        if response[3][4] < self._members:
            sys.exit("diff found fewer changed files than members")
        if _read_whole_log(self._module, response[5][1]) != 3 * response[3][4]:
            sys.exit("diff log does not hold three records per changed file")

    def git(self):
        for directory in self._directories:
            subprocess.run(["git", "-C", str(directory), "diff", "--no-ext-diff"], check=True,
                           stdout=subprocess.DEVNULL)


class WideDiffCase:
    """`diff` of one member with 2,000 changed files in one directory against one `git diff` there: the
    per-file rendering must not grow with the number of files changed."""

    name = "diff-wide"
    git_side = "git diff"
    FILES = 2000

    def __init__(self, module, workspace):
        import synthetic_workspace as sw
        self._module = module
        where = workspace.root.parent / "wide"
        wide = sw.build(module, where, 1, 1)
        member = wide.member_dirs()[0]
        folder = member / "many"
        folder.mkdir()
        for index in range(self.FILES):
            (folder / f"f{index:05d}.txt").write_text(f"line {index}\n" * 3)
        sw.git(member, "add", "-A")
        sw.git(member, "commit", "-q", "-m", "many")
        for index in range(self.FILES):
            (folder / f"f{index:05d}.txt").write_text(f"line {index}\n" * 3 + "changed\n")
        sw.git(member, "update-index", "-q", "--refresh")
        self._root = wide.root
        self._member = member
        self._call = lambda rid: sw.call(module, "diff", _diff_request(sw, rid, wide.root))
        self._count = 0

    def core(self):
        self._count += 1
        response = self._call(f"bench_wide_{self._count}")
        if response[3][4] < self.FILES:
            sys.exit("diff found fewer changed files than were changed")
        _read_whole_log(self._module, response[5][1])

    def git(self):
        for directory in (self._root, self._member):
            subprocess.run(["git", "-C", str(directory), "diff", "--no-ext-diff"], check=True,
                           stdout=subprocess.DEVNULL)

    def syscalls(self, build_dir):
        """System calls per changed file of each side, counted by `strace -f -c`: unlike the times,
        the counts do not move with the machine's load. The core's side is one call in a fresh
        interpreter less the same interpreter making no call (start-up and module import)."""
        script = ("import sys; sys.path[:0] = [sys.argv[1], sys.argv[2]]\n"
                  "import pathlib, _qvt_core, compare, synthetic_workspace as sw\n"
                  "root = pathlib.Path(sys.argv[3])\n"
                  "for index in range(int(sys.argv[4])):\n"
                  "    response = sw.call(_qvt_core, 'diff', compare._diff_request(sw, f'bench_calls_{index}', root))\n"
                  "    compare._read_whole_log(_qvt_core, response[5][1])\n")
        python = [sys.executable, "-c", script, str(build_dir.resolve() / "python"), str(_HERE), str(self._root)]
        core = _syscall_count([*python, "1"]) - _syscall_count([*python, "0"])
        git = sum(_syscall_count(["git", "-C", str(directory), "diff", "--no-ext-diff"])
                  for directory in (self._root, self._member))
        return core / self.FILES, git / self.FILES


def _syscall_count(command):
    """The total of `strace -f -c` over the command and every thread and child it starts."""
    with tempfile.TemporaryDirectory(prefix="qvt-bench-strace-") as scratch:
        summary = pathlib.Path(scratch) / "summary"
        subprocess.run(["strace", "-f", "-c", "-o", str(summary), *command], check=True,
                       stdout=subprocess.DEVNULL)
        for line in summary.read_text().splitlines():
            fields = line.split()
            if fields and fields[-1] == "total":
                return int(fields[3])
    sys.exit(f"strace printed no total for {command[0]}")


class LargeDiffCase:
    """`diff` of one member with one large file (about 57 MB, a million lines) of which one line
    changed, against one `git diff` there: the file's bytes must not be diffed over and over."""

    name = "diff-large"
    git_side = "git diff"
    LINES = 1_000_000

    def __init__(self, module, workspace):
        import synthetic_workspace as sw
        self._module = module
        where = workspace.root.parent / "large"
        large = sw.build(module, where, 1, 1)
        member = large.member_dirs()[0]
        lines = [f"line {index:08d} of a large file, with some text to pad it\n" for index in range(self.LINES)]
        (member / "large.txt").write_text("".join(lines))
        sw.git(member, "add", "-A")
        sw.git(member, "commit", "-q", "-m", "large")
        lines[self.LINES // 2] = "this line changed\n"
        (member / "large.txt").write_text("".join(lines))
        sw.git(member, "update-index", "-q", "--refresh")
        self._root = large.root
        self._member = member
        self._call = lambda rid: sw.call(module, "diff", _diff_request(sw, rid, large.root))
        self._count = 0

    def core(self):
        self._count += 1
        response = self._call(f"bench_large_{self._count}")
        if response[3][4] < 1:
            sys.exit("diff did not find the changed file")
        _read_whole_log(self._module, response[5][1])

    def git(self):
        for directory in (self._root, self._member):
            subprocess.run(["git", "-C", str(directory), "diff", "--no-ext-diff"], check=True,
                           stdout=subprocess.DEVNULL)


CASES = {case.name: case for case in (StatusCase, DiffCase, WideDiffCase, LargeDiffCase)}


def _timed(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def _isolate_git(home):
    # libgit2 and git read the same (empty) configuration; set before the module loads libgit2.
    os.environ["HOME"] = str(home)
    os.environ["XDG_CONFIG_HOME"] = str(home / ".config")
    os.environ["GIT_CONFIG_NOSYSTEM"] = "1"
    for variable in ("GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_COMMON_DIR"):
        os.environ.pop(variable, None)
    (home / ".gitconfig").write_text("[user]\n\tname = Bench\n\temail = bench@example.invalid\n")


def isolated_scratch(prefix):
    """A scratch directory for one run (gone with the handle answered beside it) holding a Git home that
    `_isolate_git` made the only configuration git and libgit2 read."""
    scratch = tempfile.TemporaryDirectory(prefix=prefix)
    base = pathlib.Path(scratch.name)
    (base / "home").mkdir()
    _isolate_git(base / "home")
    return scratch, base


def built_in_child(script, *arguments):
    """Runs `script` with `arguments` as a child that builds a benchmark's state; answers what the JSON of its
    last line holds and the seconds it took. A child that fails ends the run with its errors."""
    start = time.perf_counter()
    built = subprocess.run([sys.executable, str(script), *map(str, arguments)], check=False, capture_output=True,
                           text=True)
    if built.returncode != 0:
        sys.exit(f"building the workspace failed: {built.stderr}")
    return json.loads(built.stdout.splitlines()[-1]), time.perf_counter() - start


def print_machine(module_file):
    """The module measured and what the machine gives the run, printed before the figures."""
    print(f"module: {module_file}")
    print(f"cpus usable: {len(os.sched_getaffinity(0))} of {os.cpu_count()}; "
          "load average: {:.2f} {:.2f} {:.2f}".format(*os.getloadavg()))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir", type=pathlib.Path)
    parser.add_argument("members", type=int, nargs="?", default=100)
    parser.add_argument("files", type=int, nargs="?", default=1000)
    parser.add_argument("repetitions", type=int, nargs="?", default=7)
    parser.add_argument("--case", choices=sorted(CASES), action="append")
    parser.add_argument("--keep", type=pathlib.Path, help="build the workspace here and leave it")
    args = parser.parse_args()

    sys.path.insert(0, str(args.build_dir.resolve() / "python"))
    sys.path.insert(0, str(_HERE))
    scratch = tempfile.TemporaryDirectory(prefix="qvt-bench-")
    where = args.keep if args.keep else pathlib.Path(scratch.name) / "bench"
    home = pathlib.Path(scratch.name) / "home"
    home.mkdir()
    _isolate_git(home)

    import _qvt_core
    import synthetic_workspace

    start = time.perf_counter()
    workspace = synthetic_workspace.build(_qvt_core, where, args.members, args.files)
    print(f"workspace: {args.members} members x {args.files} files at {workspace.root} "
          f"(built in {time.perf_counter() - start:.1f} s)")
    print_machine(_qvt_core.__file__)

    for name in args.case or ["status"]:
        case = CASES[name](_qvt_core, workspace)
        case.core()
        case.git()
        core_times, git_times = [], []
        for repetition in range(args.repetitions):
            if repetition % 2 == 0:
                core_times.append(_timed(case.core))
                git_times.append(_timed(case.git))
            else:
                git_times.append(_timed(case.git))
                core_times.append(_timed(case.core))
        core, git = statistics.median(core_times), statistics.median(git_times)
        print(f"{name}: core {core * 1000:.1f} ms (fastest {min(core_times) * 1000:.1f}), "
              f"{case.git_side} {git * 1000:.1f} ms (fastest {min(git_times) * 1000:.1f}), "
              f"ratio {core / git:.2f} over {args.repetitions} repetitions")
        if hasattr(case, "syscalls") and shutil.which("strace"):
            core_calls, git_calls = case.syscalls(args.build_dir)
            print(f"{name}: system calls per changed file: core {core_calls:.1f}, {case.git_side} {git_calls:.1f}, "
                  f"ratio {core_calls / git_calls:.2f}")
    print("load average after: {:.2f} {:.2f} {:.2f}".format(*os.getloadavg()))


if __name__ == "__main__":
    main()
