"""The generated user-work matrix: the five-member merge stopped on its conflict, then one case of `merge_matrix`'s
ingredients — a file name where it sits, the conflict's kind and how the user resolves it, a shape of the index or the
file system and a setting in one member, a hard link to a file the merge writes. On its own copy of the state each of
`continue`, `abort` and `abort` with preserve runs in a fresh process and follows every way on its texts name, as the
user-work matrix does (every quoted command run with `sh` as written). Each must end the merge, and:

- a completed merge holds in the conflicted member exactly the tree the user staged;
- every user commit is on a ref, every file and link the user wrote is in the checkout or a reachable object, and
  where a stash was made `git stash pop` gives back the user's bytes;
- every hard link the user made (outside the workspace, or an ignored backup inside) keeps its inode and bytes;
- a file git ignores under the case's settings stays where the user left it, and every repository's stash is in
  `git stash list`;
- every answer is valid CBOR with valid UTF-8 texts; no quoted command fails or runs a part of a name;
- no command answers the same refusal again after its way on was followed (a loop).

Rerun one case alone with `-k '<its id>'`; `QVT_MATRIX=all` runs the deep tier."""

import itertools
import json
import os
import pathlib
import re
import shutil
import socket
import stat
import subprocess

import pytest
import yaml

import merge_matrix as mx
import test_merge_conflict_kinds as ck
import test_merge_names as nm
import test_merge_user_work as uw
from conftest import from_template, git, kept_twice_by_git_stash, merge_shape_workspace, rev
from test_merge_forward import merge_request

B, C = uw.B, uw.C
MEMBERS = "bce"


def g(repo, *args, check=True):
    """git with every path a literal pathspec, as the user means a name."""
    return git(repo, "--literal-pathspecs", *args, check=check)


def put(path, data):
    """The user's editor: the old file replaced by a new one (never written through a link or into a shared inode)."""
    path = pathlib.Path(path)
    if path.is_symlink() or path.exists():
        path.unlink()
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data if isinstance(data, bytes) else data.encode())


def commit_all(repo, message):
    g(repo, "add", "-A", ".")
    g(repo, "commit", "-q", "--allow-empty", "-m", message)


# --- the conflict kinds, made on both sides of the conflicted member -----------------------------------------------

def _both(path, base, main, feature, mode=None):
    def base_side(c):
        if base is not None:
            put(c / path, base)

    def main_side(c):
        put(c / path, main)
        if mode:
            os.chmod(c / path, mode)

    def feature_side(c):
        if feature is None:
            g(c, "rm", "-q", "--", path)
        else:
            put(c / path, feature)
    return base_side, main_side, feature_side


KIND_SIDES = {
    "modify-delete": _both("m.txt", "m base\n", "m main\n", None),
    "add-add": _both("a.txt", None, "a main\n", "a feature\n"),
    "binary": _both("b.bin", b"\0base\n", b"\0main\n", b"\0feature\n"),
    "mode": _both("x.sh", "echo base\n", "echo main\n", "echo feature\n", mode=0o755),
    **{ours: (ck.base, *ck.KINDS[theirs]) for ours, theirs in (
        ("rename-modify", "rename/modify"), ("rename-delete", "rename/delete"), ("rename-rename", "rename/rename"),
        ("symlink", "symlink/symlink"))},
}


def brought_by_the_merge(m, value):
    """The feature side of `m` adds what the merge brings under the setting, set before the start: a link the merge
    checks out as a plain file holding its target, or a file the user's untracked twin in another case shadows."""
    git(m, "checkout", "-q", "feature")
    if value == "symlinks-false-brought":
        os.symlink("t.txt", m / "brought")
    else:
        put(m / "added.txt", "added by the merge\n")
    commit_all(m, "brought by the merge")
    git(m, "checkout", "-q", "main")
    if value == "symlinks-false-brought":
        git(m, "config", "core.symlinks", "false")
    else:
        git(m, "config", "core.ignorecase", "true")


def prepared(directory, key):
    """The five-member root with the case's files committed before the start, the merge started: answers the root
    and what the start answered."""
    kind, conflicted_name, merged_name, gitlink_in, filter_in, brought = key
    root = merge_shape_workspace(directory, uw.SHAPES)
    for name in MEMBERS:
        m = root / "libs" / name
        put(m / "s.txt", "s before\n")
        put(m / "t.txt", "t before\n")
        put(m / "bulk" / "data.txt", "bulk data\n")
        if name == gitlink_in:
            git(m, "init", "-q", "-b", "main", "sub")
            put(m / "sub" / "t.txt", "in the submodule\n")
            commit_all(m / "sub", "submodule")
        if name == filter_in:
            git(m, "config", "filter.x.clean", "rev")
            git(m, "config", "filter.x.smudge", "rev")
            put(m / ".git" / "info" / "attributes", "*.dat filter=x\n")
            put(m / "d.dat", "hello\n")
        if name == "b" and merged_name is not None:
            put(m / merged_name, "tracked\n")
        commit_all(m, "more files")
        if name == "e":
            git(m, "branch", "-f", "feature", "main")
    c = root / C
    if kind != "content" or conflicted_name is not None:
        base_side, main_side, feature_side = KIND_SIDES.get(kind, (None, None, None))
        if base_side:
            base_side(c)
        commit_all(c, "kind base")
        git(c, "checkout", "-q", "-b", "side")
        put(c / "f.txt", "c feature side, again\n")
        if feature_side:
            feature_side(c)
        if conflicted_name is not None:
            put(c / conflicted_name, "theirs\n")
        commit_all(c, "feature side")
        git(c, "branch", "-f", "feature", "side")
        git(c, "checkout", "-q", "main")
        git(c, "branch", "-q", "-D", "side")
        put(c / "f.txt", "c main side, again\n")
        if main_side:
            main_side(c)
        if conflicted_name is not None:
            put(c / conflicted_name, "ours\n")
        commit_all(c, "main side")
    if brought is not None:
        value, name = brought
        brought_by_the_merge(root / "libs" / name, value)
    _, data = merge_request(root, uw.START, source_ref="feature")
    return {"root": str(root.relative_to(directory)), "start": nm.answered_call(data)}


def stopped(base, case):
    name = mx.NAMES[case["name"]]
    role = mx.ROLES[case["role"]]
    key = (case["kind"], name if case["where"] == "conflict" else None,
           name if case["where"] in ("merged-edit", "index-flag", "link") else None,
           role if case["shape"] == "gitlink-committed" else None, role if case["setting"] == "filter" else None,
           (case["setting"], role) if case["setting"] in mx.BROUGHT else None)
    made = from_template(("matrix", key), base, lambda directory: prepared(directory, key))
    root = base / made["root"]
    record = uw.open_record(root)
    assert record is not None, f"the start left no open merge: it answered {made['start']}"
    record = yaml.safe_load(record.read_text())
    assert record["state"] == "awaiting_resolution", \
        f"the start did not stop on its conflict: {record['state']}: {record.get('recovery_context')}"
    return root


# --- the user's acts ----------------------------------------------------------------------------------------------

class Work(uw.Work):
    """The user-work matrix's record of the user's work, the files as bytes, with what else the user made: versions
    only staged, paths the user changed in the index or the file system, and hard links with their inodes."""

    def __init__(self):
        super().__init__()
        self.staged, self.touched, self.inodes = [], [], []
        # Files git ignores under the case's settings, which stay where the user left them; the variables the user's
        # shell gives the core and every command run after it.
        self.hidden, self.env = [], {}

    def write(self, root, repo, path, data):
        data = data if isinstance(data, bytes) else data.encode()
        put(root / repo / path, data)
        self.files.append((str(repo), path, data))

    def hard_link(self, root, target, link):
        """A hard link at `link` to `target`: the one outside the workspace, or the backup inside, keeps its inode and
        bytes."""
        os.link(root / target, root / link)
        kept = link if str(link).startswith("..") or str(link).endswith(".bak") else target
        self.inodes.append((str(kept), os.lstat(root / kept).st_ino, (root / kept).read_bytes()))

    def as_data(self):
        return {**super().as_data(), "staged": self.staged, "touched": self.touched, "inodes": self.inodes,
                "hidden": self.hidden, "env": self.env}


OUTSIDE = pathlib.Path("..") / "outside"


def conflicted(repo):
    return uw.conflicted_paths(repo)


def stages(repo, path):
    return {entry.split("\t", 1)[0].split()[2] for entry in uw.git_z(repo, "--literal-pathspecs", "ls-files", "-u",
                                                                        "-z", "--", path)}


def in_tree(repo, commit, path):
    return bool(uw.git_z(repo, "--literal-pathspecs", "ls-tree", "-z", commit, "--", path))


def by_hand(root, work, paths):
    for number, path in enumerate(paths):
        work.write(root, C, path, f"resolved by hand {number}\n")
        g(root / C, "add", "--", path)


def side(which):
    def resolve(root, work, paths):
        for path in paths:
            if ("2" if which == "--ours" else "3") in stages(root / C, path):
                g(root / C, "checkout", which, "--", path)
                g(root / C, "add", "--", path)
            else:
                g(root / C, "rm", "-q", "-f", "--", path)
    return resolve


def deletion(root, work, paths):
    for path in paths:
        g(root / C, "rm", "-q", "-f", "--", path)


def renamed(root, work, paths):
    by_hand(root, work, paths)
    g(root / C, "mv", "--", "f.txt", "renamed.txt")
    work.files = [(repo, "renamed.txt" if (repo, path) == (str(C), "f.txt") else path, data)
                  for repo, path, data in work.files]


def from_commit(root, work, paths):
    source = rev(root / C, "MERGE_HEAD")
    for path in paths:
        commit = next((commit for commit in (source, "HEAD") if in_tree(root / C, commit, path)), None)
        if commit is None:
            g(root / C, "rm", "-q", "-f", "--", path)
        else:
            g(root / C, "checkout", commit, "--", path)


def partly_staged(root, work, paths):
    # The first resolution written by hand, not the first file of the user's: a link made before may come first.
    first = len(work.files)
    by_hand(root, work, paths)
    staged = work.files.pop(first)
    work.staged.append(staged)
    work.write(root, C, staged[1], staged[2] + b"and more, not staged\n")


def unstaged_again(target):
    def resolve(root, work, paths):
        by_hand(root, work, paths)
        g(root / C, "restore", "--staged", "--", target)
    return resolve


def resolve(root, work, case):
    paths = conflicted(root / C)
    assert paths, "the conflicted member holds no conflict"
    how = case["resolve"]
    name = mx.NAMES[case["name"]]
    if how == "unstaged-again":
        unstaged_again(name if case["where"] == "conflict" and name in paths else "f.txt")(root, work, paths)
        return
    {"hand": by_hand, "ours": side("--ours"), "theirs": side("--theirs"), "deletion": deletion, "rename": renamed,
     "checkout-commit": from_commit, "partly-staged": partly_staged}[how](root, work, paths)


def setting(root, work, case):
    repo = pathlib.Path("libs") / mx.ROLES[case["role"]]
    m = root / repo
    value = case["setting"]
    if value == "filemode-false":
        git(m, "config", "core.fileMode", "false")
        os.chmod(m / "t.txt", 0o755)
        work.touched.append((str(repo), "t.txt"))
    elif value == "symlinks-false":
        git(m, "config", "core.symlinks", "false")
    elif value == "ignorecase-true":
        git(m, "config", "core.ignorecase", "true")
        work.write(root, repo, "T.txt", "my case twin\n")
    elif value == "filter":
        work.write(root, repo, "d.dat", "user edited hello\n")
    elif value == "eol-conversion":
        with open(m / ".git" / "info" / "attributes", "a") as attributes:
            attributes.write("t.txt text eol=crlf\n")
        work.write(root, repo, "t.txt", b"t edited\r\nwith crlf\r\n")
    elif value == "split-index":
        git(m, "config", "core.splitIndex", "true")
        git(m, "update-index", "--split-index")
    elif value == "sparse-index":
        git(m, "sparse-checkout", "init", "--sparse-index")
    elif value in ("env-global", "env-count"):
        # Settings git applies from the environment only: t.txt rewritten with CRLF endings is unchanged to git, and
        # build.log is ignored.
        outside = root / OUTSIDE
        put(outside / "excludes", "*.log\n")
        if value == "env-global":
            put(outside / "global-config", f"[core]\n\tautocrlf = true\n\texcludesFile = {outside / 'excludes'}\n")
            work.env.update(GIT_CONFIG_GLOBAL=str(outside / "global-config"))
        else:
            put(outside / "attributes", "t.txt text eol=crlf\n")
            work.env.update(GIT_CONFIG_COUNT="2", GIT_CONFIG_KEY_0="core.attributesFile",
                            GIT_CONFIG_VALUE_0=str(outside / "attributes"), GIT_CONFIG_KEY_1="core.excludesFile",
                            GIT_CONFIG_VALUE_1=str(outside / "excludes"))
        work.write(root, repo, "t.txt", b"t before\r\n")
        put(m / "build.log", "my build log\n")
        work.hidden.append((str(repo), "build.log", b"my build log\n"))
    elif value == "no-ref-logs":
        git(m, "config", "core.logAllRefUpdates", "false")
        work.write(root, repo, "t.txt", "t edited, with no ref logs\n")
        work.write(root, repo, "mine.txt", "my untracked file\n")
    elif value == "ignorecase-brought-twin":
        work.write(root, repo, "ADDED.TXT", "my twin of the file the merge adds\n")
        work.write(root, repo, "T.TXT", "my twin of a tracked file\n")


def shape(root, work, case):
    repo = pathlib.Path("libs") / mx.ROLES[case["role"]]
    m = root / repo
    value = case["shape"]
    if value in ("staged-rename", "case-rename"):
        g(m, "mv", "--", "s.txt", "moved.txt" if value == "staged-rename" else "S.txt")
        work.touched += [(str(repo), "s.txt"), (str(repo), "moved.txt" if value == "staged-rename" else "S.txt")]
    elif value == "rm-cached":
        g(m, "rm", "-q", "--cached", "--", "s.txt")
        work.files.append((str(repo), "s.txt", b"s before\n"))
    elif value == "gitlink-staged":
        git(m, "init", "-q", "-b", "main", "sub2")
        work.commit(root, repo / "sub2", "t.txt", "my submodule\n", "my submodule")
        g(m, "add", "--", "sub2")
        work.nested.append((str(repo), "sub2/"))
        work.touched.append((str(repo), "sub2"))
    elif value == "gitlink-committed":
        work.write(root, repo / "sub", "t.txt", "edited inside the submodule\n")
        work.nested.append((str(repo), "sub/"))
        work.touched.append((str(repo), "sub"))
    elif value in ("crlf-autocrlf-true", "crlf-autocrlf-input", "crlf-text-auto"):
        if value == "crlf-text-auto":
            with open(m / ".git" / "info" / "attributes", "a") as attributes:
                attributes.write("* text=auto\n")
        else:
            git(m, "config", "core.autocrlf", value.rsplit("-", 1)[1])
        work.write(root, repo, "s.txt", b"s edited\r\nin crlf\r\n")
    elif value == "fifo":
        (m / "s.txt").unlink()
        os.mkfifo(m / "s.txt")
        work.touched.append((str(repo), "s.txt"))
    elif value == "socket":
        (m / "s.txt").unlink()
        home = os.getcwd()
        os.chdir(m)  # a socket's path must be short: bound relative to the member
        try:
            with socket.socket(socket.AF_UNIX) as bound:
                bound.bind("s.txt")
        finally:
            os.chdir(home)
        work.touched.append((str(repo), "s.txt"))
    elif value == "dir-to-link":
        outside = root / OUTSIDE / "bulk"
        put(outside / "data.txt", "my data outside\n")
        work.inodes.append((str(OUTSIDE / "bulk" / "data.txt"), os.lstat(outside / "data.txt").st_ino,
                            b"my data outside\n"))
        shutil.rmtree(m / "bulk")
        target = "../../../outside/bulk"
        os.symlink(target, m / "bulk")
        work.links.append((str(repo), "bulk", target))
    elif value == "chmod":
        g(m, "update-index", "--chmod=+x", "--", "s.txt")
        work.touched.append((str(repo), "s.txt"))


def named_file(root, work, case):
    name = mx.NAMES[case["name"]]
    where = case["where"]
    if where == "beside":
        work.write(root, C, name, "my file beside the resolution\n")
    elif where == "merged-edit":
        work.write(root, B, name, "edited in a merged member\n")
    elif where == "index-flag":
        g(root / B, "update-index", "--assume-unchanged", "--", name)
        work.write(root, B, name, "edited under its mark\n")
    elif where == "link":
        put(root / OUTSIDE / "notes.txt", uw.NOTES)
        work.inodes.append((str(OUTSIDE / "notes.txt"), os.lstat(root / OUTSIDE / "notes.txt").st_ino,
                            uw.NOTES.encode()))
        (root / B / name).unlink()
        os.symlink("../../../outside/notes.txt", root / B / name)
        work.links.append((str(B), name, "../../../outside/notes.txt"))


def hard_link_before(root, work, case):
    (root / OUTSIDE).mkdir(exist_ok=True)
    if case["link"] == "conflicted-file":
        work.hard_link(root, C / "f.txt", OUTSIDE / "f-conflict.txt")
    elif case["link"] == "ignored-backup":
        with open(root / C / ".git" / "info" / "exclude", "a") as exclude:
            exclude.write("*.bak\n")
        work.hard_link(root, C / "f.txt", C / "f.txt.bak")
    elif case["link"] == "merged-file":
        # The user's notes outside the workspace, and the merged member's h.txt made a hard link to them: an edit
        # the merge's way back must keep, in a file it must not write into.
        notes = "my notes, hard-linked into a merged member\n"
        put(root / OUTSIDE / "h-notes.txt", notes)
        (root / B / "h.txt").unlink()
        work.hard_link(root, OUTSIDE / "h-notes.txt", B / "h.txt")
        work.files.append((str(B), "h.txt", notes.encode()))


def state(base, case):
    """The case's state below `base`: the root and the user's work."""
    root = stopped(base, case)
    work = Work()
    hard_link_before(root, work, case)
    resolve(root, work, case)
    setting(root, work, case)
    shape(root, work, case)
    named_file(root, work, case)
    return root, work.as_data()


# --- the checks ---------------------------------------------------------------------------------------------------

def hashes(repo, path, data):
    """The object ids `data` at `path` can be stored as: its raw bytes, and as the member's filters clean it."""
    ids = set()
    for how in ("--no-filters", "--path=" + path):
        done = subprocess.run(["git", "-C", str(repo), "hash-object", "--stdin", how], input=data, capture_output=True)
        if done.returncode == 0:
            ids.add(done.stdout.strip())
    return ids


def round_trip(repo, path, data):
    """The bytes git's own stash gives back for `data` at `path`: cleaned into a blob and checked out again under the
    member's filters and line-ending settings."""
    blob = subprocess.run(["git", "-C", str(repo), "hash-object", "-w", "--stdin", "--path=" + path], input=data,
                          capture_output=True)
    if blob.returncode != 0:
        return data
    back = subprocess.run(["git", "-C", str(repo), "cat-file", "--filters", "--path=" + path, blob.stdout.strip()],
                          capture_output=True)
    return back.stdout if back.returncode == 0 else data


def reachable(repo):
    """The objects a ref, a stash entry or the index holds."""
    tips = git(repo, "stash", "list", "--format=%H").stdout.split()
    held = set(subprocess.run(["git", "-C", str(repo), "rev-list", "--all", "--objects", *tips], capture_output=True,
                              check=True).stdout.split())
    staged = subprocess.run(["git", "-C", str(repo), "ls-files", "-s", "-z"], capture_output=True).stdout
    return held | {entry.split(b" ")[1] for entry in staged.split(b"\0") if entry}


def bytes_kept(root, work, said=""):
    """Every file the user wrote holds its bytes in the checkout, or is an object a ref or a stash holds; every
    version only staged is such an object; every hard link keeps its inode and bytes."""
    for repo, path, data in work["files"] + work["staged"]:
        place = root / repo / path
        if (repo, path, data) in work["files"] and not place.is_symlink() and place.is_file() \
                and place.read_bytes() == data:
            continue
        assert hashes(root / repo, path, data) & reachable(root / repo), \
            f"the user's {path!r} in {repo} is neither in its checkout, its index nor a reachable object{said}"
    for repo, path, data in work["hidden"]:
        place = root / repo / path
        assert place.is_file() and not place.is_symlink() and place.read_bytes() == data, \
            f"the file {path!r} git ignores in {repo} was moved or written{said}"
    for path, inode, data in work["inodes"]:
        now = os.lstat(root / path)
        assert (now.st_ino, (root / path).read_bytes()) == (inode, data), \
            f"the hard link {path} was written: inode {inode} -> {now.st_ino}{said}"


COPIES = itertools.count()


def stash_listed(root):
    """Every repository's `refs/stash`, where there is one, is the newest entry of `git stash list`: a stash left off
    the list is one the user's next `git stash push` puts on no ref."""
    for repo in [root] + [root / "libs" / name for name in "abcde"]:
        tip = git(repo, "rev-parse", "-q", "--verify", "refs/stash", check=False).stdout.strip()
        if tip:
            listed = git(repo, "stash", "list", "--format=%H").stdout.split()
            assert listed[:1] == [tip], f"the stash {tip} in {repo.relative_to(root)} is not in `git stash list`"


def given_back_by_stash_pop(root, work, scratch):
    """Each file the user wrote that is not in its checkout comes back, byte for byte, from `git stash pop` of a stash
    its repository holds (on a copy): the bytes the user wrote, or where the member's settings convert them, the
    bytes git's own stash would give back. A pop that fails only where git's own stash keeps a path twice (see
    `kept_twice_by_git_stash`) has given the rest back, as git's pop of its own stash does on the same state."""
    for repo, path, data in work["files"]:
        place = root / repo / path
        if not place.is_symlink() and place.is_file() and place.read_bytes() == data:
            continue
        entries = git(root / repo, "stash", "list", "--format=%gd").stdout.split()
        if not entries:
            continue  # kept in a commit: `bytes_kept` found it
        back = []
        for entry in entries[:3]:
            copy = scratch / f"pop{next(COPIES)}"
            # A FIFO or a socket cannot be copied (nor stashed): the copy goes without.
            shutil.copytree(root / repo, copy, symlinks=True, ignore=lambda parent, names: [
                name for name in names if stat.S_ISFIFO(os.lstat(os.path.join(parent, name)).st_mode)
                or stat.S_ISSOCK(os.lstat(os.path.join(parent, name)).st_mode)])
            done = git(copy, "stash", "pop", "-q", entry, check=False)
            back.append((entry, done.returncode, done.stderr.strip()))
            # Git's own pop of a stash holding a file taken out of the index fails after giving everything back: the
            # bytes decide, not its exit code.
            popped = done.returncode == 0 or kept_twice_by_git_stash(copy, entry, done.stderr)
            if popped and (copy / path).is_file() and \
                    (copy / path).read_bytes() in (data, round_trip(copy, path, data)):
                break
        else:
            raise AssertionError(f"`git stash pop` in {repo} does not give back the user's {path!r}: {back}")


def kept(root, work, after=None):
    """The user-work matrix's check, the files read as bytes (under the member's filters) and the hard links too."""
    original_kept(root, {**work, "files": []}, after)
    bytes_kept(root, work, f" after `{after}`" if after else "")


def paths_of(work, repo):
    return original_paths(work, repo) | {path for where, path in work["touched"] if where == str(repo)}


original_kept, original_paths = uw.user_work_kept, uw.user_paths


@pytest.fixture(autouse=True)
def matrix_checks(monkeypatch):
    """The user-work matrix's way on, each answer held to the names table's rule (valid CBOR, valid UTF-8), the
    user's work read as bytes."""
    monkeypatch.setattr(uw, "fresh", nm.answered)
    monkeypatch.setattr(uw, "user_work_kept", kept)
    monkeypatch.setattr(uw, "user_paths", paths_of)


def staged_tree(repo):
    """The tree the index of `repo` holds, written from a copy of it (the user's index is left as it is)."""
    copy = repo / ".git" / "matrix-index"
    shutil.copyfile(repo / ".git" / "index", copy)
    try:
        done = subprocess.run(["git", "-C", str(repo), "write-tree"], capture_output=True, text=True,
                              env=dict(os.environ, GIT_INDEX_FILE=str(copy)))
    finally:
        copy.unlink()
    return done.stdout.strip() if done.returncode == 0 else None


def leftovers_resolved(root):
    """What a user does before a continue that finds conflicts left: each resolved and added."""
    for name in "abcde":
        repo = root / "libs" / name
        for path in uw.conflicted_paths(repo):
            put(repo / path, "resolved\n")
            g(repo, "add", "--", path)


def fingerprint(root):
    """What a way on changes, read from the files git keeps it in: each repository's refs, index, merge state and
    stash, and the merge record."""
    seen = []
    for repo in [root] + [root / "libs" / name for name in "abcde"]:
        for parent, _, files in sorted(os.walk(repo / ".git")):
            if "objects" in pathlib.Path(parent).relative_to(repo / ".git").parts[:1]:
                continue
            for name in sorted(files):
                if name in ("HEAD", "MERGE_HEAD", "index", "packed-refs", "stash") or "refs" in parent:
                    seen.append(pathlib.Path(parent, name).read_bytes())
    record = uw.open_record(root)
    return b"\0".join(seen) + (record.read_bytes() if record else b"")


def way_on(root, work, command, rounds=6):
    """`command` in a fresh process, then each way on its texts name, until the merge ends: answers how it ended."""
    record = uw.open_record(root)
    merge_id = record.name[:-len(".yaml")]
    staged, refusals, steps = None, set(), []
    for _ in range(rounds):
        if command == "continue":
            leftovers_resolved(root)
            if staged is None:
                staged = staged_tree(root / C)
        answer = nm.answered(root, *uw.COMMANDS[command])
        steps.append(uw.outcome(answer))
        if answer.get("state") in (uw.COMPLETED, uw.ABORTED):
            assert answer["merge_id"] == merge_id, answer
            end = uw.ended(root, merge_id, work)
            if end == "completed":
                committed = rev(root / C, "HEAD^{tree}")
                differs = git(root / C, "diff", "--name-status", str(staged), committed, check=False).stdout \
                    if staged else "(nothing staged could be written as a tree)"
                assert committed == staged, \
                    f"the merge did not commit the tree the user staged in {C}: {differs!r}; {steps}"
            return end
        if command == "continue" and "state" in answer and uw.conflicts_left(root):
            continue
        text = answer.get("text") if "refused" in answer else answer.get("message")
        # The same refusal of the same command over the same workspace, after a way on was followed: a loop.
        said = (command, text, fingerprint(root))
        assert said not in refusals, f"a loop: `{command}` answered the same again after its way on: {steps}"
        refusals.add(said)
        commands = uw.named_commands(text)
        # A text that names what to change and no command after it: the user runs the same command again.
        assert commands, f"`{command}` is a dead end: its text names no way on: {steps}"
        try:
            named = uw.run_as_written(root, commands, work)
        except AssertionError as error:
            raise AssertionError(f"{error}\n  following: {text!r}\n  after: {steps}") from None
        # `git add`, also at the end of a pipe that feeds it the paths a quoted command cannot carry.
        if any(re.search(r"(?:^|\| )git (--[a-z-]+ )*add ", quoted) and place == str(C) for quoted, place in commands):
            staged = None  # the user staged what the way on names: the tree to commit is the index after it
        steps.append("ran " + "; ".join(f"`{c}` in '{p}'" if p else f"`{c}`" for c, p in commands))
        command = named or command
    raise AssertionError(f"the merge did not end after {rounds} ways on: {steps}")


CASES = mx.selected_cases()
# Cases of the everyday sample whose fault is known and still open, each with what it shows. Each stays a strict
# expected failure: once its fault is mended the case passes, the run fails on it, and it leaves this table.
OPEN = {}
# Of these, a case whose end depends on timing (it ends on a loaded machine and not on a quiet one): not strict.
TIMED = set()
PARAMS = [pytest.param(case, id=mx.case_id(case),
                       marks=[pytest.mark.xfail(strict=mx.case_id(case) not in TIMED, reason=OPEN[mx.case_id(case)])]
                       if mx.case_id(case) in OPEN else [])
          for case in CASES]
# Each case's outcome, one JSON line each, appended to the file QVT_MATRIX_LOG names (for a table of a deep run).
LOG = os.environ.get("QVT_MATRIX_LOG")


@pytest.mark.parametrize("case", PARAMS)
def test_each_command_ends_the_merge_and_keeps_the_users_work(tmp_path, monkeypatch, case):
    """Continue, abort and abort with preserve, each on its own copy of the case's state; every command's failure is
    reported together."""
    failures = []
    for command in uw.COMMANDS:
        base = tmp_path / command.replace(" ", "").replace("-", "")
        try:
            with monkeypatch.context() as shell:
                root, work = state(base, case)
                for name, value in work["env"].items():
                    shell.setenv(name, value)
                way_on(root, work, command)
                stash_listed(root)
                given_back_by_stash_pop(root, work, tmp_path / "scratch")
        except AssertionError as error:
            failures.append(f"{command}: {error}")
        except Exception as error:  # noqa: BLE001 (a command's failure of any kind is reported with the others)
            failures.append(f"{command}: {type(error).__name__}: {error}")
        if list(base.rglob("PWNED")):
            failures.append(f"{command}: a quoted command ran a part of a name")
    if LOG:
        with open(LOG, "a") as out:
            out.write(json.dumps({"case": mx.case_id(case), "failures": failures}) + "\n")
    assert not failures, "\n".join(failures)
