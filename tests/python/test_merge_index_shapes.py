"""Index shapes git leaves and the ways a conflict's resolution is staged, in a merge stopped on its conflict: each
state, on its own copy, ends by `continue`, `abort` and `abort` with preserve, each run in a fresh process, every way
a refusal names run as written with `sh`, nothing of the user's lost and nothing outside the workspace written (the
user-work matrix's own reading of the texts and its own checks). A continue commits exactly the resolution the user
staged in the conflicted member; an abort keeps it where it differs from the member's before commit.
"""

import copy
import os
import socket
import stat

import pytest

import test_merge_user_work as user
from conftest import from_template, git, rev

B, C = user.B, user.C


# --- the states: in mem_b (merged cleanly: f.txt, g.txt and h.txt tracked) ------------------------------------------

def nested_commit(root, work, name, text):
    """A repository of the user's at `name` inside mem_b, with one commit: what a submodule's checkout is."""
    git(root / B, "init", "-q", "-b", "main", name)
    work.commit(root, B / name, "t.txt", text, "my submodule's work")
    work.nested.append((str(B), name + "/"))


def gitlink_staged(root, work):
    nested_commit(root, work, "sub", "in my submodule\n")
    git(root / B, "-c", "advice.addEmbeddedRepo=false", "add", "sub")


def gitlink_committed_then_edited_inside(root, work):
    gitlink_staged(root, work)
    git(root / B, "commit", "-q", "-m", "my submodule")
    work.commits.append((str(B), rev(root / B)))
    # Nothing of the submodule's own checkout is the member's to keep: it is left as it stands.
    (root / B / "sub" / "t.txt").write_text("edited inside my submodule\n")
    work.files.append((str(B / "sub"), "t.txt", "edited inside my submodule\n"))


def renamed(new):
    def make_state(root, work):
        git(root / B, "mv", "h.txt", new)
        work.files.append((str(B), new, "b main side\n"))
    return make_state


def removed_from_the_index(root, work):
    git(root / B, "rm", "-q", "--cached", "h.txt")
    work.files.append((str(B), "h.txt", "b main side\n"))


def made_executable_in_the_index(root, work):
    git(root / B, "update-index", "--chmod=+x", "h.txt")
    work.between.append("h.txt staged executable")


# --- the states: the conflicted mem_c's resolution (f.txt: "c main side" against "c feature side") -----------------

def resolved_as(side):
    def make_state(root, work):
        git(root / C, "checkout", f"--{side}", "f.txt")
        git(root / C, "add", "f.txt")
        work.files.append((str(C), "f.txt", (root / C / "f.txt").read_text()))
    return make_state


def resolved_by_deletion(root, work):
    git(root / C, "rm", "-q", "f.txt")


def resolved_by_rename(root, work):
    # The member's own side kept under a new name: git sees the rename.
    resolved_as("ours")(root, work)
    git(root / C, "mv", "f.txt", "k.txt")
    work.files[-1] = (str(C), "k.txt", "c main side\n")
    assert git(root / C, "status", "--porcelain").stdout.startswith("R  f.txt -> k.txt"), "git sees no rename"


ROWS = {
    "gitlink staged only in a merged member": gitlink_staged,
    "gitlink committed in a merged member, then edited inside its checkout": gitlink_committed_then_edited_inside,
    "staged rename in a merged member": renamed("k.txt"),
    "staged case-only rename in a merged member": renamed("H.txt"),
    "rm --cached in a merged member": removed_from_the_index,
    "update-index --chmod=+x in a merged member": made_executable_in_the_index,
    "conflict resolved as ours": resolved_as("ours"),
    "conflict resolved as theirs": resolved_as("theirs"),
    "conflict resolved by deletion": resolved_by_deletion,
    "conflict resolved by rename": resolved_by_rename,
}

# What the conflicted member's staged index holds, path to contents (None: no such path), once a continue commits it.
STAGED_RESOLUTION = {
    "conflict resolved as ours": {"f.txt": "c main side\n"},
    "conflict resolved as theirs": {"f.txt": "c feature side\n"},
    "conflict resolved by deletion": {"f.txt": None},
}


def make(row, base):
    work = user.Work()
    root = user.stopped(base)
    ROWS[row](root, work)
    return {"root": str(root.relative_to(base)), "work": work.as_data()}


def state_of(row, base):
    made = from_template(("index shapes", row), base, lambda directory: make(row, directory))
    return base / made["root"], made["work"]


def committed(repo, path):
    shown = git(repo, "show", f"HEAD:{path}", check=False)
    return shown.stdout if shown.returncode == 0 else None


# A resolution staged under a new name is refused by the continue's check of the resolution (its index holds a path
# beyond the conflict's); abort and preserve end it.
CASES = [(row, command) for row in ROWS for command in user.COMMANDS
         if (row, command) != ("conflict resolved by rename", "continue")]


@pytest.mark.parametrize("row,command", CASES)
def test_index_shape_ends_the_merge_nothing_lost(tmp_path, row, command):
    root, work = state_of(row, tmp_path)
    state = user.way_on(root, work, command, row)
    resolution = STAGED_RESOLUTION.get(row)
    if command == "continue" and resolution is not None:
        assert state == "completed", state
        assert {path: committed(root / C, path) for path in resolution} == resolution, \
            "the continue did not commit the resolution the user staged"
    if row.startswith("gitlink"):
        # The submodule's own checkout was never written: its commit and its edit stand as the user left them.
        assert (root / B / "sub" / "t.txt").read_text() == (
            "edited inside my submodule\n" if "edited" in row else "in my submodule\n")


# --- states a copy cannot carry, made on each copy: a FIFO or a socket at a tracked path, an index git wrote split or
# sparse (the reader refuses both forms: the member's refusal names the commands that undo them, placed there) -----

def special_file(root, kind, repo, name):
    """`name` in `repo`, tracked there, made a FIFO or a socket: what git can neither stash, stage nor read."""
    (root / repo / name).unlink()
    if kind == "FIFO":
        os.mkfifo(root / repo / name)
        return
    home = os.getcwd()
    os.chdir(root / repo)  # a socket's path must be short: bound relative to the member
    try:
        with socket.socket(socket.AF_UNIX) as bound:
            bound.bind(name)
    finally:
        os.chdir(home)


def at_a_tracked_path(kind):
    def make_state(root, work):
        special_file(root, kind, B, "h.txt")
        work["between"].append(f"h.txt made a {kind}")
    return make_state


def split_index(root, work):
    git(root / B, "config", "core.splitIndex", "true")
    git(root / B, "update-index", "--split-index")
    work["between"].append("index split")


def sparse_index(root, work):
    git(root / B, "sparse-checkout", "init", "--sparse-index")
    work["between"].append("index made sparse")


MADE_ON_THE_COPY = {
    "FIFO at a tracked path of a merged member": at_a_tracked_path("FIFO"),
    "socket at a tracked path of a merged member": at_a_tracked_path("socket"),
    "split index in a merged member": split_index,
    "sparse index in a merged member": sparse_index,
}


def plain_stopped(base):
    made = from_template(("index shapes", "plain"), base,
                         lambda directory: {"root": str(user.stopped(directory).relative_to(directory)),
                                            "work": user.Work().as_data()})
    return base / made["root"], copy.deepcopy(made["work"])


@pytest.mark.parametrize("command", list(user.COMMANDS))
@pytest.mark.parametrize("row", list(MADE_ON_THE_COPY))
def test_a_member_state_the_merge_cannot_read_is_refused_naming_it_and_a_way_that_works(tmp_path, row, command):
    """The first answer names mem_b as every refusal of the merge names its member, so that each command it quotes
    runs there; those commands, run as written, and the `qvt merge` command the text names then end the merge."""
    root, work = plain_stopped(tmp_path)
    MADE_ON_THE_COPY[row](root, work)
    first = user.fresh(root, *user.COMMANDS[command])
    assert "refused" in first, user.outcome(first)
    assert first["text"].startswith(f"member 'mem_b' at '{B}': "), user.outcome(first)
    assert all(place in (None, str(B)) for _, place in user.named_commands(first["text"])), user.outcome(first)
    user.way_on(root, work, command, row)


# --- the same in the conflicted mem_c, made on each copy: at the path still in conflict (its file taken back merged
# again from the index) or at the resolution staged there (taken back as staged) ---------------------------------

def in_the_conflict(kind, staged):
    def make_state(root, work):
        if staged:
            git(root / C, "checkout", "--ours", "f.txt")
            git(root / C, "add", "f.txt")
            work["files"].append((str(C), "f.txt", "c main side\n"))
        special_file(root, kind, C, "f.txt")
        work["between"].append(f"f.txt {'staged as ours, then ' if staged else ''}made a {kind}")
    return make_state


IN_THE_CONFLICT = {f"{kind} at the {where} of the conflicted member": in_the_conflict(kind, staged)
                   for kind in ("FIFO", "socket")
                   for where, staged in (("path in conflict", False), ("staged resolution", True))}


@pytest.mark.parametrize("command", list(user.COMMANDS))
@pytest.mark.parametrize("row", list(IN_THE_CONFLICT))
def test_a_file_git_cannot_keep_in_the_conflicted_member_is_refused_before_anything_moves(tmp_path, row, command):
    """The first answer is a refusal naming mem_c, the path and the way that takes the file back, with nothing
    recorded (a continue enters no recovery); that way, run as written, and the same command then end the merge: the
    continue commits exactly the resolution staged, the abort takes the member back to its before commit."""
    root, work = plain_stopped(tmp_path)
    IN_THE_CONFLICT[row](root, work)
    recorded = user.open_record(root).read_bytes()
    first = user.fresh(root, *user.COMMANDS[command])
    assert "refused" in first, user.outcome(first)
    assert first["text"].startswith(f"member 'mem_c' at '{C}': unsupported worktree file kind: 'f.txt' is neither "
                                    "a file, a link nor a directory"), user.outcome(first)
    commands = user.named_commands(first["text"])
    assert [place for _, place in commands] == [str(C), str(C), None], user.outcome(first)
    assert user.open_record(root).read_bytes() == recorded, "the refusal changed the merge's record"
    assert user.run_as_written(root, commands, work) == command, user.outcome(first)
    state = user.way_on(root, work, command, row)
    assert state == ("completed" if command == "continue" else "aborted"), state
    if command == "continue" and "staged" in row:
        assert committed(root / C, "f.txt") == "c main side\n", "the continue did not commit the resolution staged"


@pytest.mark.parametrize("row", list(IN_THE_CONFLICT))
def test_status_names_the_same_way_for_a_file_git_cannot_keep_in_the_conflicted_member(tmp_path, row):
    """Status takes mem_c as neither continuable nor abortable, and its note names the way the commands name: run as
    written there, it takes the file back."""
    root, work = plain_stopped(tmp_path)
    IN_THE_CONFLICT[row](root, work)
    status = user.fresh(root, user.STATUS)
    assert "refused" not in status, user.outcome(status)
    assert [target for target, abortable, _, _ in status["rows"] if not abortable] == ["mem_c"], status["rows"]
    note = status["message"] or ""
    assert note.startswith(f"member 'mem_c' at '{C}': unsupported worktree file kind: 'f.txt' is neither a file, a "
                           "link nor a directory"), note
    commands = user.named_commands(note)
    assert [place for _, place in commands] == [str(C), str(C), None], note
    assert user.run_as_written(root, commands, work) == "abort", note
    assert stat.S_ISREG(os.lstat(root / C / "f.txt").st_mode)
