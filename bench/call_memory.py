#!/usr/bin/env python3
"""Measures what a long-lived process keeps of its calls: many calls of one method in one process, in one run.

    python3 bench/call_memory.py BUILD_DIR [CALLS [MEMBERS [FILES]]] [--slow-calls N] [--case status] [--keep DIR]
    python3 bench/call_memory.py BUILD_DIR CALLS MEMBERS FILES --peak N   (CALLS and MEMBERS unused there)

BUILD_DIR holds the module (BUILD_DIR/python/_qvt_core*.so); build it in Release for figures worth comparing. The
workspace is the synthetic one of compare.py (MEMBERS members of FILES files, each with a changed and an untracked
file); the commands that fetch, push or commit run on a second one of MEMBERS clean members whose root and members
fetch from and push to bare remotes served by a git daemon on the loopback. Each case makes warm-up calls, then
CALLS calls (SLOW_CALLS for the cases marked slow below, 200 unless told), and prints how much the process grew over
them, per call: its resident memory (VmRSS) and the heap the allocator holds in use (mallinfo2), beside the encoded
size of what the calls leave to be read back (their records) and the heap kept beyond it, and the ratio of the
growth to the goal of 8 KiB a call, the records included. A record holds every event of its operation: a clone's
holds a progress report for every object received (unless the request's policy sets a least interval between two),
so its record alone may pass the goal; what the call keeps beyond its record is the figure to watch there.

Reading commands, on the synthetic workspace:
- status: `status` with the workspace summary; it registers no operation, so it leaves nothing;
- status-threads: `status` from 8 threads at once, CALLS in all (each thread's allocator arena grows too);
- ls, forall-targets, list-snapshots, capture: the listings and the capture of the workspace;
- diff: `diff` of the working tree, its whole patch log read and its stream ended; the process keeps the log,
  whose records are counted;
- log: `log` of the whole history, its spool read to the end and released; it leaves nothing;
- merge-status: `merge` status with no merge open; its operation's record (events, result, merge response) stays
  and is counted;
- merge-refused: `merge` continue and abort with no merge open, each refused (the refusal is its record);
- branch-list, tag-list, stash-list: the listings of every member;
- remote-identity: the identity `origin` of the first member of the served workspace would use;
- transport-capabilities: what the transports offer;
- transport-runtime: the server time-out set, refused once a backend was made (as it is in a long-lived process).

Commands that write, on the served workspace (slow), in this order:
- snapshot: a snapshot of the workspace under a new id;
- materialize: the workspace materialized at its lock (nothing moves);
- repo-sync: the manifest's remotes synced with the members' own (the daemon's URLs from then on);
- pull-snapshot: the workspace pulled to a snapshot of itself;
- create-workspace: a new workspace made beside, then removed;
- clone-workspace: the workspace cloned beside from its remotes, then the clone removed;
- membership: a repository with a remote added to the workspace as a member, then detached and attached again;
- identity-cycle: the SSH identity of `origin` of the first member set, then cleared;
- branch: a branch made in every member, then deleted;
- branch-merge: the branch merge, refused (the `merge` command does it);
- tag: a tag made in every repository, pushed to and fetched from the remotes, then deleted here;
- push: a push with nothing to push;
- push-pushurl: a push with nothing to push to a remote of every repository with a push URL alone;
- pull: a pull with nothing to pull;
- pull-dry-run: a pull planned and not made;
- merge-cycle: a `merge` of "main", which every member and the root are at, then the merge records collected (gc);
- stash: a tracked file of the first member edited, stashed and popped;
- stash-apply-drop: that file edited, stashed, the stash applied, then dropped;
- stage: that file edited, then staged;
- commit: that file edited, then `commit` of every change with the workspace's marker;
- create-repo: a new member repository made in a workspace of its own, which grows by one member a call;
- clone-repo-member: a member cloned into that workspace from the daemon;
- init-from-sources: a new workspace made from a source on the daemon, then removed;
- local-clone: a local clone of a workspace of its own made, its family listed, the clone disposed of;
- local-disband: a local clone made, its family disbanded, the clone's files removed.
"""

import argparse
import ctypes
import gc
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from compare import _diff_request, _isolate_git

_HERE = pathlib.Path(__file__).resolve().parent
GOAL = 8 * 1024  # bytes a call, the record included
WARM_UP = 50
SLOW_WARM_UP = 5
THREADS = 8
EDITED = "d000/f00000.txt"  # a tracked file of every synthetic member
EXTRA = "extra"  # a repository of the served workspace that is added as a member and detached again
OK, NOOP = 1, 2  # the aggregate statuses of a call that did its work or had none to do



class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


_libc = ctypes.CDLL("libc.so.6")
_libc.mallinfo2.restype = _MallInfo2


def _heap_in_use():
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


def _resident():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmRSS:"))


class Calls:
    """One request of each method, numbered afresh at every call; each answers the bytes it leaves behind."""

    def __init__(self, module, sw, root, first=None, scratch=None, served_url=None, members=None):
        self._module, self._sw, self._root, self._first, self._scratch = module, sw, root, first, scratch
        self._served_url = served_url  # the daemon's URL of the served remotes, "git://127.0.0.1:PORT"
        self._scratch_root = None
        self._family_root = None
        self._pushonly = False
        self._members = members or []
        self._edits = 0
        self._snapshot = None
        self._added = False

    # Numbered across every instance: the cases on the served workspace and those on the synthetic one share the
    # process's operation registry, where an operation identifier is taken once.
    _issued = 0
    _issued_lock = threading.Lock()

    def _rid(self, stem):
        with Calls._issued_lock:
            Calls._issued += 1
            return f"bench_{stem}_{Calls._issued}"

    def status(self):
        self._sw.call(self._module, "status", {1: self._sw.meta(self._rid("status"), self._root), 2: 0, 3: None,
                                               4: None, 5: None})
        return 0

    def diff(self):
        response = self._sw.call(self._module, "diff", _diff_request(self._sw, self._rid("diff"), self._root))
        log_id, cursor, kept = response[5][1], 0, 0
        while True:
            records, cursor, state = self._module.diff_log_read(log_id, "bench", cursor, 4096)
            kept += sum(map(len, records))
            if state != "data":
                if state != "eof":
                    sys.exit(f"diff log ended {state}")
                self._module.diff_log_end_stream(log_id, "bench")
                return kept

    def log(self):
        meta = self._sw.meta(self._rid("log"), self._root)
        meta[9] = {1: str(self._root)}
        response = self._sw.call(self._module, "log", {1: meta, 2: None, 3: [], 4: [], 5: None, 6: None})
        log_id, cursor = response[2][1], 0
        while True:
            _records, cursor, state = self._module.log_output_read(log_id, cursor, 1024)
            if state == "eof":
                self._module.log_output_release(log_id)
                return 0

    def merge_status(self):
        rid = self._rid("merge")
        body = {1: self._sw.meta(rid, self._root), 2: 3, 3: None, 4: None} | {key: None for key in range(5, 11)}
        self._sw.call(self._module, "merge", body)
        operation = "op_" + rid
        events, _ = self._module.wait_events(operation, 0, 0)
        return (sum(map(len, events)) + len(self._module.operation_result(operation))
                + len(self._module.merge_operation_response(operation)))

    def _answer(self, method, body):
        """The call's answer decoded; ends the run unless the call did its work or had none to do."""
        answer = self._sw.call(self._module, method, body)
        envelope = answer[1] if isinstance(answer.get(1), dict) and 1 in answer[1] else None
        if envelope is not None and isinstance(envelope[1], dict) and envelope[1].get(4) not in (OK, NOOP):
            sys.exit(f"{method} answered {answer}")
        return answer

    def _recorded(self, rid):
        """What the registry keeps of the call's operation (its events and result), if it registered one."""
        try:
            events, _ = self._module.wait_events("op_" + rid, 0, 0)
            return sum(map(len, events)) + len(self._module.operation_result("op_" + rid))
        except Exception:
            return 0

    def _meta(self, stem, **fields):
        rid = self._rid(stem)
        meta = self._sw.meta(rid, self._root)
        meta[9] = {1: str(self._root)}
        for key, value in fields.items():
            meta[{"selection": 4, "policy": 5, "dry_run": 6}[key]] = value
        return rid, meta

    def _done(self, method, stem, *body, **fields):
        rid, meta = self._meta(stem, **fields)
        self._answer(method, {1: meta} | {index: value for index, value in enumerate(body, start=2)})
        return self._recorded(rid)

    def _edit(self):
        self._edits += 1
        (self._root / self._first / EDITED).write_text(f"edit {self._edits}\n")

    def ls(self):
        return self._done("ls", "ls", None)

    def forall_targets(self):
        return self._done("resolve_forall_targets", "forall", True)

    def list_snapshots(self):
        return self._done("list_snapshots", "list")

    def capture(self):
        return self._done("capture", "capture")

    def remote_identity(self):
        rid, meta = self._meta("identity")
        meta[9] = {1: str(self._root / self._first)}
        self._answer("remote_identity", {1: meta, 2: "origin", 3: 0, 4: None})
        return self._recorded(rid)

    def commit(self):
        self._edit()
        return self._done("commit", "commit", "edit", True, True)

    def stage(self):
        self._edit()
        return self._done("stage", "stage", str(self._root / self._first), [EDITED], None)

    def stash(self):
        self._edit()
        kept = self._done("stash", "stash", 0, "stash_" + self._rid("s"), "wip", None, None, None, None)
        return kept + self._done("stash", "stash", 3, None, None, None, None, None, None)

    def branch(self):
        return sum(self._done("branch", "branch", op, "cycle", "HEAD", None) for op in (1, 2))

    def tag(self):
        # Made, pushed to and fetched from the remotes, then deleted here (the remotes keep it).
        return sum(self._done("tag", "tag", op, "cycle", None, None, remote, None)
                   for op, remote in ((0, None), (3, "origin"), (2, "origin"), (4, None)))

    def snapshot(self):
        return self._done("snapshot", "snapshot", self._rid("s"), None)

    def materialize(self):
        return self._done("materialize", "materialize", {1: 0, 2: None, 3: None})

    def repo_sync(self):
        return self._done("repo_sync", "sync", None)

    def push(self):
        return self._done("push", "push", None, None, None)

    def push_pushurl(self):
        # A push with nothing to push to `pushonly`, a remote of the root and of every member with a push URL alone.
        if not self._pushonly:
            self._pushonly = True
            extra = [self._root / EXTRA] if (self._root / EXTRA / ".git").exists() else []
            for checkout in [self._root, *(self._root / path for path in self._members), *extra]:
                url = self._sw.git(checkout, "remote", "get-url", "origin").strip()
                self._sw.git(checkout, "config", "remote.pushonly.pushurl", url)
        policy = {key: None for key in range(1, 9)} | {5: "pushonly"}
        return self._done("push", "push", None, None, None, policy=policy)

    def pull(self):
        return self._done("pull_head", "pull")

    def pull_dry_run(self):
        return self._done("pull_head", "pull", dry_run=True)

    def pull_snapshot(self):
        if not self._snapshot:
            self._snapshot = "bench_pulled"
            self._done("snapshot", "snapshot", self._snapshot, None)
        return self._done("pull_snapshot", "pull_snapshot", self._snapshot)

    def create_workspace(self):
        target = self._scratch / self._rid("created")
        kept = self._done("create_workspace", "create", str(target), "ws_created")
        shutil.rmtree(target)
        return kept

    def clone_workspace(self):
        target = self._scratch / self._rid("cloned")
        kept = self._done("clone_workspace", "clone", str(self._root), str(target))
        shutil.rmtree(target)
        return kept

    def membership(self):
        if not self._added:
            self._added = True
            return self._done("add_existing_repo", "add", EXTRA, None, "mem_extra", None)
        extra = {1: None, 2: ["mem_extra"], 3: [], 4: [], 5: []}
        kept = self._done("detach_repo_member", "detach", selection=extra)
        return kept + self._done("attach_repo_member", "attach", selection=extra)

    def transport_capabilities(self):
        self._sw.call(self._module, "transport_capabilities", {1: "qvt.protocol/v0"})
        return 0

    def transport_runtime(self):
        # The server time-out set to its default; once a backend is made (the workspace's own making made one) the
        # call is refused as the time-out is in use, which is what a long-lived front end meets. No operation.
        try:
            self._sw.call(self._module, "configure_transport_runtime", {1: 0, 2: "qvt.protocol/v0"})
        except RuntimeError as refused:
            if "already in use" not in str(refused):
                raise
        return 0

    def branch_list(self):
        return self._done("branch", "branch", 0, None, None, None)

    def tag_list(self):
        return self._done("tag", "tag", 1, None, None, None, None, None)

    def stash_list(self):
        return self._done("stash", "stash", 1, None, None, None, None, None, None)

    def merge_refused(self):
        # Continue and abort with no merge open: each is refused, and a refusal keeps nothing either.
        kept = 0
        for op in (1, 2):
            rid = self._rid("merge")
            body = {1: self._sw.meta(rid, self._root), 2: op} | {key: None for key in range(3, 11)}
            try:
                self._sw.call(self._module, "merge", body)
            except RuntimeError:
                # The refusal is the operation's result, which the registry keeps.
                kept += self._recorded(rid)
                continue
            sys.exit(f"merge {op} with no merge open was not refused")
        return kept

    def _merge(self, op, source=None):
        rid = self._rid("merge")
        body = {1: self._sw.meta(rid, self._root), 2: op, 3: source} | {key: None for key in range(4, 11)}
        self._sw.call(self._module, "merge", body)
        operation = "op_" + rid
        events, _ = self._module.wait_events(operation, 0, 0)
        return (sum(map(len, events)) + len(self._module.operation_result(operation))
                + len(self._module.merge_operation_response(operation)))

    def merge_cycle(self):
        # A merge of "main", which every member and the root are at, then the merge records collected.
        return self._merge(0, "main") + self._merge(4)

    def identity_cycle(self):
        key = self._scratch / "id_bench"
        if not key.exists():
            key.write_text("not a key\n")
        kept = 0
        for op, path in ((1, str(key)), (2, None)):
            rid, meta = self._meta("identity")
            meta[9] = {1: str(self._root / self._first)}
            self._answer("remote_identity", {1: meta, 2: "origin", 3: op, 4: path})
            kept += self._recorded(rid)
        return kept

    def stash_apply_drop(self):
        self._edit()
        kept = self._done("stash", "stash", 0, "stash_" + self._rid("s"), "wip", None, None, None, None)
        kept += self._done("stash", "stash", 2, None, None, None, None, None, None)
        return kept + self._done("stash", "stash", 4, None, None, None, None, None, None)

    def branch_merge(self):
        # The branch merge, refused (the merge command does it): a refusal keeps nothing.
        try:
            self._done("branch", "branch", 3, "main", None, None)
        except RuntimeError as refused:
            if "deprecated" not in str(refused):
                raise
            return 0
        sys.exit("branch merge was not refused")

    def _scratch_workspace(self):
        """A workspace of its own, made once, that the commands adding members grow."""
        if self._scratch_root is None:
            self._scratch_root = self._scratch / "grown"
            self._done("create_workspace", "create", str(self._scratch_root), "ws_grown")
        return self._scratch_root

    def _in(self, root, method, stem, *body):
        rid = self._rid(stem)
        meta = self._sw.meta(rid, root)
        meta[9] = {1: str(root)}
        self._answer(method, {1: meta} | {index: value for index, value in enumerate(body, start=2)})
        return self._recorded(rid)

    def create_repo(self):
        return self._in(self._scratch_workspace(), "create_repo", "create_repo", self._rid("made"), None, None, None)

    def clone_repo_member(self):
        source = {1: f"{self._served_url}/{EXTRA}.git", 2: self._rid("cloned"), 3: None, 4: None}
        return self._in(self._scratch_workspace(), "clone_repo_member", "clone_member", source, None, None)

    def init_from_sources(self):
        target = self._scratch / self._rid("init")
        sources = [{1: f"{self._served_url}/{EXTRA}.git", 2: "extra", 3: None, 4: None}]
        kept = self._done("init_from_sources", "init", str(target), sources, None, None)
        shutil.rmtree(target)
        return kept

    def _family(self):
        if self._family_root is None:
            self._family_root = self._scratch / "family"
            self._done("create_workspace", "create", str(self._family_root), "ws_family")
            # A local family grows from a root whose configuration is committed.
            self._sw.git(self._family_root, "add", "-A")
            self._sw.git(self._family_root, "commit", "-q", "-m", "family")
        return self._family_root

    def _clone_local(self):
        name = self._rid("local")
        rid = self._rid("clone_local")
        meta = self._sw.meta(rid, self._family())
        meta[9] = {1: str(self._family())}
        self._answer("clone_local_workspace", {1: meta, 2: name, 3: str(self._scratch / name), 4: 0, 5: None, 6: None,
                                               8: None, 9: None})
        return name, self._recorded(rid)

    def local_clone(self):
        # A local clone of the family's root made, the family listed, then the clone disposed of.
        name, kept = self._clone_local()
        kept += self._in(self._family(), "local_family", "family", 0, None, None, [], None)
        return kept + self._in(self._family(), "local_family", "family", 1, name, None, [], None)

    def local_disband(self):
        # A local clone made, then the family disbanded (the clone's files stay, and are removed).
        name, kept = self._clone_local()
        kept += self._in(self._family(), "local_family", "family", 2, None, None, [], None)
        shutil.rmtree(self._scratch / name)
        return kept


def _measure(name, one, calls, threads=1, warm_up=WARM_UP):
    for _ in range(warm_up):
        one()
    # The interpreter's own garbage in cycles is collected on both sides, so that it does not count as the core's.
    gc.collect()
    resident, heap = _resident(), _heap_in_use()
    start = time.perf_counter()
    kept = [0] * threads

    def run(index):
        for _ in range(calls // threads + (index < calls % threads)):
            kept[index] += one()

    workers = [threading.Thread(target=run, args=(index,)) for index in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    took = time.perf_counter() - start
    gc.collect()
    resident_grown, heap_grown = (_resident() - resident) / calls, (_heap_in_use() - heap) / calls
    records = sum(kept) / calls
    print(f"{name}: {calls} calls in {took:.1f} s, grew {resident_grown / 1024:.2f} KiB a call resident "
          f"({(_resident() - resident) / (1 << 20):.1f} MiB in all), {heap_grown / 1024:.2f} KiB a call of heap in "
          f"use; records {records / 1024:.2f} KiB a call, heap beyond them {(heap_grown - records) / 1024:.2f}; "
          f"resident growth / goal of {GOAL // 1024} KiB a call {max(resident_grown, 0) / GOAL:.3f}")


def _peak_resident():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM:"))


def _reset_peak():
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")


def _peaks(module, sw, where, members, files):
    """One `status` and one `clone_workspace` (members from `file://` URLs) of a workspace of `members` clean members,
    each printed as the growth of the process's peak resident memory over what it held before, per member: a clone
    that frees each member's handles and buffers once the member is cloned holds what a status holds."""
    workspace = sw.build(module, where, members, files, dirty=False, local_remotes=True)
    sw.git(workspace.root, "add", "-A")
    sw.git(workspace.root, "commit", "-q", "-m", "workspace")
    print(f"workspace: {members} clean members x {files} files at {workspace.root}")
    runs = (("status", lambda: sw.call(module, "status", {1: sw.meta("peak_status", workspace.root), 2: 0, 3: None,
                                                                 4: None, 5: None})),
            ("clone_workspace", lambda: sw.call(module, "clone_workspace", {1: sw.meta("peak_clone"),
                                                                            2: str(workspace.root),
                                                                            3: str(where / "clone")})))
    for name, run in runs:
        _reset_peak()
        before, heap = _resident(), _heap_in_use()
        start = time.perf_counter()
        run()
        took = time.perf_counter() - start
        print(f"{name}: {took:.1f} s, peak {(_peak_resident() - before) / members / 1024:.1f} KiB a member over the "
              f"{before / (1 << 20):.1f} MiB held before; after it {(_resident() - before) / members / 1024:.1f} KiB "
              f"a member more resident, {(_heap_in_use() - heap) / members / 1024:.2f} KiB a member more heap in use")


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _served(sw, module, where, members, files):
    """A workspace of clean members whose root and members track bare remotes served by a git daemon on the
    loopback (a transport that is not the local one); answers it, the daemon and the daemon's URL."""
    workspace = sw.build(module, where, members, files, dirty=False)
    root, remotes = workspace.root, where / "remotes"
    remotes.mkdir()
    sw.git(root, "add", "-A")
    sw.git(root, "commit", "-q", "-m", "workspace")
    port = _free_port()
    daemon = subprocess.Popen(["git", "daemon", "--reuseaddr", "--export-all", "--enable=receive-pack",
                               "--listen=127.0.0.1", f"--port={port}", f"--base-path={remotes}", str(remotes)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for name, checkout in [("root", root), *((path, root / path) for path in workspace.members)]:
        sw.git(checkout, "clone", "-q", "--bare", str(checkout), str(remotes / f"{name}.git"))
        sw.git(checkout, "remote", "add", "origin", f"git://127.0.0.1:{port}/{name}.git")
    for _ in range(200):
        if subprocess.run(["git", "ls-remote", f"git://127.0.0.1:{port}/root.git"], capture_output=True).returncode == 0:
            break
        time.sleep(0.05)
    for checkout in [root, *workspace.member_dirs()]:
        sw.git(checkout, "fetch", "-q", "origin")
        sw.git(checkout, "branch", "-q", "--set-upstream-to=origin/main", "main")
    extra = root / EXTRA
    sw.git(root, "init", "-q", "-b", "main", str(extra))
    sw.git(extra, "commit", "-q", "--allow-empty", "-m", "extra")
    sw.git(root, "clone", "-q", "--bare", str(extra), str(remotes / f"{EXTRA}.git"))
    sw.git(extra, "remote", "add", "origin", f"git://127.0.0.1:{port}/{EXTRA}.git")
    sw.git(extra, "fetch", "-q", "origin")
    sw.git(extra, "branch", "-q", "--set-upstream-to=origin/main", "main")
    with open(root / ".git" / "info" / "exclude", "a") as exclude:
        exclude.write(f"/{EXTRA}/\n")
    return workspace, daemon, f"git://127.0.0.1:{port}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[1])
    parser.add_argument("build_dir", type=pathlib.Path)
    parser.add_argument("calls", type=int, nargs="?", default=10_000)
    parser.add_argument("members", type=int, nargs="?", default=2)
    parser.add_argument("files", type=int, nargs="?", default=100)
    parser.add_argument("--slow-calls", type=int, default=200)
    reading = ["status", "status-threads", "ls", "forall-targets", "list-snapshots", "capture", "diff", "log",
               "merge-status", "merge-refused", "branch-list", "tag-list", "stash-list", "remote-identity",
               "transport-capabilities", "transport-runtime"]
    # In this order: materialize wants clean members, and the commit takes the others' edits in.
    writing = ["snapshot", "materialize", "repo-sync", "pull-snapshot", "create-workspace", "clone-workspace",
               "membership", "identity-cycle", "branch", "branch-merge", "tag", "push", "push-pushurl", "pull",
               "pull-dry-run",
               "merge-cycle", "stash", "stash-apply-drop", "stage", "commit", "create-repo", "clone-repo-member",
               "init-from-sources", "local-clone", "local-disband"]
    parser.add_argument("--case", choices=reading + writing, action="append")
    parser.add_argument("--keep", type=pathlib.Path, help="build the workspaces here and leave them")
    parser.add_argument("--peak", type=int, metavar="MEMBERS",
                        help="instead, the peak memory of one status and one clone of a workspace of MEMBERS members")
    args = parser.parse_args()

    sys.path.insert(0, str(args.build_dir.resolve() / "python"))
    sys.path.insert(0, str(_HERE))
    scratch = tempfile.TemporaryDirectory(prefix="qvt-memory-bench-")
    where = args.keep if args.keep else pathlib.Path(scratch.name) / "bench"
    home = pathlib.Path(scratch.name) / "home"
    home.mkdir()
    _isolate_git(home)

    import _qvt_core
    import synthetic_workspace as sw

    if args.peak:
        _peaks(_qvt_core, sw, where, args.peak, args.files)
        return
    cases = args.case or reading + writing
    workspace = sw.build(_qvt_core, where, args.members, args.files)
    # The root's own commit, so that `log` reads a history there too.
    subprocess.run(["git", "-C", str(workspace.root), "add", "-A"], check=True)
    subprocess.run(["git", "-C", str(workspace.root), "commit", "-q", "-m", "workspace"], check=True)
    print(f"workspace: {args.members} members x {args.files} files at {workspace.root}")
    daemon = None
    if any(case in writing or case == "remote-identity" for case in cases):
        served, daemon, served_url = _served(sw, _qvt_core, where.parent / (where.name + "-served"), args.members, args.files)
        print(f"served workspace: {args.members} clean members at {served.root}")
    print(f"module: {_qvt_core.__file__}")
    print(f"cpus usable: {len(os.sched_getaffinity(0))} of {os.cpu_count()}; "
          "load average: {:.2f} {:.2f} {:.2f}".format(*os.getloadavg()))
    print(f"resident at start: {_resident() / (1 << 20):.1f} MiB")

    try:
        calls = Calls(_qvt_core, sw, workspace.root)
        runs = {"status": (calls.status, 1), "diff": (calls.diff, 1), "log": (calls.log, 1),
                "merge-status": (calls.merge_status, 1), "status-threads": (calls.status, THREADS),
                "ls": (calls.ls, 1), "forall-targets": (calls.forall_targets, 1),
                "list-snapshots": (calls.list_snapshots, 1), "capture": (calls.capture, 1),
                "merge-refused": (calls.merge_refused, 1), "branch-list": (calls.branch_list, 1),
                "tag-list": (calls.tag_list, 1), "stash-list": (calls.stash_list, 1),
                "transport-capabilities": (calls.transport_capabilities, 1),
                "transport-runtime": (calls.transport_runtime, 1)}
        if daemon is not None:
            made = where.parent / (where.name + "-made")
            made.mkdir()
            on_served = Calls(_qvt_core, sw, served.root, served.members[0], made, served_url, served.members)
            runs["remote-identity"] = (on_served.remote_identity, 1)
            for name in writing:
                runs[name] = (getattr(on_served, name.replace("-", "_")), 1)
        for name in sorted(cases, key=(reading + writing).index):
            one, threads = runs[name]
            if name in writing:
                _measure(name, one, args.slow_calls, threads, SLOW_WARM_UP)
                # What snapshot and sync wrote in the root is committed, as a user would, so that a pull runs.
                sw.git(served.root, "add", "-A")
                sw.git(served.root, "commit", "-q", "--allow-empty", "-m", f"after {name}")
            else:
                _measure(name, one, args.calls, threads)
    finally:
        if daemon is not None:
            daemon.terminate()
            daemon.wait(timeout=10)
    print(f"resident at the end: {_resident() / (1 << 20):.1f} MiB")
    print("load average after: {:.2f} {:.2f} {:.2f}".format(*os.getloadavg()))


if __name__ == "__main__":
    main()
