"""The everyday path walked as a user walks it on the file systems users keep a workspace on (an XFS image and a
tmpfs the test mounts), each step beside git doing the same on the same file system: after each, every repository
the step touched holds the bytes, modes and status that git gives a twin of it (a `cp -a` copy taken before the
step, on the same volume) under the test's umask. On tmpfs a merge takes the road without crash recovery and says
so; the rest of the path is the same."""

import os
import stat
import subprocess

import pytest
import yaml

import _qvt_core
from conftest import (call, decode, encode, git, message, meta, mounted, mounted_image, request_id, rev, selection,
                      tree_state)
from test_merge_forward import AWAITING_RESOLUTION, COMPLETED, CONTINUE, START, STATUS, WARNING, merge
from test_merge_preserve import merge_call, preserve_request
from test_ws_members_create import create
from test_ws_reading_commands import git_head, porcelain, rows_by_id

OK = 1
STASH_PUSH, STASH_POP = 0, 3
TAG_CREATE = 0
BRANCH_CREATE = 1
MATERIALIZE_BRANCH = 5
VOLATILE_FILESYSTEM = 2
STRICT_ON_TMPFS = (
    "checked catalog: crash recovery is unsupported on tmpfs (volatile filesystem); this filesystem does not expose "
    "the persistent file handles and durable filesystem identity that crash recovery for checked merge artifacts "
    "requires; run the workspace on one that does (on Linux any filesystem answering FS_IOC_GETFSUUID \u2014 ext4, "
    "xfs and f2fs do, btrfs, tmpfs and network mounts do not; a local APFS or HFS+ volume on macOS; a local Windows "
    "volume proving open-by-ID support and nonzero 128-bit file IDs). Run without --filesystem-strict to proceed "
    "without crash recovery, or clear a merge already open with `qvt merge --abort`, which needs no such filesystem "
    "unless it must re-verify checked artifacts \u2014 a preservation bundle, a selected root's manifest and lock, or "
    "the merge's published evidence")
# The mask of a group that shares its files: git gives 0664 and 0775 under it, where a mode written as libgit2 gives
# it (0644 and 0755 under the mask), fixed or unmasked differs.
UMASK = 0o002


@pytest.fixture
def umask():
    kept = os.umask(UMASK)
    yield UMASK
    os.umask(kept)


# The file systems the path is walked on, each mounted for the test at a directory of its own.
def tmpfs(tmp_path):
    mount_point = tmp_path / "tmpfs"
    mount_point.mkdir()
    yield from mounted(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", str(mount_point)], mount_point,
                       "tmpfs is unavailable (mount -t tmpfs failed)")


FILE_SYSTEMS = {"xfs": lambda tmp_path: mounted_image(tmp_path, "xfs", "320M", "mkfs.xfs", "-q", "-f"),
                "tmpfs": tmpfs}


@pytest.fixture(params=sorted(FILE_SYSTEMS))
def volume(request, tmp_path):
    """(the file system's name, the directory it is mounted at); skipped where it cannot be mounted here."""
    for mount_point in FILE_SYSTEMS[request.param](tmp_path):
        yield request.param, mount_point


# --- what a step is compared by ---------------------------------------------------------------------------------

def work_tree(repo):
    """Every entry of the work tree outside `.git`, links not followed: its mode and bytes (or link target)."""
    seen = {}
    for parent, folders, files in os.walk(repo):
        folders[:] = sorted(folder for folder in folders if folder != ".git")
        for name in folders + files:
            path = os.path.join(parent, name)
            mode = os.lstat(path).st_mode
            if stat.S_ISREG(mode):
                with open(path, "rb") as file:
                    body = file.read()
            else:
                body = os.readlink(path) if stat.S_ISLNK(mode) else None
            seen[os.path.relpath(path, repo)] = (oct(mode), body)
    return seen


def git_dir_modes(repo):
    """The mode of every entry of the repository's Git directory (the repository itself when bare)."""
    top = repo / ".git" if (repo / ".git").is_dir() else repo
    modes = {}
    for parent, folders, files in os.walk(top):
        for name in folders + files:
            path = os.path.join(parent, name)
            modes[os.path.relpath(path, top)] = oct(os.lstat(path).st_mode)
    return modes


def looks(repo, apart=None):
    """What a user sees of a repository: its work tree, git's status of it (its branch and upstream, ignored files
    too), the tree it has checked out and its index; with `apart`, what is below that directory of the work tree left
    out."""
    def kept(path):
        return apart is None or not (path == apart or path.startswith(apart + "/"))
    status = git(repo, "status", "--porcelain=v1", "--branch", "-uall", "--ignored").stdout.splitlines(keepends=True)
    return {
        "work tree": {path: seen for path, seen in work_tree(repo).items() if kept(path)},
        "status": "".join(line for line in status if line.startswith("## ") or kept(line[3:])),
        "tree": rev(repo, "HEAD^{tree}"),
        "index": git(repo, "ls-files", "-s").stdout,
    }


def twin(repo, name):
    """A copy of `repo` (`cp -a`) on the same volume, outside the workspace, for git to do the next step in: in the
    `twins` directory of the nearest folder above it that has one."""
    top = repo
    while not (top / "twins").is_dir():
        top = top.parent
    copy = top / "twins" / name
    subprocess.run(["cp", "-a", "--", str(repo), str(copy)], check=True)
    return copy


def same_as_git(repo, copy):
    """The repository looks as git's twin looks, and every entry their Git directories both hold has one mode."""
    assert looks(repo) == looks(copy)
    same_modes(repo, copy)


def same_modes(repo, copy):
    """Every entry the two Git directories both hold has one mode."""
    ours, gits = git_dir_modes(repo), git_dir_modes(copy)
    assert {path: ours[path] for path in ours if path in gits} == {path: gits[path] for path in ours if path in gits}


# --- the core's commands -----------------------------------------------------------------------------------------

def at(root, **fields):
    """Request metadata for a command run from the workspace's root."""
    return meta(request_id("road"), invocation={1: str(root)}, **fields)


def status_matches_git(root, repos):
    """The core's status of each member shows what `git status` shows there: its counts, branch and commit."""
    response = decode(call("status", message(at(root, workspace={1: str(root), 2: None}), 0, None, None, None)))
    rows = rows_by_id(response)
    for member_id, repo in repos.items():
        shown = rows[member_id][8]
        counts = porcelain(repo)
        assert (shown[8], shown[9], shown[10]) == (counts["staged"], counts["unstaged"], counts["untracked"]), \
            member_id
        branch, commit = git_head(repo)
        assert (shown[2], shown[4], shown[3]) == (branch, commit, branch is None), member_id


def remote_with(base, name, files):
    """A bare repository `name` under base/remotes whose main holds `files` (path: (text, mode)), one commit."""
    work = base / "seed" / name
    git(base, "init", "-q", "-b", "main", str(work))
    for path, (text, mode) in files.items():
        (work / path).parent.mkdir(parents=True, exist_ok=True)
        (work / path).write_text(text)
        os.chmod(work / path, mode)
    git(work, "add", "-A")
    git(work, "commit", "-q", "-m", f"{name} seed")
    remote = base / "remotes" / f"{name}.git"
    git(base, "clone", "-q", "--bare", str(work), str(remote))
    return remote


MEMBER_FILES = {"f.txt": ("one\n", 0o644), "run.sh": ("#!/bin/sh\n", 0o755), ".gitignore": ("*.log\n", 0o644),
                "deep/er/g.txt": ("deep\n", 0o644)}


def test_the_everyday_path_ends_where_git_ends(volume, umask):
    kind, base = volume
    volatile = kind == "tmpfs"
    (base / "twins").mkdir()
    remotes = {name: remote_with(base, name, MEMBER_FILES) for name in ("a", "b")}
    root_remote = base / "remotes" / "root.git"
    git(base, "init", "-q", "--bare", "-b", "main", str(root_remote))

    # A workspace, a member cloned over file:// and one cloned by git and added.
    root = base / "ws"
    create(root)
    by_git = base / "twins" / "root-init"
    git(base, "init", "-q", "-b", "main", str(by_git))
    same_modes(root, by_git)
    a, b = root / "libs" / "a", root / "libs" / "b"
    cloned = decode(call("clone_repo_member", message(
        meta(request_id("clone"), workspace={1: str(root), 2: None}),
        {1: remotes["a"].as_uri(), 2: "libs/a", 3: None, 4: None}, "mem_a", None)))
    assert cloned[1][1][4] == OK, cloned
    by_git = base / "twins" / "a-clone"
    git(base, "clone", "-q", remotes["a"].as_uri(), str(by_git))
    same_as_git(a, by_git)
    git(base, "clone", "-q", remotes["b"].as_uri(), str(b))
    decode(call("add_existing_repo", message(at(root), "libs/b", None, "mem_b", None)))
    git(root, "remote", "add", "origin", root_remote.as_uri())
    repos = {"mem_a": a, "mem_b": b, "@root": root}
    members = {"mem_a": a, "mem_b": b}
    status_matches_git(root, members)

    # Stage: an edit, a new file in a new directory, a removal.
    for repo in (a, b):
        (repo / "f.txt").write_text("two\n")
        (repo / "new" / "dir").mkdir(parents=True)
        (repo / "new" / "dir" / "h.txt").write_text("new\n")
        (repo / "deep" / "er" / "g.txt").unlink()
    twins = {name: twin(repo, f"stage-{name}") for name, repo in repos.items() if name != "@root"}
    staged = decode(call("stage", message(at(root), str(root), ["libs/a", "libs/b"], None)))
    assert staged[1][1][4] == OK, staged
    for name, copy in twins.items():
        git(copy, "add", "-A")
        same_as_git(repos[name], copy)
    status_matches_git(root, members)

    # A commit of both members and the root.
    twins = {name: twin(repo, f"commit-{name}") for name, repo in repos.items() if name != "@root"}
    committed = decode(call("commit", message(at(root), "work\n", None, None)))[1]
    assert committed[1][4] == OK, committed
    for name, copy in twins.items():
        git(copy, "commit", "-q", "-m", "work")
        same_as_git(repos[name], copy)
    assert git(root, "status", "--porcelain=v1", "-uall").stdout == ""
    status_matches_git(root, members)

    # Push: every repository's main on its remote, the objects written there with the modes git's push gives.
    twin_remotes = {name: twin(remote, f"remote-{name}") for name, remote in remotes.items()}
    twin_remotes["@root"] = twin(root_remote, "remote-root")
    pushed = decode(call("push", message(at(root, selection=selection("@all")), None, None, None)))[1]
    assert pushed[1][4] == OK, pushed
    for name, repo, remote in (("a", a, remotes["a"]), ("b", b, remotes["b"]), ("@root", root, root_remote)):
        git(repo, "push", "-q", twin_remotes[name].as_uri(), "HEAD:main")
        assert rev(remote, "main") == rev(repo) == rev(twin_remotes[name], "main")
        same_modes(remote, twin_remotes[name])

    # A branch made and switched to in every member, then every member back on main by materialize.
    twins = {name: twin(repo, f"branch-{name}") for name, repo in (("a", a), ("b", b))}
    made = decode(call("branch", message(at(root), BRANCH_CREATE, "topic", None, True)))
    assert made[1][1][4] == OK, made
    for name, copy in twins.items():
        git(copy, "switch", "-q", "-c", "topic")
        same_as_git(root / "libs" / name, copy)
    twins = {name: twin(repo, f"materialize-{name}") for name, repo in (("a", a), ("b", b))}
    moved = decode(call("materialize", message(at(root), {1: MATERIALIZE_BRANCH, 2: "main", 3: None})))[1]
    assert moved[1][4] == OK, moved
    for name, copy in twins.items():
        git(copy, "switch", "-q", "main")
        same_as_git(root / "libs" / name, copy)

    # A tag in every member.
    twins = {name: twin(repo, f"tag-{name}") for name, repo in (("a", a), ("b", b))}
    tagged = decode(call("tag", message(at(root, selection=selection("mem_a", "mem_b")), TAG_CREATE, "v1", None,
                                        None, None, None)))
    assert tagged[1][1][4] == OK, tagged
    for name, copy in twins.items():
        git(copy, "tag", "v1")
        assert git(root / "libs" / name, "cat-file", "-t", "refs/tags/v1").stdout == \
            git(copy, "cat-file", "-t", "refs/tags/v1").stdout
        same_as_git(root / "libs" / name, copy)

    # Pull: a commit another clone published to a's remote comes in as git's fast-forward brings it.
    other = base / "other-a"
    git(base, "clone", "-q", remotes["a"].as_uri(), str(other))
    (other / "pulled.txt").write_text("from elsewhere\n")
    os.chmod(other / "run.sh", 0o644)
    git(other, "add", "-A")
    git(other, "commit", "-q", "-m", "published")
    git(other, "push", "-q", "origin", "main")
    copy = twin(a, "pull-a")
    pulled = decode(call("pull_head", message(at(root))))[1]
    assert pulled[1][4] == OK, pulled
    git(copy, "pull", "-q", "--ff-only")
    same_as_git(a, copy)
    status_matches_git(root, members)

    # A snapshot of where the members are.
    snapped = decode(call("snapshot", message(at(root), "s1", None)))[1]
    assert snapped[1][4] == OK, snapped
    recorded = root / "qvt.conf" / "snapshots" / "s1.yaml"
    assert oct(os.lstat(recorded).st_mode) == oct(stat.S_IFREG | 0o666 & ~UMASK)
    assert {name: row["commit"] for name, row in yaml.safe_load(recorded.read_text())["members"].items()} == {
        "mem_a": rev(a), "mem_b": rev(b)}

    # The root's commit takes what the pull and the snapshot changed there.
    committed = decode(call("commit", message(at(root), "pulled\n", None, None)))[1]
    assert committed[1][4] == OK, committed
    assert git(root, "status", "--porcelain=v1", "-uall").stdout == ""

    # A stash of tracked, staged, untracked and ignored edits, pushed and popped as git's own stash does it.
    (a / "f.txt").write_text("tracked edit\n")
    (a / "staged.txt").write_text("staged\n")
    git(a, "add", "staged.txt")
    (a / "deep" / "loose.txt").write_text("untracked\n")
    (a / "build.log").write_text("ignored\n")
    os.chmod(a / "run.sh", 0o755)
    copy = twin(a, "stash-a")
    pushed = decode(call("stash", message(at(root, selection=selection("mem_a")), STASH_PUSH, "stash_road", "wip",
                                          True, True, None, None)))
    assert pushed[1][1][4] == OK, pushed
    git(copy, "stash", "push", "-q", "--all", "-m", "wip")
    same_as_git(a, copy)
    popped = decode(call("stash", message(at(root, selection=selection("mem_a")), STASH_POP, None, None, None, None,
                                          None, None)))
    assert popped[1][1][4] == OK, popped
    git(copy, "stash", "pop", "-q")
    same_as_git(a, copy)
    assert git(a, "stash", "list").stdout == ""

    # A merge that stops on b's conflict, its resolution then committed by continue.
    merge_id, twins, _ = merge_stopped(root, "feature", volatile)
    for repo, copy in ((a, twins["a"]), (b, twins["b"])):
        same_as_git(repo, copy)
    for repo in (b, twins["b"]):
        (repo / "f.txt").write_text("both sides\n")
        git(repo, "add", "f.txt")
    continued = merge(root, CONTINUE, merge_id=merge_id)
    assert (continued[2], continued[3]) == (merge_id, COMPLETED)
    git(twins["b"], "commit", "-q", "--no-edit")
    for repo, copy in ((a, twins["a"]), (b, twins["b"])):
        same_as_git(repo, copy)
    assert merge(root, STATUS)[4] is False

    # Another stopped the same way, the user's work put on its result, aborted keeping that work.
    merge_id, twins, before = merge_stopped(root, "feature2", volatile)
    (a / "f.txt").write_text("on the merge\n")
    (a / "mine.txt").write_text("mine\n")
    # Status names the abort that keeps it, on tmpfs as on XFS (tmpfs has file handles: no copy elsewhere is needed);
    # that abort is the next step.
    assert merge(root, STATUS)[1][1][6] == (
        "member 'mem_a' at 'libs/a': work made on top of the merge result would be discarded; `qvt merge --abort "
        "--preserve` keeps it (commits under a backup ref, uncommitted changes in a stash) and takes the merge back")
    aborted = merge_call(preserve_request(root)[1])
    assert aborted[3] == 7, aborted  # aborted
    git(twins["b"], "merge", "--abort")
    same_as_git(b, twins["b"])
    assert looks(a) == before[a] and looks(b) == before[b]
    assert git(a, "show", "stash@{0}:f.txt").stdout == "on the merge\n"
    assert git(a, "show", "stash@{0}^3:mine.txt").stdout == "mine\n"
    assert merge(root, STATUS)[4] is False

    # A local clone of the whole workspace: each repository as the source shows it.
    made = decode(call("clone_local_workspace", encode({1: at(root), 2: "copy", 3: None, 4: 0, 5: None, 6: None,
                                                        8: None, 9: None})))
    assert made[1][1][4] == OK, made
    copied = base / "ws-copy"
    for repo in (root, a, b):
        there = copied / repo.relative_to(root)
        # The workspace's own records in `.qvt` are the clone's own.
        assert looks(there, apart=".qvt") == looks(repo, apart=".qvt")
        same_modes(there, repo)


def merge_stopped(root, source_ref, volatile):
    """Gives `source_ref` in member a one commit ahead of main, in b a conflicting edit on both sides, in the root
    its main; starts its merge, which stops on b; answers the merge's id, git's merge of the same in a twin of each
    member and how each member looked before. On tmpfs the merge goes on without crash recovery, saying so."""
    a, b = root / "libs" / "a", root / "libs" / "b"
    git(a, "switch", "-q", "-c", source_ref)
    (a / f"{source_ref}.txt").write_text("ahead\n")
    git(a, "add", "-A")
    git(a, "commit", "-q", "-m", f"{source_ref} work")
    git(a, "switch", "-q", "main")
    git(b, "switch", "-q", "-c", source_ref)
    (b / "f.txt").write_text(f"{source_ref} side\n")
    git(b, "commit", "-q", "-am", f"{source_ref} edit")
    git(b, "switch", "-q", "main")
    (b / "f.txt").write_text("main side\n")
    git(b, "commit", "-q", "-am", "main edit")
    git(root, "branch", source_ref)
    twins = {name: twin(root / "libs" / name, f"{source_ref}-{name}") for name in ("a", "b")}
    before = {repo: looks(repo) for repo in (a, b)}

    # Asked to refuse a volume without crash recovery, the start refuses tmpfs before it writes anything, and
    # names the start without that ask, which the merge below is; elsewhere it starts the merge.
    rid = request_id("road")
    body = {1: meta(rid, workspace={1: str(root), 2: None}), 2: START, 3: source_ref,
            **{key: None for key in range(4, 11)}, 8: True}
    if volatile:
        kept = tree_state(root)
        with pytest.raises(RuntimeError) as refused:
            merge_call(encode(body))
        assert (refused.value.code, refused.value.machine_message) == ("UnsupportedOperation", STRICT_ON_TMPFS)
        assert tree_state(root) == kept
        rid = request_id("road")
        started = merge(root, START, rid, source_ref=source_ref)
    else:
        started = merge_call(encode(body))
    assert started[3] == AWAITING_RESOLUTION, started
    warnings = [event[9] for event in map(decode, _qvt_core.wait_events("op_" + rid, 0, 0)[0]) if event[5] == WARNING]
    if volatile:
        # Crash recovery is off on a volume whose files do not outlive the machine's power: the merge says so and
        # goes on. tmpfs gives file handles, so the aborts stay open (no way through a copy is named).
        assert started[11] == {1: False, 2: "tmpfs", 3: VOLATILE_FILESYSTEM, 4: True}
        assert warnings == ["crash recovery is unsupported on tmpfs (volatile filesystem). Merge will continue. Use "
                            "--filesystem-strict to refuse."]
    else:
        assert started[11] == {1: True, 2: None, 3: None, 4: None} and warnings == []
    # The merge merges the commits its source named when it started, as git merges a commit id.
    assert git(twins["a"], "merge", "-q", rev(a, source_ref)).returncode == 0
    assert git(twins["b"], "merge", "-q", rev(b, source_ref), check=False).returncode == 1
    return f"merge_op_{rid}_0001", twins, before
