"""An abort run by a user the filesystem keeps out of a directory the rollback writes in: refused before any member
moves, naming the member, the directory from its checkout, its mode and owner and the command that lets the user in;
once the user runs that command as written, the same abort ends the merge and gives every repository back. Each run
is a fresh process as an unprivileged user (root passes every mode check)."""

import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

import pytest

import _qvt_core
import test_merge_abort as abort
from conftest import feature_merge_workspace, git, module_child_env

UNPRIVILEGED = 65534
ABORTED = 7

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run the abort as another user")


def chown_tree(top, uid):
    os.lchown(top, uid, uid)
    for parent, folders, files in os.walk(top):
        for name in folders + files:
            os.lchown(os.path.join(parent, name), uid, uid)


def as_unprivileged(base, data):
    """The merge request `data` in a fresh process as the unprivileged user, every file of the workspace its own for
    the call: its refusal's code and message, or the answer's merge id and state."""
    chown_tree(base, UNPRIVILEGED)
    body = (
        "import json, sys\n"
        "sys.path[:0] = sys.argv[1:]\n"
        "import cbor2, _qvt_core\n"
        f"data = bytes.fromhex({data.hex()!r})\n"
        "try:\n"
        "    answer = cbor2.loads(_qvt_core.call('merge', 'MergeRequest', 'MergeResponse', data))\n"
        "    result = [answer[2], answer[3]]\n"
        "except RuntimeError as e:\n"
        "    result = [e.code, e.machine_message]\n"
        "print(json.dumps(result))\n")
    env = {key: value for key, value in module_child_env().items() if not key.startswith(("HOME", "XDG_"))}
    env.update(HOME=str(base), XDG_CONFIG_HOME=str(base / ".config"), PYTHONDONTWRITEBYTECODE="1")
    try:
        done = subprocess.run([sys.executable, "-c", body, os.path.dirname(_qvt_core.__file__)], capture_output=True,
                              text=True, timeout=120, env=env, user=UNPRIVILEGED, group=UNPRIVILEGED, extra_groups=[])
    finally:
        chown_tree(base, 0)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.fixture
def base():
    """A directory every user may pass through (pytest's own are root's alone)."""
    made = pathlib.Path(tempfile.mkdtemp(prefix="qvt-permissions-"))
    os.chmod(made, 0o755)
    yield made
    for parent, folders, _ in os.walk(made):
        for name in folders:
            os.chmod(os.path.join(parent, name), 0o755)
    shutil.rmtree(made)


@pytest.fixture
def stopped(base):
    """A real start stopped on mem_b's conflict, mem_a fast-forwarded (see `test_merge_abort.stopped`), where mem_a's
    result also rewrites docs/readme.txt and adds docs/guide.txt beside g.txt: the rollback takes mem_b's merge back
    first, then mem_a's branch, rewriting and removing files in both its directories."""
    root = feature_merge_workspace(base)
    a = root / "libs" / "a"
    git(a, "checkout", "-q", "main")
    (a / "docs").mkdir()
    (a / "docs" / "readme.txt").write_text("one\n")
    git(a, "add", "docs")
    git(a, "commit", "-q", "-m", "docs")
    git(a, "checkout", "-q", "feature")
    git(a, "merge", "-q", "--no-edit", "main")
    (a / "docs" / "readme.txt").write_text("two\n")
    (a / "docs" / "guide.txt").write_text("new\n")
    git(a, "add", "docs")
    git(a, "commit", "-q", "-m", "docs edited")
    git(a, "checkout", "-q", "main")
    return abort.stop_merge(root)


# (what is made read-only, the member and the directory from its checkout the refusal names, abort with preserve)
CASES = [
    pytest.param("libs/a/docs", "mem_a", "libs/a", "docs", None, id="the directory of files the rollback rewrites and removes"),
    pytest.param("libs/a", "mem_a", "libs/a", ".", None, id="the parent of a file the rollback removes"),
    pytest.param("libs/a/.git", "mem_a", "libs/a", ".git", None, id="the git directory of the last member"),
    pytest.param("libs/b/.git", "mem_b", "libs/b", ".git", None, id="the git directory of the conflicted member"),
    pytest.param("libs/a/docs", "mem_a", "libs/a", "docs", True, id="preserve: a directory of the kept member"),
]


@pytest.mark.parametrize("read_only, member, member_path, shown, preserve", CASES)
def test_a_directory_the_rollback_cannot_write_is_refused_before_any_member_moves(stopped, read_only, member,
                                                                                 member_path, shown, preserve):
    root, merge_id, before = stopped
    open_path = root / ".qvt" / "merge" / f"{merge_id}.yaml"
    record = open_path.read_bytes()
    stood = abort.workspace_state(root)
    os.chmod(root / read_only, 0o555)

    code, told = as_unprivileged(root.parent, abort.abort_request(root, preserve))

    assert code == "PermissionDenied", told
    assert told == (
        f"member '{member}' at '{member_path}': permission denied: the rollback must write in the directory "
        f"'{shown}' (mode 0555, owner uid {UNPRIVILEGED}, group gid {UNPRIVILEGED}), and this user "
        f"(uid {UNPRIVILEGED}) may not; `chmod u+wx '{shown}'` in '{member_path}' lets its owner, this user, write "
        "there, then run the same command again; nothing was changed")
    assert "locked" not in told
    # Nothing moved: not the member named, not the members before it in the rollback's order.
    os.chmod(root / read_only, 0o755)
    assert abort.workspace_state(root) == stood
    assert open_path.read_bytes() == record
    os.chmod(root / read_only, 0o555)

    # The command the text quotes, run as written in the member by the user it names, lets the abort through.
    command = re.search(r"`(chmod [^`]*)`", told).group(1)
    chown_tree(root.parent, UNPRIVILEGED)
    try:
        ran = subprocess.run(["sh", "-c", command], cwd=root / member_path, user=UNPRIVILEGED, group=UNPRIVILEGED,
                             extra_groups=[], capture_output=True, text=True)
    finally:
        chown_tree(root.parent, 0)
    assert ran.returncode == 0, ran.stderr
    assert as_unprivileged(root.parent, abort.abort_request(root, preserve)) == [merge_id, ABORTED]
    archived = abort.archived_aborted_and_given_back(root, merge_id, before)
    assert {target: row["state"] for target, row in archived["participants"].items()} == {
        "mem_a": "rolled_back", "mem_b": "aborted", "@root": "aborted"}
    assert (root / "libs" / "a" / "docs" / "readme.txt").read_text() == "one\n"
    assert not (root / "libs" / "a" / "docs" / "guide.txt").exists()
