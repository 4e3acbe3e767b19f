"""A call keeps no memory past its answer beyond what it leaves to be read back: a fresh interpreter makes a few
hundred calls of each reading method on a two-member workspace with a change in each member, and reads from the
allocator how many bytes stay allocated per call. `status` and `log` (its spool read and released) leave nothing;
`diff` leaves its output log, which the process keeps; `merge` status leaves its operation's record (events, result,
merge response), which may take in memory about what it takes encoded; a branch made and deleted in every member
leaves what its operations record. Repository handles, configuration readers,
caches and buffers of a call that stayed allocated went well past these bounds (libgit2's configuration patterns
kept some 20 KB for every entry they passed over: half a megabyte a status)."""

import pathlib
import socket
import subprocess
import sys
import time

import pytest

import _qvt_core
from conftest import SANITIZED, git, module_child_env, two_member_workspace

CALLS = 150
# Per call, beyond what the call leaves to be read back: allocator rounding and the containers that hold it (a
# diff's log takes some 1.7 KB of its own).
SLACK = 2048

CHILD = """
import ctypes, sys
sys.path[:0] = sys.argv[2:]
import cbor2, _qvt_core
from conftest import call, encode, message, meta, request_id

root = sys.argv[1]
workspace = {1: root, 2: None}


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


libc = ctypes.CDLL("libc.so.6")
libc.mallinfo2.restype = MallInfo2


def in_use():
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def status():
    call("status", encode({1: meta(request_id("status"), workspace=workspace), 2: 0, 3: None, 4: None, 5: None}))
    return 0


def diff():
    body = {1: meta(request_id("diff"), workspace=workspace, invocation={1: root}), 2: None, 3: [], 4: []}
    body.update({key: None for key in range(5, 9)})
    log_id = cbor2.loads(call("diff", encode(body)))[5][1]
    kept, cursor = 0, 0
    while True:
        records, cursor, state = _qvt_core.diff_log_read(log_id, "reader", cursor, 64)
        kept += sum(map(len, records))
        if state != "data":
            assert state == "eof", state
            _qvt_core.diff_log_end_stream(log_id, "reader")
            return kept


def log():
    body = {1: meta(request_id("log"), workspace=workspace, invocation={1: root}), 2: None, 3: [], 4: [], 5: None,
            6: None}
    log_id = cbor2.loads(call("log", encode(body)))[2][1]
    cursor = 0
    while True:
        _records, cursor, state = _qvt_core.log_output_read(log_id, cursor, 1024)
        if state == "eof":
            _qvt_core.log_output_release(log_id)
            return 0


def merge_status():
    rid = request_id("merge")
    body = {1: meta(rid, workspace=workspace), 2: 3, 3: None, 4: None}
    body.update({key: None for key in range(5, 11)})
    _qvt_core.call("merge", "MergeRequest", "MergeResponse", encode(body))
    operation = "op_" + rid
    events, _ = _qvt_core.wait_events(operation, 0, 0)
    return (sum(map(len, events)) + len(_qvt_core.operation_result(operation))
            + len(_qvt_core.merge_operation_response(operation)))


def recorded(rid):
    try:
        return len(_qvt_core.operation_result("op_" + rid))
    except Exception:
        return 0


def branch_cycle():
    # A branch made in every member, then deleted: the delete takes the branch's configuration section out.
    kept = 0
    for op in (1, 2):
        rid = request_id("branch")
        call("branch", message(meta(rid, workspace=workspace, invocation={1: root}), op, "cycle", "HEAD", None))
        kept += recorded(rid)
    return kept


calls = int(sys.argv[-1])
for method in (status, diff, log, merge_status, branch_cycle):
    for _ in range(10):
        method()
    before = in_use()
    kept = sum(method() for _ in range(calls))
    print(method.__name__, in_use() - before, kept)
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator keeps freed memory in quarantine")
def test_a_call_keeps_only_what_it_leaves_to_be_read(tmp_path):
    root = two_member_workspace(tmp_path)
    for member in ("a", "b"):
        (root / "libs" / member / "f.txt").write_text(f"{member} changed\n")
    git(root, "status", "--porcelain")
    paths = [str(pathlib.Path(_qvt_core.__file__).parent), str(pathlib.Path(__file__).parent)]
    child = subprocess.run([sys.executable, "-c", CHILD, str(root), *paths, str(CALLS)], env=module_child_env(),
                           capture_output=True, text=True, timeout=600)
    assert child.returncode == 0, child.stderr
    growth = {}
    for line in child.stdout.splitlines():
        method, grown, kept = line.split()
        growth[method] = (int(grown) / CALLS, int(kept) / CALLS)
    assert set(growth) == {"status", "diff", "log", "merge_status", "branch_cycle"}, child.stdout
    assert growth["diff"][1] > 0 and growth["merge_status"][1] > 0, growth
    for method, (grown, kept) in growth.items():
        assert grown <= 2 * kept + SLACK, f"{method} kept {grown:.0f} bytes a call, {kept:.0f} of them to be read"


# The mutating commands of a front end's everyday mix, each made again and again in one process on a workspace whose
# root and members fetch from and push to a git daemon on the loopback (so that the transport is not the local one):
# a commit with its marker, a tag made, pushed, fetched and deleted, a push and a pull with nothing to send or fetch, a dry-run pull,
# a sync of the manifest's remotes, the identity a remote would use, and a member with a remote detached and attached
# again, and a merge that completes at once followed by the collection of its record. Each may keep no more than 8 KiB a
# call, its records included; a remote looked up through libgit2's URL rules kept some 20 KB for every configuration
# entry (hundreds of KiB to megabytes a call), and a merge's record once kept its record file's name and its commits
# and lock text as often as its events and response repeat them (some 10 KiB a cycle).
MUTATING_CALLS = 6
GOAL = 8 * 1024
# A thread the core started and joined leaves its stack in the C library's cache, and with it the module's thread-local
# block of some 9 KiB the allocator counts as in use until the stack is reused: a merge's worker threads moved the
# figure by tens of KiB either way from one moment to the next. Without the cache a joined thread frees it at once.
UNCACHED_STACKS = "glibc.pthread.stack_cache_size=0"

MUTATING_CHILD = """
import ctypes, pathlib, subprocess, sys
sys.path[:0] = sys.argv[2:]
import cbor2, _qvt_core
from conftest import call, encode, message, meta, request_id

root = pathlib.Path(sys.argv[1])
invocation = {1: str(root)}
OK, NOOP = 1, 2  # the aggregate statuses of a call that did its work or had none to do
libc = ctypes.CDLL("libc.so.6")


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


libc.mallinfo2.restype = MallInfo2


def in_use():
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def recorded(rid):
    try:
        events, _ = _qvt_core.wait_events("op_" + rid, 0, 0)
        return sum(map(len, events)) + len(_qvt_core.operation_result("op_" + rid))
    except Exception:
        return 0


def answered(method, body, rid):
    reply = cbor2.loads(call(method, encode(body)))
    assert reply[1][1][4] in (OK, NOOP), (method, reply)
    return recorded(rid)


edits = iter(range(10 ** 6))


def commit_with_marker():
    (root / "libs" / "a" / "f.txt").write_text(f"edit {next(edits)}\\n")
    rid = request_id("commit")
    return answered("commit", {1: meta(rid, invocation=invocation), 2: "edit", 3: True, 4: True}, rid)


def tag_cycle():
    # Made, pushed to and fetched from the remotes, then deleted here (the remotes keep it).
    kept = 0
    for op, remote in ((0, None), (3, "origin"), (2, "origin"), (4, None)):
        rid = request_id("tag")
        kept += answered("tag", {1: meta(rid, invocation=invocation), 2: op, 3: "cycle", 4: None, 5: None, 6: remote,
                                 7: None}, rid)
    return kept


def push_nothing():
    rid = request_id("push")
    return answered("push", {1: meta(rid, invocation=invocation), 2: None, 3: None, 4: None}, rid)


def pull_nothing(dry_run=None):
    rid = request_id("pull")
    return answered("pull_head", {1: meta(rid, invocation=invocation, dry_run=dry_run)}, rid)


def dry_run_pull():
    return pull_nothing(dry_run=True)


def sync_remotes():
    rid = request_id("sync")
    return answered("repo_sync", {1: meta(rid, invocation=invocation), 2: None}, rid)


def show_identity():
    rid = request_id("identity")
    return answered("remote_identity", {1: meta(rid, invocation=invocation), 2: "origin", 3: 0, 4: None}, rid)


def member_cycle():
    # libs/extra, added once before the first call, detached and attached again.
    extra = {1: None, 2: ["mem_extra"], 3: [], 4: [], 5: []}
    kept = 0
    for method in ("detach_repo_member", "attach_repo_member"):
        rid = request_id("member")
        kept += answered(method, {1: meta(rid, invocation=invocation, selection=extra)}, rid)
    return kept


def push_through_pushurl():
    # Every repository has a remote `pushonly` with a push URL alone (the daemon's, as origin's), which libgit2
    # could make only through its own look-up and its URL rules.
    rid = request_id("push")
    policy = {key: None for key in range(1, 9)} | {5: "pushonly"}
    return answered("push", {1: meta(rid, invocation=invocation, policy=policy), 2: None, 3: None, 4: None}, rid)


def merge_cycle():
    # A merge of "main", which every repository is at, that completes at once, then its record collected: what the
    # registry keeps of both is their events, their results and the merge's response.
    kept = 0
    for op, source in ((0, "main"), (4, None)):
        rid = request_id("merge")
        body = {1: meta(rid, invocation=invocation), 2: op, 3: source} | {key: None for key in range(4, 11)}
        _qvt_core.call("merge", "MergeRequest", "MergeResponse", encode(body))
        kept += recorded(rid) + len(_qvt_core.merge_operation_response("op_" + rid))
    return kept


rid = request_id("add")
answered("add_existing_repo", {1: meta(rid, invocation=invocation), 2: "libs/extra", 3: None, 4: "mem_extra", 5: None},
         rid)
calls = int(sys.argv[-1])
for method in (commit_with_marker, tag_cycle, push_nothing, pull_nothing, dry_run_pull, sync_remotes, show_identity,
               member_cycle, push_through_pushurl, merge_cycle):
    if method is push_through_pushurl:
        for checkout in (root, root / "libs" / "a", root / "libs" / "b", root / "libs" / "extra"):
            url = subprocess.run(["git", "-C", str(checkout), "remote", "get-url", "origin"], check=True,
                                 capture_output=True, text=True).stdout.strip()
            subprocess.run(["git", "-C", str(checkout), "config", "remote.pushonly.pushurl", url], check=True)
    if method is merge_cycle:
        # A merge starts from a clean root: what the commands before wrote there is committed, as a user would.
        subprocess.run(["git", "-C", str(root), "add", "-A"], check=True)
        subprocess.run(["git", "-C", str(root), "commit", "-q", "-m", "before the merges"], check=True)
    method()
    before = in_use()
    kept = sum(method() for _ in range(calls))
    print(method.__name__, in_use() - before, kept)
"""


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture
def served_workspace(tmp_path):
    """The two-member workspace with remotes, every repository fetching from and pushing to a git daemon serving the
    bare remotes on the loopback; the daemon is stopped by its pid."""
    root = two_member_workspace(tmp_path, remotes=True)
    remotes = tmp_path / "remotes"
    port = _free_port()
    daemon = subprocess.Popen(["git", "daemon", "--reuseaddr", "--export-all", "--enable=receive-pack",
                               "--listen=127.0.0.1", f"--port={port}", f"--base-path={remotes}", str(remotes)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for name, checkout in (("root", root), ("a", root / "libs" / "a"), ("b", root / "libs" / "b")):
            git(checkout, "remote", "set-url", "origin", f"git://127.0.0.1:{port}/{name}.git")
        for _ in range(100):
            if subprocess.run(["git", "ls-remote", f"git://127.0.0.1:{port}/root.git"],
                              capture_output=True).returncode == 0:
                break
            time.sleep(0.05)
        for checkout in (root, root / "libs" / "a", root / "libs" / "b"):
            git(checkout, "fetch", "-q", "origin")
        extra = root / "libs" / "extra"
        git(root, "init", "-q", "-b", "main", str(extra))
        git(extra, "commit", "-q", "--allow-empty", "-m", "extra")
        git(root, "clone", "-q", "--bare", str(extra), str(remotes / "extra.git"))
        git(extra, "remote", "add", "origin", f"git://127.0.0.1:{port}/extra.git")
        git(extra, "fetch", "-q", "origin")
        git(extra, "branch", "-q", "--set-upstream-to=origin/main", "main")
        yield root
    finally:
        daemon.terminate()
        daemon.wait(timeout=10)


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator keeps freed memory in quarantine")
def test_calls_on_remotes_keep_only_their_records(served_workspace):
    root = served_workspace
    paths = [str(pathlib.Path(_qvt_core.__file__).parent), str(pathlib.Path(__file__).parent)]
    env = module_child_env()
    env["GLIBC_TUNABLES"] = ":".join(filter(None, (env.get("GLIBC_TUNABLES"), UNCACHED_STACKS)))
    child = subprocess.run([sys.executable, "-c", MUTATING_CHILD, str(root), *paths, str(MUTATING_CALLS)], env=env,
                           capture_output=True, text=True, timeout=600)
    assert child.returncode == 0, child.stderr
    growth = {}
    for line in child.stdout.splitlines():
        method, grown, kept = line.split()
        growth[method] = (int(grown) / MUTATING_CALLS, int(kept) / MUTATING_CALLS)
    assert set(growth) == {"commit_with_marker", "tag_cycle", "push_nothing", "pull_nothing", "dry_run_pull",
                           "sync_remotes", "show_identity", "member_cycle", "push_through_pushurl",
                           "merge_cycle"}, child.stdout
    assert growth["push_nothing"][1] > 0 and growth["pull_nothing"][1] > 0 and growth["merge_cycle"][1] > 0, growth
    over = {method: f"{grown / 1024:.1f} KiB a call ({kept / 1024:.1f} KiB of records)"
            for method, (grown, kept) in growth.items() if grown > GOAL}
    assert not over, over
