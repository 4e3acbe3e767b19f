"""Two accounts of one group working one workspace, beside git doing the same: what one user's commands create gets
git's modes under the umask and `core.sharedRepository`, so the other user's commands (the core's and git's) go on
working; `safe.directory` is read as git reads it. The accounts are made for this module and removed after it; each
of their commands runs in a fresh process as that user alone."""

import grp
import os
import pathlib
import pwd
import secrets
import shutil
import stat
import subprocess
import tempfile
import time

import pytest

from conftest import decode, encode, feature_merge_workspace, git, message, meta, request_id, run_fresh, two_member_workspace
from test_merge_start import start_request

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="needs root to make the accounts the test works as"),
    pytest.mark.skipif(shutil.which("useradd") is None or shutil.which("groupadd") is None,
                       reason="needs useradd and groupadd to make the accounts the test works as"),
]

PUSH, LIST, POP = 0, 1, 3
CONTINUE = 1
AWAITING_RESOLUTION, COMPLETED = 1, 6
OK = 1
MEMBERS = ("libs/a", "libs/b")


def account_command(command):
    """`command` run until it is not refused for a lock another process holds on the account files (its code
    10): another program on the machine may be changing an account at the same moment."""
    for _ in range(50):
        done = subprocess.run(command, capture_output=True, text=True)
        if done.returncode != 10:
            break
        time.sleep(0.1)
    assert done.returncode == 0, (command, done.stderr)


@pytest.fixture(scope="module")
def accounts():
    """(uid, gid) of two users whose one group is made for them; all three are removed after the module, however
    it ended."""
    tag = secrets.token_hex(4)
    group, users = f"qvtg{tag}", (f"qvta{tag}", f"qvtb{tag}")
    made = []
    try:
        made.append(["groupdel", group])
        account_command(["groupadd", group])
        for user in users:
            made.insert(1, ["userdel", user])
            account_command(["useradd", "-M", "-N", "-g", group, "-d", "/nonexistent", "-s", "/usr/sbin/nologin", user])
        gid = grp.getgrnam(group).gr_gid
        yield tuple((pwd.getpwnam(user).pw_uid, gid) for user in users)
    finally:
        for command in made[::-1]:
            subprocess.run(command, capture_output=True)


@pytest.fixture
def base(isolated_git):
    """A directory every user may pass through (pytest's own are root's alone). The test's own `git`, run as root
    to arrange and read what the accounts own, trusts every directory."""
    subprocess.run(["git", "config", "--global", "--add", "safe.directory", "*"], check=True)
    made = pathlib.Path(tempfile.mkdtemp(prefix="qvt-accounts-"))
    os.chmod(made, 0o755)
    yield made
    shutil.rmtree(made)


def home_of(base, account, safe=()):
    """The account's HOME: its identity and the `safe.directory` values given, in order."""
    home = base / f"home-{account[0]}"
    home.mkdir()
    lines = ["[user]", "\tname = Account", f"\temail = u{account[0]}@example.invalid", "[safe]"]
    lines += [f"\tdirectory = {value}" for value in safe]
    (home / ".gitconfig").write_text("\n".join(lines) + "\n")
    for path in (home, home / ".gitconfig"):
        os.chown(path, *account)
    return home


def repositories(root):
    return [root] + [root / path for path in MEMBERS]


def kept_by_the_first(base, accounts, root, shared, safe=None):
    """The workspace `root` kept by the first account for the group (`share`), and the two accounts' homes: the
    second trusts each repository by its path, or the `safe.directory` values given."""
    first, second = accounts
    homes = [home_of(base, first),
             home_of(base, second, safe=[str(repo) for repo in repositories(root)] if safe is None else safe)]
    share(root, first, shared)
    return homes


def share(root, owner, shared):
    """The workspace as the first user keeps it for the group: theirs, group-writable throughout, and with
    `shared` its repositories set `core.sharedRepository` and their Git directories set-group-id, as
    `git init --shared` leaves them."""
    if shared:
        for repo in repositories(root):
            git(repo, "config", "core.sharedRepository", shared)
    for parent, folders, files in os.walk(root):
        os.lchown(parent, *owner)
        mode = os.lstat(parent).st_mode
        os.chmod(parent, stat.S_IMODE(mode) | 0o070 | (stat.S_ISGID if shared and ".git" in pathlib.Path(parent).parts
                                                        else 0))
        for name in files:
            path = os.path.join(parent, name)
            os.lchown(path, *owner)
            if not os.path.islink(path):
                mode = stat.S_IMODE(os.lstat(path).st_mode)
                # Objects are read-only to everyone, as git makes them.
                os.chmod(path, mode | (0o040 if "objects" in pathlib.Path(path).parts else 0o060))


def as_account(account, umask, home, method, data):
    """`method` called with `data` in a fresh process as `account`: (code and message of a refusal or None, the
    decoded answer or None)."""
    refusal, answer = run_fresh(
        f"data = bytes.fromhex({data.hex()!r})\n"
        "answer = []\n"
        f"refusal = fail(lambda: answer.append(call({method!r}, data)))\n"
        "result = [refusal and refusal[2:], answer[0].hex() if answer else None]\n",
        account=account, umask=umask, home=home)
    return (tuple(refusal) if refusal else None), (decode(bytes.fromhex(answer)) if answer else None)


def git_as(account, umask, home, directory, *args):
    env = dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"))
    return subprocess.run(["git", "-C", str(directory), *args], capture_output=True, text=True, env=env,
                          user=account[0], group=account[1], extra_groups=[], umask=umask)


def stash_request(root, op, stash_id=None):
    return message(meta(request_id("stash"), invocation={1: str(root)}), op, stash_id, "wip" if op == PUSH else None,
                   True if op == PUSH else None, None, None, None)


def merge_body(root, op, merge_id):
    body = {1: meta(request_id("merge"), workspace={1: str(root), 2: None}), 2: op, 3: None, 4: merge_id}
    body.update({key: None for key in range(5, 11)})
    return encode(body)


def git_dir_modes(repo):
    """Every entry under the repository's Git directory with its mode bits (type bits kept)."""
    top = repo / ".git"
    modes = {}
    for parent, folders, files in os.walk(top):
        for name in folders + files:
            path = pathlib.Path(parent) / name
            modes[str(path.relative_to(top))] = os.lstat(path).st_mode
    return modes


def made_by(before, after):
    """The entries `after` holds that `before` did not, with their modes."""
    return {path: mode for path, mode in after.items() if path not in before}


def edit(repo, account, umask, home):
    """A staged edit, an unstaged one and an untracked file, made as `account`."""
    for name, text in (("staged.txt", "staged\n"), ("f.txt", "edited\n"), ("loose.txt", "untracked\n")):
        (repo / name).write_text(text)
        os.chown(repo / name, *account)
        os.chmod(repo / name, 0o666 & ~umask)
    added = git_as(account, umask, home, repo, "add", "staged.txt")
    assert added.returncode == 0, added.stderr


def work_files(repo):
    return {str(path.relative_to(repo)): path.read_bytes()
            for path in sorted(repo.rglob("*")) if path.is_file() and ".git" not in path.parts}


def kinds(modes):
    """What git's modes depend on, for entries two repositories name differently (object directories, by their
    ids): for each kind of entry (its parent under the Git directory and its type), the set of modes given."""
    seen = {}
    for path, mode in modes.items():
        parent = str(pathlib.PurePath(path).parent)
        key = ("objects/*" if parent == "objects" and len(pathlib.PurePath(path).name) == 2 else
               "objects/*/*" if parent.startswith("objects/") and len(parent) == 10 else path, stat.S_IFMT(mode))
        seen.setdefault(key, set()).add(stat.S_IMODE(mode))
    return seen


@pytest.mark.parametrize("umask, shared", [
    pytest.param(0o002, "group", id="umask 002, shared with the group"),
    pytest.param(0o022, "group", id="umask 022, shared with the group"),
    pytest.param(0o022, "0660", id="umask 022, shared as 0660"),
    pytest.param(0o022, "all", id="umask 022, shared with everybody"),
    pytest.param(0o002, None, id="umask 002, not shared"),
])
def test_a_stash_one_user_pushes_has_gits_modes_and_the_other_user_pops_it(base, accounts, umask, shared):
    first, second = accounts
    root = two_member_workspace(base)
    homes = kept_by_the_first(base, accounts, root, shared)
    a = root / "libs" / "a"
    edit(a, first, umask, homes[0])
    twin = base / "twin"
    subprocess.run(["cp", "-a", str(a), str(twin)], check=True)
    before = work_files(a)
    stood = git_dir_modes(a)

    refusal, pushed = as_account(first, umask, homes[0], "stash", stash_request(root, PUSH, "stash_shared"))
    assert refusal is None
    assert [(row[1], row[4]) for row in pushed[1][2]] == [("mem_a", OK), ("mem_b", 2)]
    # git's own stash of the same work by the same user under the same mask: every entry both made in the Git
    # directory has git's mode, and each kind of entry only the core made (its own directory) has the mode git
    # gives a directory it makes there.
    done = git_as(first, umask, homes[0], twin, "stash", "push", "--include-untracked", "-m", "wip")
    assert done.returncode == 0, done.stderr
    made = made_by(stood, git_dir_modes(a))
    by_git = made_by(stood, git_dir_modes(twin))
    assert git_as(first, umask, homes[0], twin, "update-ref", "refs/probe/x", "HEAD").returncode == 0
    git_directory_mode = os.lstat(twin / ".git" / "refs" / "probe").st_mode
    scratch = made.pop("qvt-replace")
    assert {path: oct(mode) for path, mode in made.items() if path in by_git} == {
        path: oct(by_git[path]) for path in made if path in by_git}
    assert kinds(made) == kinds({path: mode for path, mode in by_git.items()
                                 if path in made or path.startswith("objects/")})
    assert oct(scratch) == oct(git_directory_mode)

    # The other user of the group pops it: every file comes back, nothing is left in the native stash.
    refusal, popped = as_account(second, umask, homes[1], "stash", stash_request(root, POP))
    assert refusal is None, refusal
    assert [(row[1], row[4]) for row in popped[1][2]] == [("mem_a", OK)]
    assert work_files(a) == before
    assert git(a, "stash", "list").stdout == ""
    # And git itself goes on working there for that user: a new file staged, its object written.
    (a / "second.txt").write_text("second user\n")
    os.chown(a / "second.txt", *second)
    added = git_as(second, umask, homes[1], a, "add", "second.txt")
    assert added.returncode == 0, added.stderr


def test_a_directory_of_the_core_the_other_user_may_not_write_is_refused_before_anything_is_written(base, accounts):
    """A writer's directory another user made without the group's bits (as earlier versions made it) and that
    still holds a file: the pop refuses before it writes a file, naming the directory, its mode and owner and the
    command; that command, run by its owner, lets the pop through."""
    first, second = accounts
    root = two_member_workspace(base)
    homes = kept_by_the_first(base, accounts, root, "group")
    a = root / "libs" / "a"
    edit(a, first, 0o002, homes[0])
    refusal, _ = as_account(first, 0o002, homes[0], "stash", stash_request(root, PUSH, "stash_kept_out"))
    assert refusal is None
    scratch = a / ".git" / "qvt-replace"
    (scratch / "note").write_text("kept\n")
    os.chown(scratch / "note", *first)
    os.chmod(scratch, 0o2700)
    worked = work_files(a)

    refusal, _ = as_account(second, 0o002, homes[1], "stash", stash_request(root, POP))
    assert refusal is not None and refusal[0] == "PermissionDenied"
    assert (f"this user (uid {second[0]}) may not write in '.git/qvt-replace' (mode 2700, owner uid {first[0]}, "
            f"group gid {first[1]})") in refusal[1]
    assert f"`chmod g+rwx '.git/qvt-replace'` run by its owner (uid {first[0]}) lets this user in" in refusal[1]
    assert work_files(a) == worked
    assert git(a, "stash", "list").stdout != ""

    done = git_as(first, 0o002, homes[0], a, "--version")
    assert done.returncode == 0
    ran = subprocess.run(["sh", "-c", "chmod g+rwx '.git/qvt-replace'"], cwd=a, user=first[0], group=first[1],
                         extra_groups=[], capture_output=True, text=True)
    assert ran.returncode == 0, ran.stderr
    refusal, popped = as_account(second, 0o002, homes[1], "stash", stash_request(root, POP))
    assert refusal is None
    assert (a / "loose.txt").read_text() == "untracked\n"


@pytest.mark.parametrize("umask, shared", [
    pytest.param(0o002, None, id="umask 002, not shared"),
    pytest.param(0o022, "group", id="umask 022, shared with the group"),
])
def test_a_merge_one_user_stops_has_gits_modes_and_the_other_user_resolves_and_continues_it(base, accounts, umask,
                                                                                             shared):
    first, second = accounts
    root = feature_merge_workspace(base)
    homes = kept_by_the_first(base, accounts, root, shared)
    b = root / "libs" / "b"
    twin = base / "twin"
    subprocess.run(["cp", "-a", str(b), str(twin)], check=True)
    stood = git_dir_modes(b)

    rid, data = start_request(root, dry_run=False)
    refusal, started = as_account(first, umask, homes[0], "merge", data)
    assert refusal is None, refusal
    assert started[3] == AWAITING_RESOLUTION
    assert git_as(first, umask, homes[0], twin, "merge", "feature").returncode == 1
    # The conflicted text and what the merge made in the Git directory, as git's own merge leaves them.
    assert oct(os.lstat(b / "f.txt").st_mode) == oct(os.lstat(twin / "f.txt").st_mode)
    made, by_git = made_by(stood, git_dir_modes(b)), made_by(stood, git_dir_modes(twin))
    assert {path: oct(mode) for path, mode in made.items() if path in by_git} == {
        path: oct(by_git[path]) for path in made if path in by_git}

    # The other user writes the resolution (a new file, as an editor saves it), stages it and continues.
    (b / "f.txt").unlink()
    (b / "f.txt").write_text("both sides\n")
    os.chown(b / "f.txt", *second)
    staged = git_as(second, umask, homes[1], b, "add", "f.txt")
    assert staged.returncode == 0, staged.stderr
    merge_id = f"merge_op_{rid}_0001"
    refusal, continued = as_account(second, umask, homes[1], "merge", merge_body(root, CONTINUE, merge_id))
    assert refusal is None, refusal
    assert continued[3] == COMPLETED
    assert git(b, "status", "--porcelain").stdout == ""
    assert (b / "f.txt").read_text() == "both sides\n"


@pytest.mark.parametrize("umask, shared", [
    pytest.param(0o002, None, id="umask 002, not shared"),
    pytest.param(0o022, "group", id="umask 022, shared with the group"),
])
def test_what_a_merge_makes_in_the_workspaces_state_has_the_modes_of_the_roots_git_directory(base, accounts, umask,
                                                                                             shared):
    """Every directory and file a stopped merge made in `.qvt` has the mode git gives a directory and a file it
    makes in the root's Git directory, by the same user under the same mask: the other user's commands write there."""
    first, _ = accounts
    root = feature_merge_workspace(base)
    homes = kept_by_the_first(base, accounts, root, shared)
    state = root / ".qvt"
    stood = {str(path) for path in state.rglob("*")} if state.exists() else set()

    _, data = start_request(root, dry_run=False)
    refusal, started = as_account(first, umask, homes[0], "merge", data)
    assert refusal is None, refusal
    assert started[3] == AWAITING_RESOLUTION
    assert git_as(first, umask, homes[0], root, "update-ref", "refs/probe/x", "HEAD").returncode == 0
    directory_mode = os.lstat(root / ".git" / "refs" / "probe").st_mode
    file_mode = os.lstat(root / ".git" / "refs" / "probe" / "x").st_mode
    made = {str(path.relative_to(root)): os.lstat(path).st_mode for path in state.rglob("*") if str(path) not in stood}
    assert any(stat.S_ISREG(mode) for mode in made.values()) and any(stat.S_ISDIR(mode) for mode in made.values())
    expected = {path: oct(directory_mode if stat.S_ISDIR(mode) else file_mode if stat.S_ISREG(mode) else mode)
                for path, mode in made.items()}
    assert {path: oct(mode) for path, mode in made.items()} == expected


def test_a_continue_the_other_user_may_not_record_names_the_directory_and_the_way(base, accounts):
    """The merge's records kept where the other user may not write (the first user's directory without the group's
    bits): the continue names the directory, its mode and owner and the command; run by its owner, that command
    lets the same continue end the merge."""
    first, second = accounts
    root = feature_merge_workspace(base)
    homes = kept_by_the_first(base, accounts, root, "group")
    b = root / "libs" / "b"
    rid, data = start_request(root, dry_run=False)
    refusal, _ = as_account(first, 0o022, homes[0], "merge", data)
    assert refusal is None, refusal
    records = root / ".qvt" / "merge"
    os.chmod(records, 0o2755)
    (b / "f.txt").unlink()
    (b / "f.txt").write_text("both sides\n")
    os.chown(b / "f.txt", *second)
    assert git_as(second, 0o022, homes[1], b, "add", "f.txt").returncode == 0
    request = merge_body(root, CONTINUE, f"merge_op_{rid}_0001")

    refusal, _ = as_account(second, 0o022, homes[1], "merge", request)
    assert refusal == ("PermissionDenied", (
        f"permission denied: this user (uid {second[0]}) may not write in '{records}' (mode 2755, owner uid "
        f"{first[0]}, group gid {first[1]}), the directory of the merge's records; `chmod g+rwx '{records}'` run by "
        f"its owner (uid {first[0]}) lets this user in, then run the command again"))
    ran = subprocess.run(["chmod", "g+rwx", str(records)], user=first[0], group=first[1], extra_groups=[],
                         capture_output=True, text=True)
    assert ran.returncode == 0, ran.stderr
    refusal, continued = as_account(second, 0o022, homes[1], "merge", request)
    assert refusal is None, refusal
    assert continued[3] == COMPLETED


# The other user's global `safe.directory` values, for a workspace the first user owns.
SAFE_CASES = [
    pytest.param(["*"], id="every directory"),
    pytest.param(["{a}", "{b}", "{root}"], id="each repository named"),
    pytest.param(["{a}"], id="one member named"),
    pytest.param(["*", ""], id="every directory, then forgotten"),
    pytest.param(["", "*"], id="forgotten, then every directory"),
    pytest.param(["/elsewhere"], id="another directory"),
    pytest.param([], id="none"),
]


@pytest.mark.parametrize("safe", SAFE_CASES)
def test_another_users_workspace_opens_where_git_opens_it(base, accounts, safe):
    first, second = accounts
    root = two_member_workspace(base)
    named = {"a": root / "libs" / "a", "b": root / "libs" / "b", "root": root}
    homes = kept_by_the_first(base, accounts, root, "group", safe=[value.format(**named) for value in safe])

    git_opens = {name: git_as(second, 0o002, homes[1], repo, "status", "--porcelain").returncode == 0
                 for name, repo in named.items()}
    refusal, listed = as_account(second, 0o002, homes[1], "stash", stash_request(root, LIST))
    if all(git_opens.values()):
        assert refusal is None, refusal
        assert listed[2] == []
    else:
        assert refusal is not None and "is owned by another user" in refusal[1], refusal
        refused = [name for name, opens in git_opens.items() if not opens]
        assert any(str(named[name]) in refusal[1] for name in refused), refusal
