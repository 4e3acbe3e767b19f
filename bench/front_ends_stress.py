#!/usr/bin/env python3
"""Several front ends on one workspace at once, beside a plain `git commit` loop, for a while.

    bench/front_ends_stress.py <build dir> [seconds, 600] [front ends, 6] [seconds between kills, 12] [mix, everyday]

Each front end is a process of its own that imports the built module and makes the everyday mix on one
two-member workspace with remotes: status, a member's edit staged and committed with the root, a branch made and
deleted, a tag made and deleted, a stash pushed and popped, a snapshot, a push, a pull, and a merge of a conflicting
"feature" branch started and aborted (now and then with preserve). A plain `git commit -a` loop runs in one member
all the while, and every few seconds one front end is killed mid-call and started again. The mix "merge" leaves
the work trees clean so that merges start: status, branches, tags, push, pull and the merge's start, abort and abort
with preserve, beside a loop of empty plain commits.

Every answer is kept: a call that did its work, or a refusal with its code and text. At the end the workspace is
left to one fresh process, which ends an open merge the way its status names and then runs each command once more;
each of those must answer, and no temporary of a durable write may be left.

The report groups the refusals by command and text (ids and numbers blanked), marks those that name no way
(neither a `git` nor a `qvt` command), and says whether the last checks held. It exits 1 where they did not.
"""

import collections
import json
import os
import pathlib
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
TESTS = HERE.parent / "tests" / "python"

WORKER = r"""
import json, os, pathlib, random, sys, time
sys.path[:0] = sys.argv[5:]
import cbor2, _qvt_core
from conftest import call, encode, message, meta, request_id

root = pathlib.Path(sys.argv[1])
name = sys.argv[2]
log = open(sys.argv[3], "a", buffering=1)
workspace = {1: str(root), 2: None}
invoked = {"invocation": {1: str(root)}}
rng = random.Random(os.getpid())


def merge(op, keys=None):
    body = {1: meta(request_id("merge"), workspace=workspace), 2: op}
    body.update({key: None for key in range(3, 11)})
    body.update(keys or {})
    return cbor2.loads(_qvt_core.call("merge", "MergeRequest", "MergeResponse", encode(body)))


def status():
    call("status", encode({1: meta(request_id("status"), workspace=workspace), 2: 0, 3: None, 4: None, 5: None}))


def commit():
    member = root / "libs" / rng.choice("ab")
    (member / f"{name}.txt").write_text(f"{name} {time.time()}\n")
    call("stage", message(meta(request_id("stage"), invocation={1: str(member)}), str(member), [f"{name}.txt"], None))
    call("commit", message(meta(request_id("commit"), **invoked), f"{name} commit", None, None))


def branch():
    for op in (1, 2):
        call("branch", message(meta(request_id("branch"), **invoked), op, f"{name}-b", "HEAD", None))


def tag():
    call("tag", message(meta(request_id("tag"), **invoked), 0, f"{name}-t", None, None, None, None))
    call("tag", message(meta(request_id("tag"), **invoked), 4, f"{name}-t", None, None, None, None))


def stash():
    member = root / "libs" / rng.choice("ab")
    (member / f"{name}-untracked.txt").write_text(f"{name} untracked\n")
    call("stash", message(meta(request_id("stash"), **invoked), 0, None, f"{name} stash", True, None, None, None))
    call("stash", message(meta(request_id("stash"), **invoked), 3, None, None, None, None, None, None))


def snapshot():
    call("snapshot", message(meta(request_id("snap"), **invoked), f"{name}-{rng.randrange(1000)}", None))


def push():
    call("push", message(meta(request_id("push"), **invoked), None, None, None))


def pull():
    call("pull_head", message(meta(request_id("pull"), **invoked)))


def merge_cycle():
    merge(0, {3: "feature"})
    merge(2, {7: True} if rng.random() < 0.3 else None)


def merge_end():
    merge(2, {7: True} if rng.random() < 0.5 else None)


if sys.argv[4] == "merge":
    mix = [(status, 3), (branch, 1), (tag, 1), (push, 1), (pull, 1), (merge_cycle, 4), (merge_end, 2)]
else:
    mix = [(status, 4), (commit, 3), (branch, 2), (tag, 1), (stash, 2), (snapshot, 1), (push, 1), (pull, 1),
           (merge_cycle, 2), (merge_end, 1)]
choices, weights = zip(*mix)
while True:
    op = rng.choices(choices, weights)[0]
    began = time.monotonic()
    try:
        op()
        row = {"op": op.__name__, "ok": True}
    except RuntimeError as error:
        row = {"op": op.__name__, "ok": False, "code": getattr(error, "code", None),
               "text": getattr(error, "machine_message", None) or str(error)}
        if "has index or worktree changes" in row["text"] or row["code"] == "IoError":
            # What the refusal saw, for the report: the root's and each member's status just after it.
            import subprocess
            row["seen"] = {str(path): subprocess.run(["git", "-C", str(path), "status", "--porcelain"],
                                                     capture_output=True, text=True).stdout
                           for path in (root, root / "libs" / "a", root / "libs" / "b")}
    row["seconds"] = round(time.monotonic() - began, 3)
    log.write(json.dumps(row) + "\n")
"""

FINAL = r"""
import json, pathlib, sys
sys.path[:0] = sys.argv[2:]
import cbor2, _qvt_core
from conftest import call, encode, message, meta, request_id

root = pathlib.Path(sys.argv[1])
workspace = {1: str(root), 2: None}
invoked = {"invocation": {1: str(root)}}
answers = {}


def attempt(label, fn):
    try:
        fn()
        answers[label] = "ok"
    except RuntimeError as error:
        answers[label] = getattr(error, "machine_message", None) or str(error)


def merge(op, keys=None):
    body = {1: meta(request_id("merge"), workspace=workspace), 2: op}
    body.update({key: None for key in range(3, 11)})
    body.update(keys or {})
    return cbor2.loads(_qvt_core.call("merge", "MergeRequest", "MergeResponse", encode(body)))


attempt("merge abort", lambda: merge(2))
attempt("merge abort with preserve", lambda: merge(2, {7: True}))
attempt("status", lambda: call("status", encode({1: meta(request_id("s"), workspace=workspace), 2: 0, 3: None,
                                                   4: None, 5: None})))
attempt("commit", lambda: call("commit", message(meta(request_id("c"), **invoked), "final", None, None)))
attempt("branch", lambda: [call("branch", message(meta(request_id("b"), **invoked), op, "final-b", "HEAD", None))
                           for op in (1, 2)])
attempt("stash list", lambda: call("stash", message(meta(request_id("l"), **invoked), 1, None, None, None, None,
                                                     None, None)))
attempt("push", lambda: call("push", message(meta(request_id("p"), **invoked), None, None, None)))
attempt("pull", lambda: call("pull_head", message(meta(request_id("u"), **invoked))))
print(json.dumps(answers))
"""

LOCK_TEXT = "workspace mutator lock is already held"


def git(directory, *args, check=True, env=None):
    return subprocess.run(["git", "-C", str(directory), *args], check=check, capture_output=True, text=True, env=env)


def make_workspace(base, env):
    sys.path[:0] = [str(TESTS)]
    from conftest import _feature_merge_workspace  # noqa: E402 (needs the module path set first)

    root = _feature_merge_workspace(base, True)
    for directory, remote in ((root / "libs" / "a", "a"), (root / "libs" / "b", "b"), (root, "root")):
        bare = base / "remotes" / f"{remote}.git"
        subprocess.run(["git", "init", "-q", "--bare", "-b", "main", str(bare)], check=True, env=env)
        git(directory, "remote", "add", "origin", "file://" + str(bare), env=env)
        git(directory, "push", "-q", "-u", "origin", "main", "feature", env=env)
    return root


def shape(text):
    text = re.sub(r"[0-9a-f]{12,}", "<id>", text or "")
    text = re.sub(r"\d+", "<n>", text)
    return text[:220]


def names_a_way(text):
    return "`git " in text or "`qvt " in text or "git -C" in text or LOCK_TEXT in text


def main():
    build = pathlib.Path(sys.argv[1]).resolve()
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 600
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 6
    kill_every = float(sys.argv[4]) if len(sys.argv) > 4 else 12
    mix = sys.argv[5] if len(sys.argv) > 5 else "everyday"
    modules = [str(build / "python"), str(build / "python-testing"), str(TESTS)]
    base = pathlib.Path(tempfile.mkdtemp(prefix="qvt-front-ends-"))
    home = base / "home"
    home.mkdir()
    env = dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"), GIT_CONFIG_NOSYSTEM="1",
               GIT_AUTHOR_NAME="Front End", GIT_AUTHOR_EMAIL="fe@example.invalid", GIT_COMMITTER_NAME="Front End",
               GIT_COMMITTER_EMAIL="fe@example.invalid", QVT_CORE_MODULE_DIR=modules[0],
               QVT_CORE_TEST_MODULE_DIR=modules[1])
    os.environ.update(env)
    sys.path[:0] = modules
    root = make_workspace(base / "w", env)
    logs = base / "logs"
    logs.mkdir()

    def start(index):
        return subprocess.Popen([sys.executable, "-c", WORKER, str(root), f"fe{index}", str(logs / f"fe{index}.jsonl"),
                                 mix, *modules], env=env, stdout=subprocess.DEVNULL, stderr=open(logs / f"fe{index}.err",
                                                                                             "a"))

    workers = {index: start(index) for index in range(count)}
    loop = ("while true; do git commit -q --allow-empty -m plain >/dev/null 2>&1; sleep 0.05; done" if mix == "merge"
            else "while true; do date +%s%N > plain.txt; git add plain.txt 2>/dev/null; "
                 "git commit -q -m plain >/dev/null 2>&1; sleep 0.05; done")
    plain = subprocess.Popen(["bash", "-c", loop], cwd=root / "libs" / "a", env=env)
    kills = 0
    began = time.monotonic()
    next_kill = began + kill_every
    try:
        while time.monotonic() - began < seconds:
            time.sleep(0.2)
            if time.monotonic() >= next_kill:
                index = random.randrange(count)
                workers[index].send_signal(signal.SIGKILL)
                workers[index].wait()
                workers[index] = start(index)
                kills += 1
                next_kill = time.monotonic() + random.uniform(0.5, 2) * kill_every
            for index, process in workers.items():
                if process.poll() is not None:
                    print(f"front end {index} ended by itself with {process.returncode}: see {logs}/fe{index}.err")
                    workers[index] = start(index)
    finally:
        for process in [*workers.values(), plain]:
            process.send_signal(signal.SIGKILL)
            process.wait()

    final = subprocess.run([sys.executable, "-c", FINAL, str(root), *modules], env=env, capture_output=True, text=True,
                           timeout=600)
    rows = [json.loads(line) for path in logs.glob("*.jsonl") for line in path.read_text().splitlines()
            if line.strip()]
    by_op = collections.Counter(row["op"] for row in rows)
    done = collections.Counter(row["op"] for row in rows if row["ok"])
    refusals = collections.Counter((row["op"], row.get("code"), shape(row["text"])) for row in rows if not row["ok"])
    print(f"{len(rows)} calls in {seconds:.0f} s by {count} front ends, {kills} of them killed mid-run")
    for op in sorted(by_op):
        print(f"  {op:12} {by_op[op]:6} calls, {done[op]:6} did their work")
    print("refusals (* names no way):")
    for (op, code, text), n in refusals.most_common():
        mark = " " if names_a_way(text) else "*"
        print(f" {mark}{n:6}  {op:12} {code}  {text}")
    failed = False
    if final.returncode != 0:
        print("the final process failed:", final.stderr[-2000:])
        failed = True
    else:
        answers = json.loads(final.stdout.strip().splitlines()[-1])
        print("final commands:", json.dumps(answers, indent=1))
        # The snapshots the front ends made wait uncommitted in the root, which a pull refuses to move over.
        for label in ("status", "commit", "branch", "stash list", "push", "pull"):
            if answers[label] != "ok" and "No commit was created" not in answers[label] and not (
                    label == "pull" and "has uncommitted changes in" in answers[label]):
                print(f"the final {label} did not answer")
                failed = True
    temporaries = [str(p) for p in (root / ".qvt").rglob("*") if re.search(r"\.tmp$|\.v1\.tmp$", p.name)]
    if temporaries:
        print("temporaries left:", temporaries)
        failed = True
    for member in ("a", "b"):
        fsck = git(root / "libs" / member, "fsck", "--no-progress", check=False)
        if fsck.returncode != 0:
            print(f"git fsck of libs/{member}:", fsck.stdout, fsck.stderr)
            failed = True
    print("workspace kept at", base)
    if not failed and not os.environ.get("QVT_STRESS_KEEP"):
        shutil.rmtree(base, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
