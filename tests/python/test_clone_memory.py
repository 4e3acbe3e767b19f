"""`clone_workspace` lets each member's repository, remote and buffers go once the member is cloned: in a fresh
interpreter, the peak resident memory of a clone of 150 members may be above a clone of 30 by at most a small
multiple of what a `status` of the cloned workspace grows by over the same members. Whatever a clone keeps per
member until it ends shows as a growth many times a status's: the pattern-match data libgit2 kept for every entry
of a member's configuration while it rewrote the URL of the member's remote (some 20 KB each) made it 180 KB a
member where a status grew by 27."""

import pathlib
import subprocess
import sys

import pytest

import _qvt_core
from conftest import SANITIZED, git, module_child_env, rev
from test_ws_members_create import create
from test_ws_reading_commands import Workspace

SMALL, LARGE = 30, 150
# Per member, beyond the growth of a status of the clone: what the members' rows, events and lock add, and the
# heap's own rounding.
FACTOR = 2
SLACK_KB = 16

CHILD = """
import sys
sys.path[:0] = sys.argv[4:]
from conftest import call, decode, message, meta, request_id
mode, source, clone = sys.argv[1:4]
# As many members at once in both sizes, so that the members in flight weigh the same in each.
policy = {1: None, 2: None, 3: None, 4: None, 5: None, 6: 4, 7: None, 8: None}
if mode == "clone":
    rows = decode(call("clone_workspace", message(meta(request_id("cw"), policy=policy), source, clone)))[1][2]
else:
    rows = decode(call("status", message(meta(request_id("status"), workspace={1: clone, 2: None}, policy=policy),
                                         0, None, None, None)))[1][2]
with open("/proc/self/status") as status:
    peak = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
print(len(rows), sum(row[4] == 1 for row in rows), peak)  # 1: the member is Ok
"""


def source_workspace(base, members):
    """A committed workspace of `members` members, each to be cloned from one small bare repository."""
    base.mkdir()
    work = base / "member"
    git(base, "init", "-q", "-b", "main", str(work))
    for index in range(20):
        (work / f"f{index:02d}.txt").write_text(f"file {index}\n" * 20)
    git(work, "add", "-A")
    git(work, "commit", "-q", "-m", "member")
    remote = base / "member.git"
    git(base, "clone", "-q", "--bare", str(work), str(remote))
    root = base / "ws"
    create(root)
    space = Workspace(root)
    for index in range(members):
        path = f"m{index:03d}"
        space.declare(f"mem_{path}", path)
        space.members[-1]["remotes"][0]["url"] = remote.as_uri()
        space.lock_rows[f"mem_{path}"] = {"path": path, "source_id": f"src_{path}", "source_kind": "git",
                                          "commit": rev(work), "branch": "main", "detached": False, "dirty": False,
                                          "materialized": True}
    space.write()
    git(root, "add", "-A")
    git(root, "commit", "-q", "-m", "workspace")
    return root


def peak_kb(mode, source, clone, members):
    """`mode` ("clone" or "status") run alone in a fresh interpreter; its peak resident memory in KB."""
    paths = [str(pathlib.Path(_qvt_core.__file__).parent), str(pathlib.Path(__file__).parent)]
    child = subprocess.run([sys.executable, "-c", CHILD, mode, str(source), str(clone), *paths],
                           env=module_child_env(), capture_output=True, text=True, timeout=600)
    assert child.returncode == 0, child.stderr
    rows, ok, peak = map(int, child.stdout.split())
    assert rows == members and (mode == "status" or ok == members), child.stdout
    return peak


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's quarantine holds freed memory; measured in the ordinary suite")
def test_a_clone_holds_per_member_about_what_a_status_holds(tmp_path):
    peaks = {}
    for members in (SMALL, LARGE):
        source = source_workspace(tmp_path / f"source{members}", members)
        clone = tmp_path / f"clone{members}"
        peaks[members] = (peak_kb("clone", source, clone, members), peak_kb("status", source, clone, members))
    added = LARGE - SMALL
    clone_per_member = (peaks[LARGE][0] - peaks[SMALL][0]) / added
    status_per_member = (peaks[LARGE][1] - peaks[SMALL][1]) / added
    assert clone_per_member <= FACTOR * max(status_per_member, 0) + SLACK_KB, (
        f"a clone grew {clone_per_member:.1f} KB a member, a status {status_per_member:.1f} KB", peaks)
