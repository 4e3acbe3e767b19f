#!/usr/bin/env python3
"""Times the member merge of a real-shaped history, clean and stopped on a conflict, against `git merge` of the same
pair, side by side in one run.

    python3 bench/history_compare.py BUILD_DIR [FILES [COMMITS [REPETITIONS]]]

The workspace has a root and one member, m0000, whose history is written with `git fast-import`: FILES files (5000
by default) in directories of a hundred, then COMMITS commits (80000 by default) that each rewrite one of them, then
a criss-cross: L1 (main) rewrites a line of t.txt and edits a file of d00/, R1 (feature) rewrites a line of u.txt and
moves d00/ to moved/; L2 merges R1 into L1 keeping u.txt as it was, R2 merges L1 into R1 keeping t.txt as it was.
L2 and R2 have two merge bases, and git merges them over a virtual base made of both: its merge takes both lines
back and the edit to moved/. The clean case merges R2 into L2; the conflicted case merges R3 into L3, where each
side rewrote the same line of c.txt since.

The core's side is one `merge` start of "feature" in a child process, which completes (clean) or stops on the
conflict; git's side is `git merge --no-edit feature` in the member of another copy. Each run starts from a copy of
the pristine workspace, its indexes refreshed before the clock. It prints the median times and the ratios core / git
of three spans: the child's whole time; the merge call's own time, without the interpreter's start; and the
member's merge step within the call, from the event that starts the member to the event of its outcome (its
checks, its Git merge and the record of it: what `git merge` does, without the planning, the record's creation
and the root's publication around it). It checks that both sides made the same tree (clean) or stopped on the
same paths. `--states DIR` builds the histories there once and reuses them.
"""

import argparse
import json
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

_MERGE_START = 0
_AWAITING_RESOLUTION, _COMPLETED = 1, 6
# The event kinds that open and close one participant's step, stamped in milliseconds.
_PARTICIPANT_STARTED, _PARTICIPANT_FINISHED = 1, 3
_MEMBER = "m0000"


def _path(index):
    return f"d{index // 100:02d}/f{index:05d}.txt"


def _text(name, revision, changed=None):
    changed = changed or {}
    return "".join(f"{changed.get(line, f'{name} line {line} rev {revision}')}\n" for line in range(1, 6))


def _data(text):
    raw = text.encode()
    return b"data %d\n%s\n" % (len(raw), raw)


def _commit(ref, mark, message, changes, parent=None, merged=None):
    head = b"commit %s\nmark :%d\ncommitter B <b@example.com> %d +0000\n" % (ref, mark, 1_600_000_000 + mark)
    head += _data(message)
    if parent is not None:
        head += b"from :%d\n" % parent
    if merged is not None:
        head += b"merge :%d\n" % merged
    return head + b"".join(changes) + b"\n"


def _modify(path, text):
    return b"M 100644 inline %s\n" % path.encode() + _data(text)


def _stream(files, commits):
    """The whole history as one fast-import stream: marks 1 (the files), 2.. (the linear commits), then the
    criss-cross and the conflicting commits."""
    out = [_commit(b"refs/heads/main", 1, "files", [_modify(_path(i), _text(f"f{i}", 0)) for i in range(files)] +
                   [_modify(name, _text(name, 0)) for name in ("t.txt", "u.txt", "c.txt")])]
    for number in range(commits):
        index = number % files
        out.append(_commit(b"refs/heads/main", number + 2, f"commit {number}",
                           [_modify(_path(index), _text(f"f{index}", number + 1))], parent=number + 1))
    o = commits + 1
    edited = _text("f0", "edited")
    moves = [b"R %s moved/f%05d.txt\n" % (_path(i).encode(), i) for i in range(min(files, 100))]
    l1, r1, l2, r2, l3, r3 = range(o + 1, o + 7)
    out.append(_commit(b"refs/heads/l", l1, "L1", [_modify("t.txt", _text("t.txt", 0, {2: "two left"})),
                                                   _modify(_path(0), edited)], parent=o))
    out.append(_commit(b"refs/heads/r", r1, "R1", [_modify("u.txt", _text("u.txt", 0, {2: "two right"}))] + moves,
                       parent=o))
    # L2: R1's move, the edit carried to the moved file; u.txt kept as it was.
    out.append(_commit(b"refs/heads/l", l2, "L2", moves + [_modify("moved/f00000.txt", edited)], parent=l1,
                       merged=r1))
    # R2: L1's edit, in the moved file; t.txt kept as it was.
    out.append(_commit(b"refs/heads/r", r2, "R2", [_modify("moved/f00000.txt", edited)], parent=r1, merged=l1))
    out.append(_commit(b"refs/heads/l3", l3, "L3", [_modify("c.txt", _text("c.txt", 0, {3: "three left"}))],
                       parent=l2))
    out.append(_commit(b"refs/heads/r3", r3, "R3", [_modify("c.txt", _text("c.txt", 0, {3: "three right"}))],
                       parent=r2))
    return b"".join(out)


def _template(directory, files, commits, conflicted):
    """The member's repository on main at L2 (or L3), its "feature" at R2 (or R3)."""
    directory.mkdir(parents=True)
    sw.git(directory, "init", "-q", "-b", "main")
    subprocess.run(["git", "-C", str(directory), "fast-import", "--quiet"], input=_stream(files, commits), check=True)
    ours, theirs = ("l3", "r3") if conflicted else ("l", "r")
    sw.git(directory, "branch", "-f", "feature", theirs)
    sw.git(directory, "reset", "-q", "--hard", ours)
    for name in ("l", "r", "l3", "r3"):
        sw.git(directory, "branch", "-D", name)
    sw.git(directory, "gc", "-q")
    return sw.git(directory, "rev-parse", "HEAD").strip()


def _core_argv(build_dir, root):
    """A child that runs the start and prints its answer's state, the seconds the call itself took (the
    child's own start, the interpreter and the modules it loads, is the rest of its time) and the seconds of the
    member's own step within it: from the event that starts the member to the event of its outcome, its checks,
    its Git merge and the record of it, the part of the call that `git merge` does; the rest of the call plans
    the merge, makes the record and publishes the root's commit."""
    code = (f"import sys, time; sys.path[:0] = [{str(_HERE)!r}, {str(build_dir / 'python')!r}]\n"
            "import _qvt_core, synthetic_workspace as sw\n"
            f"body = {{1: sw.meta('bench_start', {str(root)!r}), 2: {_MERGE_START}, 3: 'feature'}}\n"
            "body.update({key: None for key in range(4, 11)})\n"
            "began = time.perf_counter()\n"
            "state = sw.call(_qvt_core, 'merge', body)[3]\n"
            "call = time.perf_counter() - began\n"
            "import cbor2\n"
            "events = [cbor2.loads(e) for e in _qvt_core.subscribe_events('op_bench_start')]\n"
            f"times = {{e[5]: e[4] for e in events if e[7] == 'mem_{_MEMBER}' and e[5] in "
            f"({_PARTICIPANT_STARTED}, {_PARTICIPANT_FINISHED})}}\n"
            f"print(state, call, (times[{_PARTICIPANT_FINISHED}] - times[{_PARTICIPANT_STARTED}]) / 1000)\n")
    return [sys.executable, "-c", code]


def _outcome(member):
    """The tree of HEAD, or the conflicted paths of a stop."""
    if (member / ".git" / "MERGE_HEAD").exists():
        return sorted(sw.git(member, "diff", "--name-only", "--diff-filter=U").split())
    return sw.git(member, "rev-parse", "HEAD^{tree}").strip()


class Sides:
    def __init__(self, build_dir, pristine, scratch, conflicted):
        self._build_dir, self._pristine, self._scratch, self._conflicted = build_dir, pristine, scratch, conflicted
        self._runs = 0
        self.outcomes = {"core": set(), "git": set()}
        self.calls = []
        self.steps = []

    def _fresh_copy(self):
        self._runs += 1
        copy = self._scratch / f"run{self._runs}"
        subprocess.run(["cp", "-a", str(self._pristine), str(copy)], check=True)
        for repository in (copy / "ws", copy / "ws" / _MEMBER):
            subprocess.run(["git", "-C", str(repository), "update-index", "-q", "--refresh"], capture_output=True)
        return copy / "ws"

    def _run(self, side, argv, accept):
        root = self._fresh_copy()
        elapsed, _, code, out, err = _child(argv(root))
        if not accept(code, out):
            sys.exit(f"{side} answered {code} {out!r} {err!r}")
        outcome = _outcome(root / _MEMBER)
        self.outcomes[side].add(json.dumps(outcome))
        subprocess.run(["rm", "-rf", str(root.parent)], check=True)
        return elapsed

    def core(self):
        state = _AWAITING_RESOLUTION if self._conflicted else _COMPLETED

        def accept(code, out):
            fields = out.split()
            if code != 0 or len(fields) != 3 or fields[0] != str(state):
                return False
            self.calls.append(float(fields[1]))
            self.steps.append(float(fields[2]))
            return True

        return self._run("core", lambda root: _core_argv(self._build_dir, root), accept)

    def git(self):
        return self._run("git", lambda root: ["git", "-C", str(root / _MEMBER), "merge", "-q", "--no-edit", "feature"],
                         lambda code, out: code == (1 if self._conflicted else 0))


def _build_child(build_dir, where, files, commits, conflicted):
    sys.path.insert(0, str(build_dir / "python"))
    import _qvt_core

    def templates(base, _files):
        return [(base / "template", _template(base / "template", files, commits, conflicted))]

    root, _ = build(_qvt_core, where, 1, 0, templates=templates)
    print(json.dumps({"root": str(root), "module": _qvt_core.__file__}))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir", type=pathlib.Path)
    parser.add_argument("files", type=int, nargs="?", default=5000)
    parser.add_argument("commits", type=int, nargs="?", default=80000)
    parser.add_argument("repetitions", type=int, nargs="?", default=3)
    parser.add_argument("--states", type=pathlib.Path, help="build the histories here and leave them; reused if there")
    parser.add_argument("--build-into", type=pathlib.Path, help=argparse.SUPPRESS)
    parser.add_argument("--conflicted", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    build_dir = args.build_dir.resolve()
    if args.build_into is not None:
        _build_child(build_dir, args.build_into, args.files, args.commits, args.conflicted)
        return

    scratch, base = isolated_scratch("qvt-bench-history-")
    states = args.states.resolve() if args.states else base
    for conflicted in (False, True):
        case = "conflicted" if conflicted else "clean"
        extra = ["--conflicted"] if conflicted else []
        kept = states / case / "state.json"
        if args.states and kept.exists():
            state, seconds = json.loads(kept.read_text()), 0.0
        else:
            state, seconds = built_in_child(__file__, build_dir, args.files, args.commits, *extra, "--build-into",
                                            states / case / "pristine")
            kept.write_text(json.dumps(state))
        root = pathlib.Path(state["root"])
        if not conflicted:
            print(f"history: {args.files} files, {args.commits} commits and a criss-cross with a moved directory "
                  f"(built in {seconds:.1f} s)")
            print_machine(state["module"])
        (base / case / "runs").mkdir(parents=True)
        sides = Sides(build_dir, root.parent, base / case / "runs", conflicted)
        core_runs, git_runs = [], []
        for repetition in range(args.repetitions):
            order = (sides.core, sides.git) if repetition % 2 == 0 else (sides.git, sides.core)
            for side in order:
                (core_runs if side == sides.core else git_runs).append(side())
        if len(sides.outcomes["core"] | sides.outcomes["git"]) != 1:
            sys.exit(f"{case}: the core and git made different merges: {sides.outcomes}")
        core_time, git_time = statistics.median(core_runs), statistics.median(git_runs)
        call_time, step_time = statistics.median(sides.calls), statistics.median(sides.steps)
        print(f"{case}: git merge {git_time:.3f} s; core: whole start {core_time:.3f} s, ratio "
              f"{core_time / git_time:.2f}; the merge call {call_time:.3f} s, ratio {call_time / git_time:.2f}; "
              f"the member's merge step {step_time:.3f} s, ratio {step_time / git_time:.2f} "
              f"(median of {args.repetitions} repetitions, the same {'stop' if conflicted else 'tree'} on both "
              "sides)")


if __name__ == "__main__":
    main()
