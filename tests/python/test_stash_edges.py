"""`stash` push at git's edges, through `call`, with `git stash` on the same state as the oracle: what git's
stash refuses is refused in every member before any member's work moves, and a member git has nothing to keep
for answers as git does."""

import os
import re
import shutil
import socket
import subprocess
import sys

import pytest

import _qvt_core
from conftest import call, decode, git, message, meta, module_child_env, request_id
from test_branch_commit import member, refused, workspace  # noqa: F401 (fixture)
from test_merge_preserve import ABORTED, assert_preserved, preserve, stopped_with_user_work
from test_stage_stash import (LIST, MISSING, NOOP, NOOP_STATE, OK, PENDING, POP, PUSH, SAVED, bundle_file,  # noqa: F401
                              dirty_members,
                              members_of, native_stashes, stash, work_files)

NAMES = ("mem_a", "mem_b")


def snapshot(root):
    """What a refused push must leave as it was: every member's files, index, status and stashes, and no bundle.
    Files other than regular ones are never opened (a FIFO would block the reader)."""
    return {name: (work_files(member(root, name)), git(member(root, name), "ls-files", "-s").stdout,
                   git(member(root, name), "status", "--porcelain", "--untracked-files=all").stdout,
                   native_stashes(member(root, name)))
            for name in NAMES}, sorted(p.name for p in (root / ".qvt" / "stash" / "bundles").glob("*")) \
        if (root / ".qvt" / "stash" / "bundles").exists() else []


def test_a_lock_file_in_one_member_refuses_the_push_before_any_member_moves(dirty_members):
    root = dirty_members
    b = member(root, "mem_b")
    lock = b / ".git" / "index.lock"
    lock.write_text("")
    before = snapshot(root)
    # git's own stash refuses in that state and changes nothing.
    assert git(b, "stash", "push", check=False).returncode != 0
    assert snapshot(root) == before

    error = refused(stash, root, PUSH, "stash_locked", untracked=True)
    assert error.code == "GitCommandFailed"
    removal = f"rm -f -- '{lock}'"
    assert error.machine_message == (
        f"member 'mem_b' at 'libs/b': failed to lock file '{lock}' for writing; another Git process holds it, or "
        f"one was stopped before it finished: when no Git process runs in this repository, run `{removal}`, then "
        "run the stash again")
    assert snapshot(root) == before
    assert not bundle_file(root, "stash_locked").exists()

    # The command named works as written, and the stash then goes through.
    subprocess.run(removal, shell=True, check=True)
    pushed = stash(root, PUSH, "stash_locked", untracked=True)
    assert [(row[1], row[4]) for row in pushed[1][2]] == [("mem_a", OK), ("mem_b", OK)]


def _fifo(path):
    os.mkfifo(path)


def _socket(path):
    bound = socket.socket(socket.AF_UNIX)
    bound.bind(str(path))
    bound.close()


# A reader that opened the FIFO would wait for a writer for ever: the bound ends such a wait in seconds.
@pytest.mark.seconds(30)
@pytest.mark.parametrize("make, kind", [(_fifo, "a FIFO"), (_socket, "a socket")], ids=["fifo", "socket"])
@pytest.mark.parametrize("untracked", [None, True], ids=["tracked only", "with untracked"])
def test_a_tracked_file_replaced_by_a_special_file_refuses_the_push_at_once(dirty_members, make, kind, untracked):
    root = dirty_members
    b = member(root, "mem_b")
    (b / "f.txt").unlink()
    make(b / "f.txt")
    before = snapshot(root)
    oracle = subprocess.run(["git", "-C", str(b), "stash", "push"] + (["-u"] if untracked else []),
                            capture_output=True, text=True, timeout=30)
    assert oracle.returncode != 0 and "f.txt: unsupported file type" in oracle.stderr
    assert snapshot(root) == before

    error = refused(stash, root, PUSH, "stash_special", untracked=untracked)
    assert (error.code, error.machine_message) == (
        "DirtyMember",
        f"member 'mem_b' at 'libs/b': f.txt: unsupported file type ({kind} where a file is tracked); cannot save "
        "the current worktree state, so nothing was stashed: move it away or remove it, then run the stash again")
    assert snapshot(root) == before


def _link_at_file(checkout, outside):
    (outside / "f.txt").write_text("outside\n")
    (checkout / "f.txt").unlink()
    (checkout / "f.txt").symlink_to(outside / "f.txt")


def _directory_at_file(checkout, outside):
    (checkout / "f.txt").unlink()
    (checkout / "f.txt").mkdir()
    (checkout / "f.txt" / "inside.txt").write_text("inside\n")


def _link_on_the_way(checkout, outside):
    # The link leads to the same bytes the index tracks: nothing but the link differs.
    shutil.move(checkout / "d", outside / "d")
    (checkout / "d").symlink_to(outside / "d")


def _file_on_the_way(checkout, outside):
    shutil.rmtree(checkout / "d")
    (checkout / "d").write_text("a file where d/ was\n")


# What the stash's reset would write through or remove: refused in every case when only tracked files are
# kept; a directory or a file in the way is kept with the untracked files.
@pytest.mark.parametrize("make, text, kept_with_untracked", [
    (_link_at_file, "'f.txt' is a symbolic link where a file is tracked", False),
    (_directory_at_file, "'f.txt' is a directory where a file is tracked", True),
    (_link_on_the_way, "'d' is a symbolic link where a directory of tracked files is", False),
    (_file_on_the_way, "'d' is a file where a directory of tracked files is", True),
], ids=["link at file", "directory at file", "link on the way", "file on the way"])
@pytest.mark.parametrize("untracked", [None, True], ids=["tracked only", "with untracked"])
def test_what_the_reset_would_meet_in_its_way_refuses_the_push_before_any_member_moves(
        dirty_members, tmp_path, make, text, kept_with_untracked, untracked):
    root = dirty_members
    b = member(root, "mem_b")
    (b / "d").mkdir()
    for name in ("g.txt", "h.txt"):
        (b / "d" / name).write_text(name + "\n")
    git(b, "add", "d")
    git(b, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "d")
    outside = tmp_path / "outside"
    outside.mkdir()
    make(b, outside)
    before = snapshot(root)

    if untracked and kept_with_untracked:
        pushed = stash(root, PUSH, "stash_in_the_way", untracked=True)
        assert [(row[1], row[4]) for row in pushed[1][2]] == [("mem_a", OK), ("mem_b", OK)]
        return
    error = refused(stash, root, PUSH, "stash_in_the_way", untracked=untracked)
    assert (error.code, error.machine_message) == (
        "DirtyMember",
        f"member 'mem_b' at 'libs/b': {text}, and Git would write through it or remove it with what it holds; "
        "nothing was written")
    assert snapshot(root) == before
    assert not bundle_file(root, "stash_in_the_way").exists()


def _moved_submodule(checkout):
    """A gitlink `sub` in the member whose checkout the user moved to another commit: ` M sub`."""
    sub = checkout / "sub"
    subprocess.run(["git", "init", "-q", "-b", "main", str(sub)], check=True)
    for step in ("one", "two"):
        (sub / "s.txt").write_text(step + "\n")
        git(sub, "add", "s.txt")
        git(sub, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", step)
    git(sub, "checkout", "-q", "HEAD~1")
    git(checkout, "add", "sub")
    git(checkout, "commit", "-q", "-m", "gitlink")
    git(sub, "checkout", "-q", "main")
    assert git(checkout, "status", "--porcelain").stdout == " M sub\n"


def test_a_member_with_only_a_moved_submodule_has_nothing_to_save(workspace):
    root = workspace
    a = member(root, "mem_a")
    _moved_submodule(a)
    before = snapshot(root)
    oracle = git(a, "stash", "push")
    assert oracle.stdout.strip() == "No local changes to save"
    assert snapshot(root) == before

    pushed = stash(root, PUSH, "stash_sub", targets=["mem_a"])
    assert pushed[1][1][4] == OK and pushed[1][1][6] == "No local changes to save"
    assert [(row[1], row[4], row[5]) for row in pushed[1][2]] == [("mem_a", NOOP, None)]
    assert members_of(pushed[2][0]) == {"mem_a": (1, 3, NOOP_STATE)}
    assert snapshot(root)[0] == before[0]


def test_a_moved_submodule_stays_while_the_members_edit_is_stashed_and_popped(workspace):
    root = workspace
    a = member(root, "mem_a")
    _moved_submodule(a)
    (a / "f.txt").write_text("edited\n")
    pushed = stash(root, PUSH, "stash_sub", targets=["mem_a"])
    assert [(row[1], row[4]) for row in pushed[1][2]] == [("mem_a", OK)]
    # As after `git stash push`: the edit is kept, the submodule's checkout is left where the user put it.
    assert git(a, "status", "--porcelain").stdout == " M sub\n"
    popped = stash(root, POP, "stash_sub")
    assert [(row[1], row[4]) for row in popped[1][2]] == [("mem_a", OK)]
    assert (a / "f.txt").read_text() == "edited\n"


def test_a_lock_file_left_in_one_member_refuses_the_pop_before_any_member_is_restored(dirty_members):
    root = dirty_members
    before = {name: work_files(member(root, name)) for name in NAMES}
    stash(root, PUSH, "stash_back", untracked=True)
    lock = member(root, "mem_b") / ".git" / "index.lock"
    lock.write_text("")
    stashed = snapshot(root)

    error = refused(stash, root, POP, "stash_back")
    removal = f"rm -f -- '{lock}'"
    assert (error.code, error.machine_message) == (
        "GitCommandFailed",
        f"member 'mem_b' at 'libs/b': failed to lock file '{lock}' for writing; another Git process holds it, or "
        f"one was stopped before it finished: when no Git process runs in this repository, run `{removal}`, then "
        "run the stash pop again")
    assert snapshot(root) == stashed

    subprocess.run(removal, shell=True, check=True)
    popped = stash(root, POP, "stash_back")
    assert [(row[1], row[4]) for row in popped[1][2]] == [("mem_a", OK), ("mem_b", OK)]
    assert {name: work_files(member(root, name)) for name in NAMES} == before


def _cut_short(text, member_id, lifecycle):
    """The bundle text with the member's record as a push stopped before recording its stash left it."""
    head, _, rest = text.partition(f"- member_id: {member_id}\n")
    block, sep, tail = rest.partition("\n- member_id: ")
    lines = [line for line in block.splitlines() if not line.lstrip().startswith(("native_stash_", "error"))]
    block = "\n".join(lines).replace("push_lifecycle: saved", f"push_lifecycle: {lifecycle}").replace(
        "restore_state: pending", "restore_state: missing")
    return head + f"- member_id: {member_id}\n" + block + ("\n" if not sep else sep) + tail


def _both_pops_give_everything_back(root, before):
    """The next push's stash pops first, then the one cut short: every member's work is as it was before the cut
    push, with no native stash and no bundle left."""
    assert stash(root, POP)[2][0][3] == "stash_next"
    assert stash(root, POP)[2][0][3] == "stash_cut"
    assert {name: work_files(member(root, name)) for name in NAMES} == before
    for name in NAMES:
        assert native_stashes(member(root, name)) == []
    assert list((root / ".qvt" / "stash" / "bundles").glob("*.yaml")) == []


def test_a_push_stopped_after_a_members_stash_is_listed_named_by_the_next_push_and_popped(dirty_members):
    root = dirty_members
    before = {name: work_files(member(root, name)) for name in NAMES}
    stash(root, PUSH, "stash_cut", untracked=True)
    # As a push stopped after mem_a's native stash was made, before the bundle recorded it, and
    # before mem_b was reached: mem_b's work never left its work tree.
    git(member(root, "mem_b"), "stash", "pop", "--index", "-q")
    text = bundle_file(root, "stash_cut").read_text()
    bundle_file(root, "stash_cut").write_text(_cut_short(_cut_short(text, "mem_a", "saving"), "mem_b", "unattempted"))
    oid = git(member(root, "mem_a"), "rev-parse", "stash@{0}").stdout.strip()

    [listed] = stash(root, LIST)[2]
    assert members_of(listed) == {"mem_a": (0, SAVED, PENDING), "mem_b": (0, 0, MISSING)}
    assert [m[10] for m in listed[8] if m[1] == "mem_a"] == [oid]

    pushed = stash(root, PUSH, "stash_next", untracked=True)
    assert [(row[1], row[4]) for row in pushed[1][2]] == [("mem_a", NOOP), ("mem_b", OK)]
    assert pushed[1][1][6] == (
        f"a stash cut short earlier: the work of member 'mem_a' at 'libs/a' is in its native stash {oid} of stash "
        f"'stash_cut': a stash pop of 'stash_cut' gives it back, as does `git stash apply {oid}` in 'libs/a'")

    _both_pops_give_everything_back(root, before)


def _status_message(root):
    body = message(meta(request_id("status"), invocation={1: str(root)}), None, None, None, None)
    return decode(call("status", body))[1][1][6]


def _stopped_in_its_clean(root):
    """mem_a as a push killed in its clean, at the removal of an untracked directory, leaves it: the native stash
    made (its ref and reflog written), the bundle still saying `saving`, and the work tree holding what the clean
    had not reached yet (the tracked edits, the index, `loose.txt`; of `newdir/` only the directory). mem_b was
    not reached: `unattempted`, its work in its work tree. Answers the work as it was and mem_a's stash."""
    a = member(root, "mem_a")
    (a / "newdir").mkdir()
    (a / "newdir" / "u.txt").write_text("untracked in a directory\n")
    before = {name: work_files(member(root, name)) for name in NAMES}
    stash(root, PUSH, "stash_cut", untracked=True)
    git(member(root, "mem_b"), "stash", "pop", "--index", "-q")
    git(a, "stash", "apply", "--index", "-q")
    (a / "newdir" / "u.txt").unlink()
    text = bundle_file(root, "stash_cut").read_text()
    bundle_file(root, "stash_cut").write_text(_cut_short(_cut_short(text, "mem_a", "saving"), "mem_b", "unattempted"))
    return before, git(a, "rev-parse", "stash@{0}").stdout.strip()


def test_a_push_killed_in_its_clean_is_finished_by_the_next_push_and_both_pops_give_everything_back(dirty_members):
    root = dirty_members
    before, oid = _stopped_in_its_clean(root)
    assert _status_message(root) == (
        "stash 'stash_cut' was cut short while saving member 'mem_a' at 'libs/a': a stash list shows where that work "
        "is, and a stash pop of 'stash_cut' gives it back; the work of member 'mem_b' at 'libs/b' was not reached "
        "and is still in its work tree; the next stash push settles it")
    [listed] = stash(root, LIST)[2]
    assert members_of(listed) == {"mem_a": (0, SAVED, PENDING), "mem_b": (0, 0, MISSING)}

    # The next push finishes the stopped one's clean of mem_a instead of stashing its pieces a second time.
    pushed = stash(root, PUSH, "stash_next", untracked=True)
    assert [(row[1], row[4]) for row in pushed[1][2]] == [("mem_a", NOOP), ("mem_b", OK)]
    assert pushed[1][1][6] == (
        f"a stash cut short earlier was finished: the work of member 'mem_a' at 'libs/a' is in its native stash "
        f"{oid} of stash 'stash_cut': a stash pop of 'stash_cut' gives it back, as does `git stash apply {oid}` in "
        "'libs/a'")
    assert git(member(root, "mem_a"), "status", "--porcelain", "--untracked-files=all").stdout == ""
    assert native_stashes(member(root, "mem_a")) == [f"On main: qvt:stash_cut: workspace stash"]
    assert _status_message(root) is None

    _both_pops_give_everything_back(root, before)


def test_a_pop_that_meets_what_a_push_killed_in_its_clean_left_restores_the_rest(dirty_members):
    root = dirty_members
    before, _ = _stopped_in_its_clean(root)
    popped = stash(root, POP)
    assert [(row[1], row[4]) for row in popped[1][2]] == [("mem_a", OK)]
    assert {name: work_files(member(root, name)) for name in NAMES} == before
    assert git(member(root, "mem_a"), "diff", "--cached", "--name-only").stdout == "staged.txt\n"
    assert native_stashes(member(root, "mem_a")) == []
    assert list((root / ".qvt" / "stash" / "bundles").glob("*.yaml")) == []


def test_a_pop_refuses_a_work_tree_holding_anything_the_stash_does_not(dirty_members):
    root = dirty_members
    _stopped_in_its_clean(root)
    a = member(root, "mem_a")
    (a / "mine.txt").write_text("the user's own, made after the stop\n")
    error = refused(stash, root, POP)
    assert (error.code, error.machine_message) == (
        "DirtyMember", "member 'mem_a' at 'libs/a': target 'mem_a' has local changes; stash restore requires a clean "
        "destination")
    assert (a / "mine.txt").read_text() == "the user's own, made after the stop\n"
    assert (a / "loose.txt").exists()


def test_stashes_are_listed_by_git_whatever_core_log_all_ref_updates_says(dirty_members):
    root = dirty_members
    before = {name: work_files(member(root, name)) for name in NAMES}
    for name in NAMES:
        git(member(root, name), "config", "core.logAllRefUpdates", "false")
    stash(root, PUSH, "stash_unlogged", untracked=True)
    for name in NAMES:
        assert native_stashes(member(root, name)) == ["On main: qvt:stash_unlogged: workspace stash"]
    # git's own next stash keeps ours in the list behind it, and the pop still finds it.
    a = member(root, "mem_a")
    (a / "f.txt").write_text("later\n")
    git(a, "stash", "push", "-q", "-m", "the user's")
    assert native_stashes(a) == ["On main: the user's", "On main: qvt:stash_unlogged: workspace stash"]
    git(a, "stash", "pop", "-q")
    git(a, "checkout", "-q", "--", "f.txt")
    stash(root, POP)
    assert {name: work_files(member(root, name)) for name in NAMES} == before
    for name in NAMES:
        assert native_stashes(member(root, name)) == []


def test_a_push_over_unresolved_conflicts_is_refused_as_git_refuses_it(workspace):
    root = workspace
    b = member(root, "mem_b")
    git(b, "checkout", "-q", "-b", "side")
    (b / "f.txt").write_text("side\n")
    git(b, "commit", "-qam", "side")
    git(b, "checkout", "-q", "main")
    (b / "f.txt").write_text("main\n")
    git(b, "commit", "-qam", "main")
    assert git(b, "merge", "-q", "side", check=False).returncode != 0
    (member(root, "mem_a") / "f.txt").write_text("mem_a edited\n")
    before = snapshot(root)
    oracle = subprocess.run(["git", "-C", str(b), "stash", "push"], capture_output=True, text=True, timeout=30)
    assert oracle.returncode != 0 and "f.txt: needs merge" in oracle.stdout + oracle.stderr
    assert snapshot(root) == before

    error = refused(stash, root, PUSH, "stash_conflicted", untracked=True)
    way = "git --literal-pathspecs add -- 'f.txt'"
    assert (error.code, error.machine_message) == (
        "DirtyMember", "member 'mem_b' at 'libs/b': 'f.txt' needs merge: git's stash cannot save unresolved "
        f"conflicts, so nothing was stashed; resolve them and mark them resolved (`{way}` in 'libs/b'), then run "
        "the stash again")
    assert snapshot(root) == before
    subprocess.run(way, shell=True, check=True, cwd=b)
    pushed = stash(root, PUSH, "stash_conflicted", untracked=True)
    assert [(row[1], row[4]) for row in pushed[1][2]] == [("mem_a", OK), ("mem_b", OK)]


def test_a_preserving_abort_lists_its_stashes_whatever_core_log_all_ref_updates_says(tmp_path):
    root, merge_id, before, user = stopped_with_user_work(tmp_path)
    for repo in (root, root / "libs" / "a", root / "libs" / "b"):
        git(repo, "config", "core.logAllRefUpdates", "false")
    response = preserve(root)
    assert (response[2], response[3], response[4]) == (merge_id, ABORTED, False)
    assert_preserved(root, merge_id, before, user)
    # git's own next stash leaves the preserved one in the list behind it.
    a = root / "libs" / "a"
    (a / "later.txt").write_text("after the abort\n")
    git(a, "stash", "push", "-q", "-u", "-m", "the user's")
    assert native_stashes(a) == ["On main: the user's", f"On main: qvt:stash_{merge_id}: merge preservation"]


def test_a_branch_name_that_is_not_utf8_refuses_the_push_before_any_member_moves_naming_the_rename(dirty_members):
    root = dirty_members
    b = member(root, "mem_b")
    git(b, "checkout", "-q", "-b", os.fsdecode(b"br\xffx"))
    before = snapshot(root)
    error = refused(stash, root, PUSH, "stash_branch", untracked=True)
    assert (error.code, error.member_id, error.machine_message) == (
        "InvalidRequest", "mem_b",
        "member 'mem_b' at 'libs/b': branch \"br\\377x\" is not UTF-8, which no record can hold; rename it with "
        "`git -C 'libs/b' branch -m \"$(printf 'br\\377x')\" 'br-377x'` and stash again")
    assert snapshot(root) == before
    # The command runs as written, and the push then goes through.
    subprocess.run(["sh", "-c", "git -C 'libs/b' branch -m \"$(printf 'br\\377x')\" 'br-377x'"], cwd=root, check=True)
    assert git(b, "symbolic-ref", "--short", "HEAD").stdout.strip() == "br-377x"
    assert stash(root, PUSH, "stash_branch", untracked=True)[1][1][4] == OK


# ---- a push stopped inside a member's native stash --------------------------------------------------------------

_PUSH_IN_A_FRESH_PROCESS = r'''
import sys
sys.path[:0] = sys.argv[2:]
import _qvt_core
from conftest import call, message, meta
try:
    call("stash", message(meta("r_push", invocation={1: sys.argv[1]}), 0, "stash_cut", None, True, None, None, None))
except RuntimeError:
    pass
'''


def _push_under_strace(root, *strace_options):
    paths = [os.path.dirname(_qvt_core.__file__), os.path.dirname(os.path.abspath(__file__))]
    return subprocess.run(["strace", "-f", *strace_options, sys.executable, "-c", _PUSH_IN_A_FRESH_PROCESS, str(root),
                           *paths], capture_output=True, text=True, env=module_child_env(), timeout=120)


@pytest.mark.skipif(shutil.which("strace") is None, reason="stopping the push inside libgit2's stash needs strace")
def test_the_first_pop_after_a_push_stopped_inside_a_members_stash_gives_everything_back(dirty_members, tmp_path):
    """A push killed inside member b's native stash once the stash was made and the work tree and index reset, as
    the core's writer let its kept copies go: the writer's record is left, by which the next write of b's work
    tree puts b's edited file back. The first pop answers success with every file as before the push (the staged
    file staged) and drops the bundle and both native stashes, where it used to write every file back and answer
    "1 conflict prevents checkout", keeping both."""
    root = dirty_members
    before = {name: (work_files(member(root, name)),
                     git(member(root, name), "status", "--porcelain", "--untracked-files=all").stdout)
              for name in ("mem_a", "mem_b")}
    # Where to stop: the unlink of b's writer record, counted in a copy pushed undisturbed.
    probe = tmp_path / "probe"
    shutil.copytree(root, probe, symlinks=True)
    traced = _push_under_strace(probe, "-e", "trace=unlink", "-o", str(tmp_path / "trace"))
    assert traced.returncode == 0, traced.stderr
    unlinks = [line for line in (tmp_path / "trace").read_text().splitlines() if "unlink(" in line]
    record = re.compile(r'libs/b/\.git/qvt-replace/\d+\.\d+-r\d+"')
    stop = next(i for i, line in enumerate(unlinks, start=1) if record.search(line))

    killed = _push_under_strace(root, "-o", os.devnull, "-e", f"inject=unlink:signal=KILL:when={stop}")
    assert killed.returncode != 0, "the push was not stopped"
    assert any(p.name.split("-")[1].startswith("r") for p in (member(root, "mem_b") / ".git" / "qvt-replace").iterdir())
    assert [len(native_stashes(member(root, name))) for name in ("mem_a", "mem_b")] == [1, 1]

    popped = stash(root, POP)
    assert popped[1][1][4] == OK
    assert [(row[1], row[4]) for row in popped[1][2]] == [("mem_a", OK), ("mem_b", OK)]
    for name in ("mem_a", "mem_b"):
        assert (work_files(member(root, name)),
                git(member(root, name), "status", "--porcelain", "--untracked-files=all").stdout) == before[name], name
        assert native_stashes(member(root, name)) == [], name
    assert not bundle_file(root, "stash_cut").exists()
