"""The files a merge, a stash restore or a pull's rebase leaves in conflict: written as git writes them (the markers,
our bytes for a binary file, the work tree's line endings, the executable bit), checked against git's own `git merge`
and `git stash pop` on a twin of the member; and written whole, so that a disk that refuses the write (full, or
read-only) leaves the file's old bytes and nothing beside it, and the refusal names the path and the disk's reason."""

import contextlib
import os
import re
import random
import stat
import subprocess

import pytest

from conftest import CONFLICT, FAST_FORWARD, git, in_place, merge_shape_workspace, rev
from test_full_disk_writes import answered, fill_leaving, own_mount
from test_long_names import leftovers
from test_merge_abort import abort_request
from test_merge_forward import CONTINUE, START, merge
from test_merge_start import merge as merge_data
from test_pull import REBASE_MODE, _made_workspace, pull
from test_stage_stash import POP, PUSH, stash

PATH = "c.txt"


def put(repo, data, executable, message):
    (repo / PATH).write_bytes(data)
    os.chmod(repo / PATH, 0o755 if executable else 0o644)
    git(repo, "add", PATH)
    git(repo, "commit", "-q", "-m", message)


# Each conflicted file of the table: its name, whether it is executable, and the bytes of the base, our side and
# theirs. The member converts line endings (`core.autocrlf`): git writes a text's markers with CRLF, and leaves our
# bytes, unconverted, for a binary file.
FILES = [
    ("text.txt", False, b"base\nline\n", b"ours\nline\n", b"theirs\nline\n"),
    ("binary.bin", False, b"\0base bytes\n", b"\0our bytes\n", b"\0their bytes\n"),
    ("run.sh", True, b"base\n", b"ours\n", b"theirs\n"),
]


def put_side(repo, side, message):
    for name, executable, *sides in FILES:
        (repo / name).write_bytes(sides[side])
        os.chmod(repo / name, 0o755 if executable else 0o644)
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", message)


def files_state(repo):
    """Each file's bytes and permission bits, and git's status."""
    return ([(name, (repo / name).read_bytes(), stat.S_IMODE(os.lstat(repo / name).st_mode)) for name, *_ in FILES],
            git(repo, "status", "--porcelain").stdout)


def twin_of(checkout, tmp_path):
    twin = tmp_path / "twin"
    subprocess.run(["cp", "-a", str(checkout), str(twin)], check=True)
    return twin


def stash_pop_twins(tmp_path):
    root = in_place("pull workspace", _made_workspace)
    a = root / "libs" / "a"
    git(a, "config", "core.autocrlf", "true")
    put_side(a, 0, "base")
    for name, executable, _, _, theirs in FILES:
        (a / name).write_bytes(theirs)
    assert [(row[1], row[4]) for row in stash(root, PUSH, "stash_c", targets=["mem_a"])[1][2]] == [("mem_a", 1)]
    put_side(a, 1, "ours")
    twin = twin_of(a, tmp_path)
    with pytest.raises(RuntimeError) as raised:
        stash(root, POP, "stash_c", targets=["mem_a"])
    assert raised.value.code == "StashConflict", raised.value.machine_message
    assert git(twin, "stash", "pop", check=False).returncode == 1
    return a, twin


def merge_twins(tmp_path):
    root = merge_shape_workspace(tmp_path / "ws", (CONFLICT,))
    a = root / "libs" / "a"
    git(a, "config", "core.autocrlf", "true")
    parted = git(a, "merge-base", "main", "feature").stdout.strip()
    git(a, "checkout", "-q", "-b", "base", parted)
    put_side(a, 0, "base")
    git(a, "rebase", "-q", "--onto", "base", parted, "feature")
    put_side(a, 2, "theirs")
    git(a, "rebase", "-q", "--onto", "base", parted, "main")
    put_side(a, 1, "ours")
    git(a, "branch", "-q", "-D", "base")
    twin = twin_of(a, tmp_path)
    merge(root, START, source_ref="feature")
    # The merge labels their side with the commit's id, as git does for a merge of an id.
    assert git(twin, "merge", "-q", rev(twin, "feature"), check=False).returncode == 1
    return a, twin


@pytest.mark.parametrize("command", [stash_pop_twins, merge_twins], ids=["stash pop", "merge"])
def test_conflicted_files_are_written_as_git_writes_them(tmp_path, command):
    a, twin = command(tmp_path)
    written, status = files_state(a)
    assert (written, status) == files_state(twin)
    text, binary, executable = (content for _, content, _ in written)
    assert text.startswith(b"<<<<<<< ") and text.count(b"\r\n") == text.count(b"\n") > 3, text
    assert binary == FILES[1][3]
    assert executable.startswith(b"<<<<<<< ") and written[2][2] & 0o111 == 0o111, written[2]
    assert leftovers(a) == []


# --- a disk that refuses the write ------------------------------------------------------------------------------------

def big_text(seed, lines):
    """Text in long lines, unlike any other seed's line for line: one conflict of the whole file, which merges in no
    time."""
    generator = random.Random(seed)
    return b"".join(bytes(generator.choices(b"abcdefghijklmnopqrstuvwxyz", k=8191)) + b"\n" for _ in range(lines))


# Our side small, theirs large: the disk takes our side's bytes and not the merged text.
SMALL, BIG = big_text(1, 64), big_text(2, 384)
ROOM = 3 << 19


def stash_restore_on(root, op):
    def restore():
        stash(root, op, "stash_c", targets=["mem_a"])
        return True, None
    return restore


def stashed_over(root, a):
    put(a, b"base\n", False, "base")
    (a / PATH).write_bytes(BIG)
    assert [(row[1], row[4]) for row in stash(root, PUSH, "stash_c", targets=["mem_a"])[1][2]] == [("mem_a", 1)]
    put(a, SMALL, False, "ours")


def pulled_over(root, a):
    """The replay of a local commit of BIG over the remote's SMALL: our side is the remote's."""
    put(a, b"base\n", False, "base")
    git(a, "push", "-q", "origin", "main")
    other = root.parent / "other-a"
    git(other, "pull", "-q", "origin", "main")
    (other / PATH).write_bytes(SMALL)
    git(other, "commit", "-q", "-am", "remote c.txt")
    git(other, "push", "-q", "origin", "main")
    put(a, BIG, False, "local")
    git(a, "fetch", "-q", "origin")


def pull_rebase(root):
    def run():
        envelope = pull(root, targets=["mem_a"], sync=REBASE_MODE)
        text = repr(envelope)
        return "conflicted path" in text and "No space" not in text, text
    return run


def stash_workspace(tmp_path):
    return in_place("pull workspace", _made_workspace)


def merge_workspace(tmp_path):
    root = merge_shape_workspace(tmp_path / "ws", (CONFLICT,))
    a = root / "libs" / "a"
    parted = git(a, "merge-base", "main", "feature").stdout.strip()
    git(a, "checkout", "-q", "-b", "base", parted)
    put(a, b"base\n", False, "base")
    git(a, "rebase", "-q", "--onto", "base", parted, "feature")
    put(a, BIG, False, "theirs")
    git(a, "rebase", "-q", "--onto", "base", parted, "main")
    put(a, SMALL, False, "ours")
    git(a, "branch", "-q", "-D", "base")
    return root


def merge_start(root):
    def run():
        answer = merge(root, START, source_ref="feature")
        return "No space" not in repr(answer), repr(answer)
    return run


# name, the workspace, what brings the conflict on c.txt, the command that writes it, and the bytes c.txt holds
# once it is refused: its old ones (for the rebase, taken back, the local commit's, as before the pull).
FULL_DISK = [
    ("stash pop", stash_workspace, stashed_over, lambda root: stash_restore_on(root, POP), SMALL),
    ("pull rebase", stash_workspace, pulled_over, pull_rebase, BIG),
    ("merge", merge_workspace, lambda root, a: None, merge_start, SMALL),
]


@contextlib.contextmanager
def nearly_full(tmp_path, a, size, arrange=lambda: None):
    """Member a on a tmpfs of `size` of its own, arranged there, then filled but for the room for our side of a
    conflicted file, not for what a conflict writes; the filler is the member's own ignored file."""
    with own_mount(a, tmp_path / "aside", size):
        arrange()
        git(a, "config", "status.showUntrackedFiles", "no")
        (a / ".git" / "info" / "exclude").write_text("filler\n")
        fill_leaving(a, ROOM)
        yield


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to mount a small file system")
@pytest.mark.parametrize("name, workspace, arrange, command, kept", FULL_DISK, ids=[c[0] for c in FULL_DISK])
def test_a_conflicted_file_the_full_disk_refuses_keeps_its_old_bytes(tmp_path, name, workspace, arrange, command,
                                                                     kept):
    root = workspace(tmp_path)
    a = root / "libs" / "a"
    with nearly_full(tmp_path, a, "16m", lambda: arrange(root, a)):
        ended, text = answered(command(root))

        assert not ended, (name, text)
        assert "No space left on device" in text and PATH in text, (name, text)
        assert "unknown libgit2 error" not in text, (name, text)
        assert (a / PATH).read_bytes() == kept, name
        assert leftovers(a) == [], name
        assert [n for n in os.listdir(a) if n not in (".git", "f.txt", PATH, "filler")] == [], name


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to mount a read-only file system")
def test_a_conflicted_file_on_a_read_only_disk_keeps_its_old_bytes(tmp_path):
    root = stash_workspace(tmp_path)
    a = root / "libs" / "a"
    (a / "d").mkdir()
    with own_mount(a / "d", tmp_path / "aside", "1m") as d:
        path = "d/" + PATH
        (a / path).write_text("base\n")
        git(a, "add", path)
        git(a, "commit", "-q", "-m", "base")
        (a / path).write_text("stashed\n")
        assert [(row[1], row[4]) for row in stash(root, PUSH, "stash_c", targets=["mem_a"])[1][2]] == [("mem_a", 1)]
        (a / path).write_text("ours\n")
        git(a, "commit", "-q", "-am", "ours")
        subprocess.run(["mount", "-o", "remount,ro", str(d)], check=True)

        ended, text = answered(stash_restore_on(root, POP))

        assert not ended, text
        assert "read-only file system" in text.lower() and path in text, text
        assert "unknown libgit2 error" not in text, text
        assert (a / path).read_bytes() == b"ours\n"
        assert sorted(os.listdir(d)) == [PATH]
        assert git(a, "stash", "list").stdout.count("\n") == 1


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to mount a small file system")
def test_a_preserve_the_full_disk_refuses_names_the_full_disk(tmp_path):
    root = merge_shape_workspace(tmp_path / "ws", (FAST_FORWARD, CONFLICT))
    a = root / "libs" / "a"
    with own_mount(a, tmp_path / "aside", "16m"):
        merge(root, START, source_ref="feature")
        # Work of the user's on top of the merge, which a preserve keeps in a stash: its bytes do not fit.
        (a / "f.txt").write_bytes(BIG)
        git(a, "config", "status.showUntrackedFiles", "no")
        (a / ".git" / "info" / "exclude").write_text("filler\n")
        fill_leaving(a, 1 << 18)

        ended, text = answered(lambda: (True, merge_data(abort_request(root, preserve=True))))

        assert "No space left on device" in text, text
        assert "unknown libgit2 error" not in text, text
        assert (a / "f.txt").read_bytes() == BIG


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to mount a small file system")
def test_a_pull_rebase_the_full_disk_refuses_leaves_no_rebase_that_nothing_names(tmp_path):
    """The replay's conflicted file refused by a full disk: the member is left as before the pull (HEAD on its branch
    at the local commit, no rebase in progress), or the refusal names the disk and a way that, run as written once
    the disk has room, puts it there; the local commit's bytes come back whole."""
    root = stash_workspace(tmp_path)
    a = root / "libs" / "a"
    with own_mount(a, tmp_path / "aside", "16m"):
        pulled_over(root, a)
        local = rev(a)
        git(a, "config", "status.showUntrackedFiles", "no")
        (a / ".git" / "info" / "exclude").write_text("filler\n")
        filler = fill_leaving(a, ROOM)

        ended, text = answered(pull_rebase(root))

        assert not ended and "No space left on device" in text and PATH in text, text
        filler.unlink()
        if (a / ".git" / "rebase-merge").exists() or (a / ".git" / "rebase-apply").exists():
            way = [quoted for quoted in re.findall(r"`([^`]+)` in 'libs/a'", text) if "rebase" in quoted]
            assert way, f"the member is left in a rebase that the refusal names no way out of: {text}"
            for command in way:
                subprocess.run(["sh", "-c", command], cwd=a, check=True)
        assert not (a / ".git" / "rebase-merge").exists() and not (a / ".git" / "rebase-apply").exists(), text
        assert git(a, "symbolic-ref", "HEAD").stdout.strip() == "refs/heads/main", text
        assert rev(a) == local, text
        assert (a / PATH).read_bytes() == BIG, text
        assert git(a, "status", "--porcelain").stdout == "", text


# --- conflicts libgit2 writes under other names, or beside a rename -----------------------------------------------

def commit_all(repo, message):
    git(repo, "add", "-A", ".")
    git(repo, "commit", "-q", "-m", message)


def write(repo, name, data, executable=False):
    path = repo / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    os.chmod(path, 0o755 if executable else 0o644)


def moved(repo, to, data):
    git(repo, "mv", "r.txt", to)
    write(repo, to, data)


def shaped_merge_workspace(tmp_path, base, ours, theirs):
    """Member a of a merge workspace whose main and feature (the merge's ours and theirs) each changed the base commit's
    files as `ours` and `theirs` do, besides the conflict on f.txt; answers the root."""
    root = merge_shape_workspace(tmp_path / "ws", (CONFLICT,))
    a = root / "libs" / "a"
    parted = git(a, "merge-base", "main", "feature").stdout.strip()
    git(a, "checkout", "-q", "-b", "base", parted)
    write(a, "base.txt", b"base\n")
    base(a)
    commit_all(a, "base")
    git(a, "rebase", "-q", "--onto", "base", parted, "feature")
    theirs(a)
    commit_all(a, "theirs")
    git(a, "rebase", "-q", "--onto", "base", parted, "main")
    ours(a)
    commit_all(a, "ours")
    git(a, "branch", "-q", "-D", "base")
    return root


def work_tree(repo):
    """Every file of the work tree (git's directory and the filler left out): its bytes (a link's target) and mode."""
    found = []
    for place, directories, names in os.walk(repo):
        directories[:] = sorted(d for d in directories if d != ".git")
        for name in sorted(names):
            full = os.path.join(place, name)
            info = os.lstat(full)
            data = os.readlink(full) if stat.S_ISLNK(info.st_mode) else open(full, "rb").read()
            found.append((os.path.relpath(full, repo), data, stat.S_IFMT(info.st_mode) | stat.S_IMODE(info.st_mode)))
    return [entry for entry in found if entry[0] != "filler"]


def renamed(name, to):
    return lambda r: git(r, "mv", name, to)


def shape_text(name):
    """Text of its own for each shape's file, so that rename detection pairs each file with its own."""
    return b"".join(b"%s line %d\n" % (name.encode(), n) for n in range(1, 12))


def edited(name, text):
    return shape_text(name).replace(b"line 6\n", b"line 6 " + text + b"\n")


def moved_edited(name, to, text):
    def move(repo):
        git(repo, "mv", name, to)
        write(repo, to, edited(name, text))
    return move


def linked(name, target):
    def link(repo):
        if os.path.lexists(repo / name):
            os.unlink(repo / name)
        os.symlink(target, repo / name)
    return link


# Each shape: the base, our side and theirs, all in one merge, each on files of its own.
SHAPES = [
    ("rename/rename", lambda r: write(r, "r1.txt", shape_text("r1")), renamed("r1.txt", "left.txt"),
     renamed("r1.txt", "right.txt")),
    ("rename/delete", lambda r: write(r, "r2.txt", shape_text("r2")), lambda r: git(r, "rm", "-q", "r2.txt"),
     renamed("r2.txt", "moved2.txt")),
    ("rename/modify", lambda r: write(r, "r3.txt", shape_text("r3")), moved_edited("r3.txt", "moved3.txt", b"ours"),
     lambda r: write(r, "r3.txt", edited("r3", b"theirs"))),
    ("modify/rename", lambda r: write(r, "r4.txt", shape_text("r4")), lambda r: write(r, "r4.txt", edited("r4", b"ours")),
     moved_edited("r4.txt", "moved4.txt", b"theirs")),
    ("rename/add", lambda r: write(r, "r5.txt", shape_text("r5")), renamed("r5.txt", "new5.txt"),
     lambda r: write(r, "new5.txt", edited("r5", b"added"))),
    ("rename/add edited", lambda r: write(r, "r6.txt", shape_text("r6")),
     lambda r: (git(r, "mv", "r6.txt", "new6.txt"), write(r, "new6.txt", edited("r6", b"ours"))),
     lambda r: (write(r, "new6.txt", edited("r6", b"added")),
                write(r, "r6.txt", shape_text("r6").replace(b"r6 line 2\n", b"r6 line 2 theirs\n")))),
    ("file/directory", lambda r: None, lambda r: write(r, "x1", b"a file\n"), lambda r: write(r, "x1/y.txt", b"in\n")),
    ("directory/file", lambda r: None, lambda r: write(r, "x2/y.txt", b"in\n"), lambda r: write(r, "x2", b"a file\n")),
    ("modify/file in a directory", lambda r: write(r, "x3", b"base\n"), lambda r: write(r, "x3", b"ours\n"),
     lambda r: (git(r, "rm", "-q", "x3"), write(r, "x3/y.txt", b"in\n"))),
    ("link/file", lambda r: None, linked("l1", "target"), lambda r: write(r, "l1", b"a file\n")),
    ("link/modify", lambda r: write(r, "l3", b"base\n"), linked("l3", "target"), lambda r: write(r, "l3", b"theirs\n")),
    ("file/link", lambda r: None, lambda r: write(r, "l2", b"a file\n", True), linked("l2", "target")),
    ("modify/link", lambda r: write(r, "l4", b"base\n"), lambda r: write(r, "l4", b"ours\n"), linked("l4", "target")),
    ("add/add modes", lambda r: None, lambda r: write(r, "m.sh", b"ours\n"),
     lambda r: write(r, "m.sh", b"theirs\n", True)),
]


def every_shape(side, shapes=SHAPES):
    def make(repo):
        for shape in shapes:
            shape[side](repo)
    return make


# The merge of every shape leaves its conflicts to libgit2's checkout (it renames); without renames and folders our
# side of each is written by the checkout and the rest here.
SHAPE_SETS = {
    "every shape": SHAPES,
    "links and files alone": [shape for shape in SHAPES if shape[0] in ("link/file", "link/modify", "file/link", "modify/link")],
}


def index_of(repo):
    """The index's entries, every stage, and git's status."""
    return (git(repo, "ls-files", "-s").stdout.splitlines(), git(repo, "status", "--porcelain=v2").stdout.splitlines())


def stopped_on_every_shape(tmp_path, shapes=SHAPES):
    """Member a stopped by the core's merge on each of `shapes`, and its twin stopped by `git merge` on the same."""
    root = shaped_merge_workspace(tmp_path, every_shape(1, shapes), every_shape(2, shapes), every_shape(3, shapes))
    a = root / "libs" / "a"
    twin = twin_of(a, tmp_path)
    merge(root, START, source_ref="feature")
    assert git(twin, "merge", "-q", rev(twin, "feature"), check=False).returncode == 1
    return root, a, twin


@pytest.mark.parametrize("shapes", SHAPE_SETS.values(), ids=SHAPE_SETS.keys())
def test_a_merge_writes_each_conflict_shape_as_git_writes_it(tmp_path, shapes):
    root, a, twin = stopped_on_every_shape(tmp_path, shapes)

    assert work_tree(a) == work_tree(twin)
    assert index_of(a) == index_of(twin)
    assert leftovers(a) == []


def continued(root, a, twin):
    """Every conflict resolved as git's own files left it (`git add -A`), then the merge carried on."""
    for repo in (a, twin):
        git(repo, "add", "-A", ".")
    merge(root, CONTINUE)
    git(twin, "commit", "-q", "--no-edit")
    return git(twin, "rev-parse", "HEAD^{tree}").stdout.strip()


def aborted(preserve):
    def abort(root, a, twin):
        merge_data(abort_request(root, preserve=preserve))
        git(twin, "merge", "--abort")
        return git(twin, "rev-parse", "HEAD^{tree}").stdout.strip()
    return abort


ENDINGS = [("continue", continued), ("abort", aborted(None)), ("abort with preserve", aborted(True))]


def ended_as_git(a, twin, tree):
    assert git(a, "rev-parse", "HEAD^{tree}").stdout.strip() == tree
    assert work_tree(a) == work_tree(twin)
    assert index_of(a) == index_of(twin)
    assert rev(a, "MERGE_HEAD") is None
    assert git(a, "stash", "list").stdout == ""
    assert leftovers(a) == []


@pytest.mark.parametrize("ending", [e[1] for e in ENDINGS], ids=[e[0] for e in ENDINGS])
def test_a_merge_stopped_on_each_conflict_shape_ends_as_git_ends_it(tmp_path, ending):
    root, a, twin = stopped_on_every_shape(tmp_path)

    tree = ending(root, a, twin)

    ended_as_git(a, twin, tree)


# Our file against their link: the merge leaves their link at the path, and the abort replaces it with HEAD's file
# before its checkout, which would write through it. What a stop can leave there, and whether the next abort ends.
LINK_REPLACED = [("HEAD's file, as the abort writes it", b"a file\n", True), ("other bytes", b"the user's\n", False)]


@pytest.mark.parametrize("preserve", [None, True], ids=["abort", "abort with preserve"])
@pytest.mark.parametrize("data, ends", [c[1:] for c in LINK_REPLACED], ids=[c[0] for c in LINK_REPLACED])
def test_an_abort_stopped_once_it_replaced_the_merges_link_takes_the_file_for_that_link(tmp_path, data, ends,
                                                                                         preserve):
    root, a, twin = stopped_on_every_shape(tmp_path, [shape for shape in SHAPES if shape[0] == "file/link"])
    assert os.readlink(a / "l2") == "target"
    os.unlink(a / "l2")
    write(a, "l2", data, True)

    if not ends:
        ended, text = answered(lambda: (True, merge_data(abort_request(root, preserve=preserve))))
        assert not ended and "'l2'" in text, text
        assert (a / "l2").read_bytes() == data
        return
    tree = aborted(preserve)(root, a, twin)

    ended_as_git(a, twin, tree)


# Each shape on a full disk: the base, our side and theirs, and the path whose write the disk refuses. The disk takes
# our side's files and not the file libgit2 writes for the conflict.
FULL_DISK_SHAPES = [
    ("rename/modify", lambda r: write(r, "r.txt", b"base\n"), lambda r: moved(r, "moved.txt", SMALL),
     lambda r: write(r, "r.txt", BIG), "r.txt"),
    ("rename/modify merged", lambda r: write(r, "r.txt", BIG), lambda r: moved(r, "moved.txt", b"ours\n" + BIG),
     lambda r: write(r, "r.txt", b"theirs\n" + BIG), "moved.txt"),
    ("directory/file", lambda r: None, lambda r: write(r, "x/y.txt", SMALL), lambda r: write(r, "x", BIG), "x~"),
]


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to mount a small file system")
@pytest.mark.parametrize("name, base, ours, theirs, refused", FULL_DISK_SHAPES, ids=[s[0] for s in FULL_DISK_SHAPES])
def test_a_conflict_shape_the_full_disk_refuses_leaves_the_checkout_as_before(tmp_path, name, base, ours, theirs,
                                                                             refused):
    root = shaped_merge_workspace(tmp_path, base, ours, theirs)
    a = root / "libs" / "a"
    with nearly_full(tmp_path, a, "24m"):
        before = work_tree(a)

        ended, text = answered(merge_start(root))

        assert not ended, (name, text)
        assert "No space left on device" in text and f"'{refused}" in text, (name, text)
        assert "unknown libgit2 error" not in text, (name, text)
        assert work_tree(a) == before, name
        assert leftovers(a) == [], name
        assert git(a, "status", "--porcelain").stdout == "", name


def stashed_file_over_folder(root, a):
    """A stash that rewrites the file x (BIG), popped where HEAD has since made x a folder: libgit2 writes the stash's
    file beside it, under another name."""
    write(a, "x", b"base\n")
    commit_all(a, "base")
    write(a, "x", BIG)
    assert [(row[1], row[4]) for row in stash(root, PUSH, "stash_c", targets=["mem_a"])[1][2]] == [("mem_a", 1)]
    os.unlink(a / "x")
    write(a, "x/y.txt", SMALL)
    commit_all(a, "ours")


def pulled_file_over_folder(root, a):
    """A local commit that adds the file x (BIG), replayed over the remote's folder x."""
    put(a, b"base\n", False, "base")
    git(a, "push", "-q", "origin", "main")
    other = root.parent / "other-a"
    git(other, "pull", "-q", "origin", "main")
    write(other, "x/y.txt", SMALL)
    # What the rebase writes first takes the room x leaves.
    write(other, "w.bin", big_text(3, 384))
    commit_all(other, "remote x/y.txt")
    git(other, "push", "-q", "origin", "main")
    write(a, "x", BIG)
    commit_all(a, "local x")
    git(a, "fetch", "-q", "origin")


def test_a_stash_pop_writes_a_file_against_a_folder_as_git_writes_it(tmp_path):
    root = stash_workspace(tmp_path)
    a = root / "libs" / "a"
    stashed_file_over_folder(root, a)
    twin = twin_of(a, tmp_path)

    ended, text = answered(stash_pop_refused(root))

    assert not ended and "StashConflict" in text and "'x'" in text, text
    assert git(twin, "stash", "pop", check=False).returncode == 1
    # libgit2 records the conflict at x, where git records it at the name the stash's file was written under.
    assert work_tree(a) == work_tree(twin)
    assert git(a, "stash", "list").stdout == git(twin, "stash", "list").stdout
    assert leftovers(a) == []


def stash_pop_refused(root):
    def run():
        stash(root, POP, "stash_c", targets=["mem_a"])
        return True, None
    return run


def pull_rebase_refused(root):
    def run():
        text = repr(pull(root, targets=["mem_a"], sync=REBASE_MODE))
        return "No space" not in text, text
    return run


# A stash pop and a pull's rebase that stop on a file against a folder, on a full disk.
# Each with what it leaves once refused, and the state that is.
FOLDER_ON_FULL_DISK = [
    ("stash pop", stashed_file_over_folder, stash_pop_refused, lambda a: popped_over(a), (True, 1, "")),
    ("pull rebase", pulled_file_over_folder, pull_rebase_refused, lambda a: rebased_over(a),
     (True, "local x\n", "", False, False)),
]


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to mount a small file system")
@pytest.mark.parametrize("name, arrange, command, after, expected", FOLDER_ON_FULL_DISK,
                         ids=[c[0] for c in FOLDER_ON_FULL_DISK])
def test_a_file_against_a_folder_the_full_disk_refuses_leaves_nothing_half_written(tmp_path, name, arrange, command,
                                                                                    after, expected):
    root = stash_workspace(tmp_path)
    a = root / "libs" / "a"
    with nearly_full(tmp_path, a, "24m", lambda: arrange(root, a)):
        ended, text = answered(command(root))

        assert not ended, (name, text)
        assert "'x~" in text and "could not be written: No space left on device" in text, (name, text)
        assert [n for n in os.listdir(a) if n.startswith("x~")] == [], name
        assert leftovers(a) == [], name
        assert after(a) == expected, (name, text)


def popped_over(a):
    """The folder x HEAD holds, the stash kept."""
    return ((a / "x" / "y.txt").read_bytes() == SMALL,
            git(a, "stash", "list").stdout.count("\n"), git(a, "status", "--porcelain").stdout)


def rebased_over(a):
    """The rebase taken back: the branch at its own commit, the file x it holds."""
    return ((a / "x").read_bytes() == BIG, git(a, "log", "-1", "--format=%s").stdout,
            git(a, "status", "--porcelain").stdout, os.path.exists(a / "w.bin"), os.path.exists(a / ".git" / "rebase-merge"))


def pulled_over_local_changes(beside_folder):
    """A local commit that changes c.txt (and adds the file x), replayed over the remote's own change of c.txt (and
    its folder x)."""
    def arrange(root, a):
        put(a, b"base\n", False, "base")
        git(a, "push", "-q", "origin", "main")
        other = root.parent / "other-a"
        git(other, "pull", "-q", "origin", "main")
        write(other, PATH, b"remote\n")
        if beside_folder:
            write(other, "x/y.txt", b"in\n")
        commit_all(other, "remote change")
        git(other, "push", "-q", "origin", "main")
        write(a, PATH, b"local\n")
        if beside_folder:
            write(a, "x", b"local file\n")
        commit_all(a, "local change")
        git(a, "fetch", "-q", "origin")
    return arrange


@pytest.mark.parametrize("beside_folder", [False, True], ids=["text", "text and a file against a folder"])
def test_a_pull_rebase_names_the_sides_of_its_conflicts_as_git_rebase_does(tmp_path, beside_folder):
    root = stash_workspace(tmp_path)
    a = root / "libs" / "a"
    pulled_over_local_changes(beside_folder)(root, a)
    git(a, "config", "merge.conflictStyle", "diff3")
    twin = twin_of(a, tmp_path)

    text = repr(pull(root, targets=["mem_a"], sync=REBASE_MODE))

    assert "conflicted path" in text, text
    assert git(twin, "rebase", "origin/main", check=False).returncode == 1
    assert work_tree(a) == work_tree(twin)
    assert index_of(a) == index_of(twin)
