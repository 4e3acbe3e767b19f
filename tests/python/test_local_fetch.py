"""A pull's fetch from a remote on this machine (a `file://` URL, an absolute path, a path relative to the member)
against `git fetch` and `git merge --ff-only` in a twin of the member: the same refs, objects, FETCH_HEAD and tags
followed; a remote that is not there named with the member; and the fetch's cost that of git's own fetch of the
same history, not growing faster than the data fetched."""

import os
import resource
import shutil
import subprocess

import pytest

from conftest import (call, decode, git, in_place, message, meta, request_id, rev, run_fresh, selection,
                      two_member_workspace)

OK = 1


@pytest.fixture
def workspace():
    """Two members, each published to a bare remote under remotes/ beside the workspace, made once per process; every
    test gets a fresh copy at the same place."""
    return in_place("local fetch workspace", lambda base: two_member_workspace(base, remotes=True))


def pull_member(root, member_id):
    return decode(call("pull_head", message(meta(request_id("localpull"), invocation={1: str(root)},
                                                 selection=selection(member_id)))))[1]


def publish(root, name, path, text, tag=None):
    """A commit pushed to the member's remote from a second clone (with an annotated tag on it when `tag` is given,
    and a lightweight tag on a commit of a branch the fetch does not take)."""
    other = root.parent / f"other-{name}"
    if not other.exists():
        subprocess.run(["git", "clone", "-q", str(root.parent / "remotes" / f"{name}.git"), str(other)], check=True)
    (other / path).write_text(text)
    git(other, "add", "-A")
    git(other, "commit", "-q", "-m", f"remote {path}")
    git(other, "push", "-q", "origin", "main")
    if tag:
        git(other, "tag", "-a", "-m", tag, tag)
        git(other, "checkout", "-q", "-b", "aside")
        (other / "aside.txt").write_text("aside\n")
        git(other, "add", "-A")
        git(other, "commit", "-q", "-m", "aside")
        git(other, "tag", "unfollowed")
        git(other, "push", "-q", "origin", tag, "unfollowed")
        git(other, "checkout", "-q", "main")
    return rev(other, "HEAD")


def observed(directory):
    """What a fetch and fast-forward leave: every ref, the objects reachable from them, FETCH_HEAD, and the tips the
    remote-tracking ref's log went through."""
    refs = git(directory, "for-each-ref", "--format=%(refname) %(objectname)").stdout.splitlines()
    objects = sorted(git(directory, "rev-list", "--objects", "--all").stdout.split())
    fetch_head = (directory / ".git" / "FETCH_HEAD").read_text().splitlines()
    logged = [line.split()[1] for line in
              (directory / ".git" / "logs" / "refs" / "remotes" / "origin" / "main").read_text().splitlines()]
    return {"refs": refs, "objects": objects, "FETCH_HEAD": fetch_head, "tracking log": logged,
            "HEAD": rev(directory, "HEAD")}


def url_of(kind, root):
    remote = root.parent / "remotes" / "a.git"
    if kind == "file URL":
        return remote.as_uri()
    if kind == "path":
        return str(remote)
    return os.path.relpath(remote, root / "libs" / "a")  # as `git -C <member> fetch` reads it


@pytest.mark.parametrize("kind, tagged", [("file URL", False), ("path", False), ("relative path", False),
                                          ("file URL", True)])
def test_a_local_fetch_leaves_what_git_leaves_in_a_twin(workspace, tmp_path, kind, tagged):
    root = workspace
    member = root / "libs" / "a"
    url = url_of(kind, root)
    git(member, "remote", "set-url", "origin", url)
    twin = tmp_path / "twin"
    shutil.copytree(member, twin, symlinks=True)
    tip = publish(root, "a", "new.txt", "new\n", tag="v1" if tagged else None)
    # The twin's URL names the same remote from where the twin is.
    twin_url = os.path.relpath(root.parent / "remotes" / "a.git", twin) if kind == "relative path" else url
    git(twin, "remote", "set-url", "origin", twin_url)
    git(twin, "fetch", "-q", "origin")
    git(twin, "merge", "-q", "--ff-only", "origin/main")

    rows = pull_member(root, "mem_a")[2]
    assert [(row[1], row[4]) for row in rows] == [("mem_a", OK)]
    ours, theirs = observed(member), observed(twin)
    assert ours["HEAD"] == theirs["HEAD"] == tip
    # FETCH_HEAD names the remote as each repository's configuration names it; git leaves out a last ".git",
    # libgit2 writes the URL whole.
    ours["FETCH_HEAD"] = [line.removesuffix(".git") for line in ours["FETCH_HEAD"]]
    theirs["FETCH_HEAD"] = [line.replace(twin_url.removesuffix(".git"), url.removesuffix(".git"))
                            for line in theirs["FETCH_HEAD"]]
    assert ours == theirs
    if tagged:
        assert "refs/tags/v1" in " ".join(ours["refs"]) and "unfollowed" not in " ".join(ours["refs"])


@pytest.mark.parametrize("kind", ["file URL", "path"])
def test_a_local_remote_that_is_not_there_fails_the_pull_naming_the_member_and_the_remote(workspace, tmp_path, kind):
    root = workspace
    member = root / "libs" / "a"
    gone = tmp_path / "remotes" / "gone.git"
    url = gone.as_uri() if kind == "file URL" else str(gone)
    git(member, "remote", "set-url", "origin", url)
    before = git(member, "for-each-ref").stdout
    with pytest.raises(RuntimeError) as raised:
        pull_member(root, "mem_a")
    text = str(raised.value)
    assert "mem_a" in text and str(gone) in text, text
    assert git(member, "for-each-ref").stdout == before


def _blob_commits(remote, commits, size):
    """`commits` commits on the remote's main, each adding two files of `size` random bytes, by fast-import."""
    parent = rev(remote, "refs/heads/main")
    with subprocess.Popen(["git", "-C", str(remote), "fast-import", "--quiet"], stdin=subprocess.PIPE) as importer:
        mark = 0
        for number in range(commits):
            for index in range(2):
                mark += 1
                data = os.urandom(size)
                importer.stdin.write(b"blob\nmark :%d\ndata %d\n" % (mark, len(data)) + data + b"\n")
            importer.stdin.write(b"commit refs/heads/main\ncommitter T <t@example.invalid> %d +0000\ndata 1\nc\n"
                                 % (1_700_000_000 + number))
            if number == 0:
                importer.stdin.write(b"from %s\n" % parent.encode())
            importer.stdin.write(b"M 100644 :%d big/%d-0.bin\nM 100644 :%d big/%d-1.bin\n\n"
                                 % (mark - 1, number, mark, number))
        importer.stdin.close()
    assert importer.returncode == 0
    return rev(remote, "refs/heads/main")


def _git_cpu(*commands):
    """The processor time of these git commands, run one after the other."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    for directory, *args in commands:
        git(directory, *args)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime


def _core_cpu(method, request):
    """The processor time of one call in a fresh interpreter, its own and its children's (git's upload-pack)."""
    return run_fresh(
        "import resource\n"
        "def cpu():\n"
        "    own, children = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)\n"
        "    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime\n"
        "start = cpu()\n"
        f"call({method!r}, bytes.fromhex({request.hex()!r}))\n"
        "result = cpu() - start\n")


@pytest.mark.parametrize("road", ["pull", "clone"])
def test_a_local_fetch_of_large_files_costs_what_git_fetch_costs(workspace, tmp_path, road):
    """Sixty new files of 128 KiB from a file:// URL: the pull's (or a member clone's) processor time stays within a
    small multiple of git's fetch and fast-forward (or clone) of the same history. libgit2's local transport packs
    every object anew, trying deltas among them all: six times git's time here, more as the history grows."""
    root = workspace
    member = root / "libs" / "a"
    remote = root.parent / "remotes" / "a.git"
    twin = tmp_path / "twin"
    if road == "pull":
        shutil.copytree(member, twin, symlinks=True)
    tip = _blob_commits(remote, 30, 128 * 1024)

    if road == "pull":
        git_cpu = _git_cpu((twin, "fetch", "-q", "origin"), (twin, "merge", "-q", "--ff-only", "origin/main"))
        core = _core_cpu("pull_head", message(meta("costed", invocation={1: str(root)},
                                                   selection=selection("mem_a"))))
        landed = member
    else:
        git_cpu = _git_cpu((tmp_path, "clone", "-q", remote.as_uri(), str(twin)))
        core = _core_cpu("clone_repo_member", message(meta("costed", workspace={1: str(root), 2: None}),
                                                      {1: remote.as_uri(), 2: "libs/c", 3: None, 4: None}, None,
                                                      None))
        landed = root / "libs" / "c"
    assert rev(landed, "HEAD") == rev(twin, "HEAD") == tip
    assert core <= 2 * git_cpu + 0.3, (core, git_cpu)
