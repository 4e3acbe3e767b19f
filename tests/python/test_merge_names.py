"""File names at the edges of what a shell, a pathspec or UTF-8 carries, in a merge stopped on its conflict: names
that are globs to git (`*`, `?`, `[…]`), names git's own listings quote (`"`, a newline, a tab), a backquote, and
bytes that are not UTF-8. Each sits in one place — beside the staged resolution, in the conflict itself, resolved
and unstaged again, under an index flag, as a link — and `continue`, `abort` and `abort` with preserve each follow
their ways on as the user-work matrix does: every quoted command run as written with `sh`, in a fresh process per
command. Every answer must be valid CBOR with valid UTF-8 texts (no decoding error out of the module), no quoted
command may run a part of a name, the merge must end, and a continue must commit the staged resolution."""

import os
import pathlib

import cbor2
import pytest
import yaml

import test_merge_user_work as uw
from conftest import (call, copy_tree, decode, from_template, git, merge_shape_workspace, message, meta, request_id,
                      run_fresh, selection, two_member_workspace)
from test_merge_abort import abort_request
from test_merge_forward import merge_request

GLOBS = ("*.txt", "?.txt", "[ab].txt")
QUOTED = ('dq"x.txt', "nl\nx.txt", "tab\tx.txt")
BACKQUOTE = "bq`touch PWNED`.txt"
NOT_UTF8 = os.fsdecode(b"non\xffutf8.txt")
RESOLUTION = "resolved by hand\n"


def answered(root, op, preserve=None):
    """One merge command in a process of its own, read as `uw.fresh` reads it, and held to the rule for every
    answer: a refusal is the module's own error (never a decoding error), and an answer decodes as strict CBOR,
    its texts valid UTF-8."""
    data = abort_request(root, preserve) if op == uw.ABORT else merge_request(root, op)[1]
    result = run_fresh(
        f"data = bytes.fromhex({data.hex()!r})\n"
        "raw = []\n"
        "refusal = fail(lambda: raw.append(_qvt_core.call('merge', 'MergeRequest', 'MergeResponse', data)))\n"
        "if refusal:\n"
        "    result = {'kind': refusal[0], 'refused': refusal[2], 'text': refusal[3] or refusal[1], 'str': refusal[1]}\n"
        "else:\n"
        "    decoded = fail(lambda: raw.append(cbor2.loads(raw[0])))\n"
        "    if decoded:\n"
        "        result = {'kind': decoded[0], 'refused': None, 'text': decoded[1], 'str': decoded[1]}\n"
        "    else:\n"
        "        r = raw[1]\n"
        "        result = {'state': r[3], 'merge_id': r[2], 'message': r[1][1].get(6), 'envelope': repr(r[1]),\n"
        "                  'rows': [[row[1], row[15], [d[2] for d in row[16]], (row[17] or {}).get(2)]\n"
        "                           for row in r[6]],\n"
        "                  'operation_drift': [d[2] for d in r[7]]}\n")
    if "kind" in result:
        assert result["kind"] == "RuntimeError" and result["refused"] is not None, \
            f"the command's answer is not one of the module's own: {result}"
    return result


@pytest.fixture(autouse=True)
def every_answer_checked(monkeypatch):
    """The user-work matrix's way on, each of its answers checked by `answered`."""
    monkeypatch.setattr(uw, "fresh", answered)


def committed(repo, path):
    return git(repo, "cat-file", "blob", f"HEAD:{path}").stdout


def conflicted_on(base, names, also=()):
    """The stopped merge, mem_c conflicted on f.txt and on each of `names` too (both sides add it, with different
    texts); each of `also` committed in mem_b, so that the user can act on a tracked file so named."""
    def make(directory):
        root = merge_shape_workspace(directory, uw.SHAPES)
        c, b = root / uw.C, root / uw.B
        for branch, text in (("feature", "theirs\n"), ("main", "ours\n")):
            git(c, "checkout", "-q", branch)
            for name in names:
                (c / name).write_text(text)
                git(c, "add", "--", name)
            git(c, "commit", "-q", "--allow-empty", "-m", f"named files on {branch}")
        for name in also:
            (b / name).write_text("tracked\n")
            git(b, "add", "--", name)
            git(b, "commit", "-q", "-m", "a named file")
        _, data = merge_request(root, uw.START, source_ref="feature")
        answered_start = answered_call(data)
        return {"root": str(root.relative_to(directory)), "start": answered_start}
    made = from_template(("names", tuple(names), tuple(also)), base, make)
    return base / made["root"], made["start"]


def answered_call(data):
    """The start's state, or the error it raised."""
    import _qvt_core
    try:
        return cbor2.loads(_qvt_core.call("merge", "MergeRequest", "MergeResponse", data))[3]
    except Exception as error:  # noqa: BLE001 (any error is what the start answered)
        return f"{type(error).__name__}: {error}"


def staged_resolution(root, work, names=("f.txt",)):
    for name in names:
        (root / uw.C / name).write_text(RESOLUTION)
        git(root / uw.C, "add", "--", name)


def untracked(root, work, repo, names):
    for number, name in enumerate(names):
        uw.keep(root, work, repo, name, f"my file {number}\n")


# Each case: the conflicts mem_c stops on beyond f.txt, the files committed in mem_b, and what the user does then.
def globs_beside_resolution(root, work):
    staged_resolution(root, work)
    untracked(root, work, uw.C, GLOBS)


def quoted_resolved_one_unstaged(root, work):
    staged_resolution(root, work, ("f.txt", *QUOTED))
    git(root / uw.C, "restore", "--staged", "--", QUOTED[1])
    work.files.append((str(uw.C), QUOTED[1], RESOLUTION))


def backquote_beside_resolution(root, work):
    staged_resolution(root, work, ("f.txt", BACKQUOTE))
    git(root / uw.C, "restore", "--staged", "--", BACKQUOTE)
    work.files.append((str(uw.C), BACKQUOTE, RESOLUTION))
    untracked(root, work, uw.C, ["new " + BACKQUOTE])


def backquote_unresolved(root, work):
    untracked(root, work, uw.C, ["new " + BACKQUOTE])


def not_utf8_flagged(root, work):
    git(root / uw.B, "update-index", "--assume-unchanged", "--", NOT_UTF8)
    uw.keep(root, work, uw.B, NOT_UTF8, "edited under its mark\n")


def backquote_flagged(root, work):
    git(root / uw.B, "update-index", "--assume-unchanged", "--", BACKQUOTE)
    uw.keep(root, work, uw.B, BACKQUOTE, "edited under its mark\n")


def not_utf8_link(root, work):
    (root.parent / "notes.txt").write_text(uw.NOTES)
    work.outside.append(("../notes.txt", uw.NOTES))
    (root / uw.B / NOT_UTF8).unlink()
    os.symlink("../../../notes.txt", root / uw.B / NOT_UTF8)
    work.links.append((str(uw.B), NOT_UTF8, "../../../notes.txt"))


def not_utf8_beside_resolution(root, work):
    staged_resolution(root, work)
    untracked(root, work, uw.C, [NOT_UTF8])


def nothing(root, work):
    pass


def not_utf8_resolved(root, work):
    staged_resolution(root, work, ("f.txt", NOT_UTF8))


CASES = {
    "glob-like names beside a staged resolution": ((), (), globs_beside_resolution),
    'conflicts named with ", newline and tab, resolved, one unstaged again': (QUOTED, (), quoted_resolved_one_unstaged),
    "a backquote in a resolved conflict unstaged again and in a new file": ((BACKQUOTE,), (), backquote_beside_resolution),
    "a backquote in a new file beside the unresolved conflict": ((), (), backquote_unresolved),
    "a name not UTF-8 under an index flag": ((), (NOT_UTF8,), not_utf8_flagged),
    "a backquote under an index flag": ((), (BACKQUOTE,), backquote_flagged),
    "a name not UTF-8 as a link": ((), (NOT_UTF8,), not_utf8_link),
    "a name not UTF-8 beside a staged resolution": ((), (), not_utf8_beside_resolution),
    "a name not UTF-8 in the conflict": ((NOT_UTF8,), (), nothing),
    "a name not UTF-8 in the conflict, resolved": ((NOT_UTF8,), (), not_utf8_resolved),
}


def state(base, case):
    names, also, act = CASES[case]
    root, _ = conflicted_on(base, names, also)
    work = uw.Work()
    act(root, work)
    return root, work.as_data()


def no_name_run(base):
    assert not [path for path in pathlib.Path(base).rglob("PWNED")], "a quoted command ran a part of a name"


@pytest.mark.parametrize("command", list(uw.COMMANDS))
@pytest.mark.parametrize("case", list(CASES))
def test_each_command_ends_the_merge_whatever_the_names(tmp_path, case, command):
    root, work = state(tmp_path, case)
    resolutions = {}
    if command == "continue":
        # What the user staged or left in the worktree as the resolution of each conflict.
        for name in ("f.txt", *CASES[case][0]):
            path = root / uw.C / name
            resolutions[name] = path.read_text() if path.exists() else None
    end = uw.way_on(root, work, command, case)
    no_name_run(tmp_path)
    if command == "continue":
        assert end == "completed"
        for name, text in resolutions.items():
            if text == RESOLUTION:
                assert committed(root / uw.C, name) == RESOLUTION, f"the resolution of {name!r} was not committed"


@pytest.mark.parametrize("names, stored", [
    (QUOTED, sorted(["f.txt", *QUOTED])),
    # In the paths' byte order; the name that is not UTF-8 as git quotes it, so the record stays UTF-8.
    ((NOT_UTF8, "\"q\".txt"), ["\"\\\"q\\\".txt\"", "f.txt", "\"non\\377utf8.txt\""]),
])
def test_the_record_holds_the_conflict_paths_themselves(tmp_path, names, stored):
    root, start = conflicted_on(tmp_path, names)
    assert start == uw.STATE_NAMES.index("awaiting_resolution"), start
    record = yaml.safe_load(uw.open_record(root).read_bytes().decode("utf-8"))
    row = record["participants"]["mem_c"]
    assert row["conflict_paths"] == stored
    assert [file["path"] for file in row["conflict_snapshot"]] == stored


@pytest.mark.parametrize("case", list(CASES))
def test_status_names_ways_that_run_as_written(tmp_path, case):
    root, work = state(tmp_path / "state", case)
    inside = root.relative_to(tmp_path / "state")
    status = answered(root, uw.STATUS)
    assert "refused" not in status, uw.outcome(status)
    texts = [text for _, _, drift, _ in status["rows"] for text in drift] + status["operation_drift"]
    for index, text in enumerate(texts):
        copy_tree(tmp_path / "state", tmp_path / f"drift{index}")
        uw.run_as_written(tmp_path / f"drift{index}" / inside, uw.named_commands(text), work)
    no_name_run(tmp_path)


# --- every other command that writes a work tree ------------------------------------------------------------------

def link_at(checkout, name=NOT_UTF8):
    """The user's link, named `name`, where the command would write a file of that name: ignored, so that the member
    counts as clean."""
    os.symlink("f.txt", checkout / name)
    with open(checkout / ".git" / "info" / "exclude", "ab") as exclude:
        exclude.write(os.fsencode(name) + b"\n")


def committed_on(checkout, branch, name=NOT_UTF8):
    git(checkout, "checkout", "-q", "-b", branch)
    (checkout / name).write_text("tracked\n")
    git(checkout, "add", "--", name)
    git(checkout, "commit", "-q", "-m", "a named file")
    git(checkout, "checkout", "-q", "main")


def materialize_to_branch(root, a):
    committed_on(a, "named")
    git(root / "libs" / "b", "branch", "named")
    link_at(a)
    return lambda: call("materialize", message(meta(request_id("mat"), invocation={1: str(root)}),
                                               {1: MATERIALIZE_BRANCH, 2: "named", 3: None}))


def branch_created_and_switched(root, a):
    committed_on(a, "named")
    link_at(a)
    return lambda: call("branch", message(meta(request_id("branch"), invocation={1: str(root)},
                                               selection=selection("mem_a")), BRANCH_CREATE, "topic", "named", True))


def pulled(root, a):
    committed_on(a, "named")
    git(a, "push", "-q", "origin", "named:main")
    git(a, "branch", "-q", "-D", "named")
    link_at(a)
    return lambda: call("pull_head", message(meta(request_id("pull"), invocation={1: str(root)},
                                                  selection=selection("mem_a"))))


def stash_popped(root, a):
    (a / NOT_UTF8).write_text("mine\n")
    decode(call("stash", message(meta(request_id("stash"), invocation={1: str(root)}, selection=selection("mem_a")),
                                 STASH_PUSH, None, None, True, None, None, None)))
    assert not (a / NOT_UTF8).exists()
    link_at(a)
    return lambda: call("stash", message(meta(request_id("stash"), invocation={1: str(root)},
                                              selection=selection("mem_a")), STASH_POP, None, None, None, None, None,
                                         None))


MATERIALIZE_BRANCH, BRANCH_CREATE, STASH_PUSH, STASH_POP = 5, 1, 0, 3
WRITERS = {
    "materialize to a branch": materialize_to_branch,
    "branch create with switch": branch_created_and_switched,
    "pull of a member's fast-forward": pulled,
    "stash pop": stash_popped,
}


def texts_of(value):
    """Every text string a decoded answer holds."""
    if isinstance(value, str):
        yield value
    elif isinstance(value, dict):
        for item in value.values():
            yield from texts_of(item)
    elif isinstance(value, list):
        for item in value:
            yield from texts_of(item)


@pytest.mark.parametrize("writer", list(WRITERS))
def test_a_name_not_utf8_in_the_way_comes_back_escaped_in_a_valid_answer(tmp_path, writer):
    root = two_member_workspace(tmp_path, remotes=True)
    a = root / "libs" / "a"
    command = WRITERS[writer](root, a)
    try:
        answer = cbor2.loads(command())
    except RuntimeError as error:
        text = f"{error.machine_message} {error}"
        assert error.code != "InternalError", text
    else:
        text = " ".join(texts_of(answer))
    # Wherever the answer names the file, it shows its bytes escaped.
    if "utf8.txt" in text:
        assert '"non\\377utf8.txt"' in text or "non\\377utf8.txt" in text, text
    assert os.readlink(a / NOT_UTF8) == "f.txt", "the user's link was replaced"
