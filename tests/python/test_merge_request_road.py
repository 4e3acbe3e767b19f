"""`merge` requests that could wedge a workspace or write outside one: a request id too long for the names a
merge derives from it is refused before anything is written, a root that is no workspace is refused naming
it with nothing written there, and a held workspace lock is answered with its own code."""

import fcntl
import os

import pytest

import _qvt_core
from conftest import decode, encode, feature_merge_workspace, git, meta, request_id, run_fresh, shown, tree_state

START, CONTINUE, ABORT, STATUS, GC = 0, 1, 2, 3, 4
AWAITING_RESOLUTION = 1

# The longest request id a start accepts: the merge id "merge_op_{id}_0001" names the open record, its
# rewrite temporaries ("{merge id}.yaml" and a 33-byte suffix), the stash bundle "stash_{merge id}.yaml" with
# the temporaries of its staged writes (at most 36 bytes more) and the preservation refs, and no file name
# may pass 255 bytes.
LONGEST_REQUEST_ID = 194


def merge_body(root, op, rid, fields=None):
    body = {1: meta(rid, workspace={1: str(root), 2: None}), 2: op}
    body.update({key: None for key in range(3, 11)})
    body.update(fields or {})
    return body


def merge(root, op, fields=None):
    data = encode(merge_body(root, op, request_id("road"), fields))
    return decode(_qvt_core.call("merge", "MergeRequest", "MergeResponse", data))


def refused(root, op, fields=None):
    with pytest.raises(RuntimeError) as raised:
        merge(root, op, fields)
    return raised.value


def long_id(length):
    stem = request_id("long")
    return stem + "x" * (length - len(stem))


# Runs in a fresh interpreter: `warm_up` merges started and aborted first (the store's temporaries count on
# across a process), then each request id of `ids` in turn. A refusal is kept with whether the workspace is
# byte for byte as it was; a start that runs is aborted, and both answers kept.
_LONG_IDS = """
import os
from conftest import tree_state
def merge(op, rid, **fields):
    body = {1: meta(rid, workspace={1: root, 2: None}), 2: op}
    body.update({key: None for key in range(3, 11)})
    body.update({int(key): value for key, value in fields.items()})
    return cbor2.loads(_qvt_core.call("merge", "MergeRequest", "MergeResponse", cbor2.dumps(body, canonical=True)))
for index in range(warm_up):
    merge(0, "warm%d_%d" % (os.getpid(), index), **{"3": "feature"})
    merge(2, "warm_abort%d_%d" % (os.getpid(), index))
result = []
for rid in ids:
    before = tree_state(root)
    try:
        started = merge(0, rid, **{"3": "feature"})
    except RuntimeError as error:
        result.append(["refused", error.code, error.machine_message, tree_state(root) == before])
        continue
    row = ["ran", started[2], started[3], started[4]]
    try:
        aborted = merge(2, rid + "a")
        row += [aborted[3], aborted[4]]
    except RuntimeError as error:
        row += [error.code, error.machine_message]
    status = merge(3, rid + "s")
    result.append(row + [status[4], sorted(os.listdir(os.path.join(root, ".qvt", "merge")))])
"""


@pytest.mark.parametrize("warm_up", [0, 12], ids=["fresh process", "after many merges"])
def test_a_request_id_too_long_for_the_merge_names_is_refused_before_anything_is_written(tmp_path, warm_up):
    root = feature_merge_workspace(tmp_path)
    lengths = [300, 256, 237, 236, 228, 220, 210, 200, LONGEST_REQUEST_ID + 1, LONGEST_REQUEST_ID]
    ids = [long_id(length) for length in lengths]
    outcomes = run_fresh(f"root, ids, warm_up = {str(root)!r}, {ids!r}, {warm_up}\n" + _LONG_IDS)
    for length, rid, outcome in zip(lengths, ids, outcomes):
        if length > LONGEST_REQUEST_ID:
            assert outcome == ["refused", "InvalidRequest",
                               f'merge start refused: request_id "{shown(rid)}" is {length} bytes long, over the '
                               f"{LONGEST_REQUEST_ID} bytes a merge can name its record, temporaries, stash bundle "
                               f"and refs after within the 255-byte limit of a file name; use a shorter request_id. "
                               f"Nothing was written", True], length
            continue
        merge_id = f"merge_op_{rid}_0001"
        # The merge stops in mem_b's conflict; the abort ends it and archives the record.
        assert outcome[:4] == ["ran", merge_id, AWAITING_RESOLUTION, True], outcome
        assert outcome[5] is False, outcome
        assert outcome[6] is False, outcome
        assert outcome[7] == ["done"], outcome
        archived = sorted(path.name for path in (root / ".qvt" / "merge" / "done").iterdir())
        assert f"{merge_id}.yaml" in archived
        assert all(len(name.encode()) <= 255 for name in archived)


@pytest.fixture
def plain_repository(tmp_path):
    root = tmp_path / "plain"
    root.mkdir()
    git(root, "init", "-q", "-b", "main")
    (root / "f.txt").write_text("one\n")
    git(root, "add", "f.txt")
    git(root, "commit", "-q", "-m", "one")
    return root


REQUESTS = [
    ("start", START, {3: "feature"}),
    ("dry-run start", START, {3: "feature"}),
    ("continue", CONTINUE, {}),
    ("abort", ABORT, {}),
    ("abort with preserve", ABORT, {7: True}),
    ("status", STATUS, {}),
    ("status of a merge", STATUS, {4: "merge_op_x_0001"}),
    ("gc", GC, {}),
    ("gc of a merge", GC, {4: "merge_op_x_0001"}),
]


@pytest.mark.parametrize("where", ["member repository", "plain repository"])
@pytest.mark.parametrize("name,op,fields", REQUESTS, ids=[row[0] for row in REQUESTS])
def test_a_root_that_is_no_workspace_is_refused_by_path_and_nothing_is_written_there(tmp_path, plain_repository,
                                                                                     where, name, op, fields):
    if where == "member repository":
        workspace = feature_merge_workspace(tmp_path / "ws")
        root = workspace / "libs" / "a"
        watched = (workspace,)
    else:
        root = plain_repository
        watched = (root,)
    before = tree_state(*watched)
    data = merge_body(root, op, request_id("nows"), fields)
    if name == "dry-run start":
        data[1][6] = True
    with pytest.raises(RuntimeError) as raised:
        decode(_qvt_core.call("merge", "MergeRequest", "MergeResponse", encode(data)))
    error = raised.value
    if op == START:
        assert error.code == "ManifestNotFound", error.machine_message
        assert str(root / "qvt.conf" / "qvt.yml") in error.machine_message
    else:
        assert (error.code, error.machine_message) == (
            "WorkspaceNotFound", f"'{root}' is not a workspace: it holds no qvt.conf/qvt.yml and no open merge")
    assert tree_state(*watched) == before
    assert not (root / ".qvt").exists()
    assert not (root / ".git" / "qvt-runtime-bootstrap-v1.lock").exists()


HELD = [
    ("start", START, {3: "feature"}, False),
    ("gc", GC, {}, False),
    ("continue", CONTINUE, {}, True),
    ("abort", ABORT, {}, True),
    ("abort with preserve", ABORT, {7: True}, True),
]


@pytest.mark.parametrize("name,op,fields,open_merge", HELD, ids=[row[0] for row in HELD])
def test_a_merge_while_another_command_holds_the_workspace_lock_is_told_to_run_again(tmp_path, name, op, fields,
                                                                                      open_merge):
    root = feature_merge_workspace(tmp_path)
    if open_merge:
        assert merge(root, START, {3: "feature"})[3] == AWAITING_RESOLUTION
    before = tree_state(root)
    with open(root / ".qvt" / "locks" / "workspace-mutator.lock", "a+") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        error = refused(root, op, fields)
    assert (error.code, error.machine_message) == (
        "UnsupportedOperation", "workspace mutator lock is already held: another command is changing this "
                                "workspace; run the merge command again when it has finished")
    assert tree_state(root) == before
    # Once the other command is done, the same request goes on.
    if op == START:
        assert merge(root, START, fields)[3] == AWAITING_RESOLUTION
    elif op == ABORT:
        assert merge(root, ABORT, fields)[4] is False


REF_UNSAFE_IDS = [
    ("a..b", 'request_id "a..b" holds ".."'),
    (".a", "request_id \".a\" begins with '.'"),
    ("a.", "request_id \"a.\" ends with '.'"),
    ("a.lock", 'request_id "a.lock" ends with ".lock"'),
]


@pytest.mark.parametrize("rid,why", REF_UNSAFE_IDS + [("a@{b", None)], ids=[row[0] for row in REF_UNSAFE_IDS] + ["a@{b"])
def test_a_request_id_no_git_ref_can_be_named_after_is_refused_before_anything_is_written(tmp_path, rid, why):
    root = feature_merge_workspace(tmp_path)
    before = tree_state(root)
    data = encode(merge_body(root, START, rid, {3: "feature"}))
    with pytest.raises(RuntimeError) as raised:
        _qvt_core.call("merge", "MergeRequest", "MergeResponse", data)
    error = raised.value
    assert error.code == "InvalidRequest", error.machine_message
    if why is None:
        # Not a portable id at all: refused as such, naming it.
        assert error.machine_message.startswith(f'merge start refused: request_id "{rid}" gives the operation id')
    else:
        assert error.machine_message == (
            f"merge start refused: {why}, which Git refuses in a ref name; a merge names the refs that keep "
            f"its members' work after it. Use a request_id that neither begins nor ends with '.', holds no \"..\" and "
            f"does not end with \".lock\". Nothing was written")
    assert tree_state(root) == before


# (case, selection, excluded) and how the refusal shows the selection
EMPTY_SELECTIONS = [
    ("a path excluding itself", {1: None, 2: [], 3: ["libs/a"], 4: [], 5: ["libs/a"]},
     'paths ["libs/a"] excluding ["libs/a"]'),
    ("@all excluding every target", {1: True, 2: [], 3: [], 4: [], 5: ["mem_a", "mem_b", "@root"]},
     '@all excluding ["mem_a", "mem_b", "@root"]'),
    ("@root excluding @root", {1: None, 2: ["@root"], 3: [], 4: [], 5: ["@root"]}, 'targets ["@root"] excluding ["@root"]'),
]


@pytest.mark.parametrize("dry_run", [False, True], ids=["start", "dry run"])
@pytest.mark.parametrize("name,chosen,shown_as", EMPTY_SELECTIONS, ids=[row[0] for row in EMPTY_SELECTIONS])
def test_a_selection_that_leaves_no_target_is_refused_naming_it_and_nothing_is_written(tmp_path, name, chosen,
                                                                                       shown_as, dry_run):
    root = feature_merge_workspace(tmp_path)
    before = tree_state(root)
    data = merge_body(root, START, request_id("empty"), {3: "feature"})
    data[1][4] = chosen
    if dry_run:
        data[1][6] = True
    with pytest.raises(RuntimeError) as raised:
        decode(_qvt_core.call("merge", "MergeRequest", "MergeResponse", encode(data)))
    error = raised.value
    assert (error.code, error.machine_message) == (
        "MergeValidationFailed", f"merge start refused: the selection {shown_as} leaves no target to merge; select at "
                                 f"least one member or @root. Nothing was written")
    assert tree_state(root) == before
    for made in ("merge", "stash"):
        assert not (root / ".qvt" / made).exists()


# An open record an earlier build started under an id that no Git ref, or no stash bundle's file name, can be
# named after: a start of a good id, its record then renamed by hand.
OLD_IDS = [
    ("dots", "merge_op_a..b_0001", 'its id holds ".."'),
    ("250 bytes", "merge_op_" + "x" * 236 + "_0001",
     "its id is 250 bytes long, too long for the file name of its stash bundle (255 bytes at most)"),
]


@pytest.mark.parametrize("name,old_id,why", OLD_IDS, ids=[row[0] for row in OLD_IDS])
def test_preserving_a_merge_an_older_build_opened_under_such_an_id_names_the_plain_abort(tmp_path, name, old_id, why):
    root = feature_merge_workspace(tmp_path)
    started = merge(root, START, {3: "feature"})
    assert started[3] == AWAITING_RESOLUTION
    store = root / ".qvt" / "merge"
    record = store / f"{started[2]}.yaml"
    (store / f"{old_id}.yaml").write_bytes(record.read_bytes().replace(started[2].encode(), old_id.encode()))
    record.unlink()
    assert merge(root, STATUS)[2] == old_id
    before = tree_state(root)
    error = refused(root, ABORT, {7: True})
    assert (error.code, error.machine_message) == (
        "UnsupportedOperation", f"merge '{shown(old_id)}' cannot be aborted with --preserve: {why}, and preserving keeps "
                                f"the members' work under Git refs and in a stash bundle named after it. Nothing was "
                                f"changed; `qvt merge --abort` takes the merge back")
    assert tree_state(root) == before
    # The way it names ends the merge.
    assert merge(root, ABORT)[4] is False


def test_a_huge_schema_version_is_refused_and_never_echoed_whole(tmp_path):
    root = feature_merge_workspace(tmp_path)
    data = merge_body(root, STATUS, request_id("schema"))
    data[1][2] = "v" * (4 << 20)
    try:
        answer = _qvt_core.call("merge", "MergeRequest", "MergeResponse", encode(data))
    except RuntimeError as error:
        answer = str(error).encode() + getattr(error, "response_meta_cbor", b"")
        assert (error.code, error.machine_message) == ("InvalidRequest", "schema_version is longer than 4096 bytes")
    assert len(answer) < 64 << 10
def test_a_merge_id_naming_no_record_is_answered_alike_before_and_after_the_store_exists(tmp_path):
    root = feature_merge_workspace(tmp_path)
    merge_id = "merge_op_" + "x" * (4 << 20)
    ops = [("status", STATUS), ("gc", GC), ("continue", CONTINUE), ("abort", ABORT)]

    def answers():
        found = {}
        for name, op in ops:
            error = refused(root, op, {4: merge_id})
            found[name] = (error.code, error.machine_message)
        return found

    before = answers()
    # A first merge leaves the store behind: its open record's directory and the archive.
    assert merge(root, START, {3: "feature"})[3] == AWAITING_RESOLUTION
    merge(root, ABORT)
    assert (root / ".qvt" / "merge" / "done").is_dir()
    after = answers()
    assert after == before
    for name, (code, message) in after.items():
        assert code == "OperationNotFound", (name, message[:300])
        assert shown(merge_id) in message, name
        assert len(message.encode()) < 64 << 10, name


REQUEST_ROOTS = ["regular file", "400-byte component", "manifest that is a directory"]


@pytest.mark.parametrize("kind", REQUEST_ROOTS)
@pytest.mark.parametrize("name,op,fields", REQUESTS, ids=[row[0] for row in REQUESTS])
def test_a_root_that_cannot_be_a_workspace_is_refused_naming_it_before_anything_is_read(tmp_path, kind, name, op,
                                                                                         fields):
    holder = tmp_path / "holder"
    holder.mkdir()
    if kind == "regular file":
        root = holder / "file"
        root.write_text("not a workspace\n")
        expected = ("WorkspaceNotFound", f"'{root}' is not a workspace: it is not a directory")
    elif kind == "400-byte component":
        root = holder / ("c" * 400) / "ws"
        expected = ("WorkspaceNotFound",
                    f"'{shown(str(root))}' is not a workspace: a component of the path is longer than a file name "
                    "can be")
    else:
        root = holder / "ws"
        (root / "qvt.conf" / "qvt.yml").mkdir(parents=True)
        manifest = root / "qvt.conf" / "qvt.yml"
        expected = ("ManifestInvalid", f"cannot read workspace manifest '{manifest}': Is a directory (os error 21)")
    before = tree_state(holder)
    data = merge_body(root, op, request_id("notdir"), fields)
    if name == "dry-run start":
        data[1][6] = True
    with pytest.raises(RuntimeError) as raised:
        decode(_qvt_core.call("merge", "MergeRequest", "MergeResponse", encode(data)))
    assert (raised.value.code, raised.value.machine_message) == expected
    assert tree_state(holder) == before


def test_a_root_given_as_a_link_is_the_workspace_it_names_for_every_merge_command(tmp_path):
    workspace = feature_merge_workspace(tmp_path)
    link = tmp_path / "link"
    link.symlink_to(workspace, target_is_directory=True)
    dry_runs = []
    for where in (workspace, link):
        dry = merge_body(where, START, request_id("dry"), {3: "feature"})
        dry[1][6] = True
        answer = decode(_qvt_core.call("merge", "MergeRequest", "MergeResponse", encode(dry)))
        dry_runs.append({key: answer[key] for key in range(3, 10)})
    assert dry_runs[0] == dry_runs[1]
    assert merge(link, STATUS)[4] is False
    merge_id = merge(link, START, {3: "feature"})[2]
    assert merge(link, STATUS, {4: merge_id})[3] == AWAITING_RESOLUTION
    # The conflict stops a continue, in the merge's own words.
    error = refused(link, CONTINUE)
    assert error.code != "IoError", error.machine_message
    assert merge(link, ABORT, {7: True})[4] is False
    merge(link, GC)
    merge(link, GC, {4: merge_id})
    assert link.is_symlink() and not (tmp_path / ".qvt").exists()
    # Every answer above came from the workspace itself: its store holds the one merge, collected.
    assert sorted(path.name for path in (workspace / ".qvt" / "merge").iterdir()) == ["done"]


def merge_as(root, op, rid, fields=None):
    return decode(_qvt_core.call("merge", "MergeRequest", "MergeResponse", encode(merge_body(root, op, rid, fields))))


# Starts (or dry-runs) `rid` in a fresh interpreter, where no operation of that id ran yet: the answer or refusal
# kept with whether the workspace is byte for byte as it was.
_RETRY = """
from conftest import tree_state
from test_merge_request_road import merge_body
body = merge_body(ROOT, 0, RID, {3: "feature"})
body[1][6] = DRY
before = tree_state(ROOT)
answer = []
refusal = fail(lambda: answer.append(cbor2.loads(_qvt_core.call(
    "merge", "MergeRequest", "MergeResponse", cbor2.dumps(body, canonical=True)))))
result = [refusal, [a[3] for a in answer], tree_state(ROOT) == before]
"""

# What became of the merge an earlier process started under the request id: still open, or aborted and archived.
EARLIER_MERGES = ["open", "archived"]


@pytest.mark.parametrize("earlier", EARLIER_MERGES)
def test_a_request_id_an_earlier_merge_used_is_refused_in_a_new_process_before_anything_is_written(tmp_path,
                                                                                                   earlier):
    root = feature_merge_workspace(tmp_path)
    rid = request_id("retry")
    merge_id = f"merge_op_{rid}_0001"
    assert merge_as(root, START, rid, {3: "feature"})[3] == AWAITING_RESOLUTION
    if earlier == "archived":
        assert merge(root, ABORT)[4] is False
    for dry in (True, False):
        refusal, answers, unchanged = run_fresh(f"ROOT, RID, DRY = {str(root)!r}, {rid!r}, {dry}\n" + _RETRY)
        assert refusal is not None, (dry, answers)
        if earlier == "open":
            # The open merge's own id is answered as the open-merge gate answers a start under a fresh one.
            assert refusal[2:] == ["OpenOperation",
                                   f"merge '{merge_id}' is open; this command is blocked until it is recovered; use "
                                   f"merge status, merge continue, or merge abort"], dry
        else:
            assert refusal[2:] == ["InvalidRequest",
                                   f'merge start refused: request_id "{rid}" gives the merge id "{merge_id}", used by '
                                   f"an earlier merge of this workspace (its archived record is there); use a "
                                   f"request_id no earlier merge used. Nothing was written"], dry
        assert unchanged, dry
    # The earlier merge is as it was: still open, or still archived alone.
    if earlier == "open":
        assert merge(root, STATUS)[2] == merge_id
    else:
        assert sorted(path.name for path in (root / ".qvt" / "merge" / "done").iterdir()) == [f"{merge_id}.yaml"]


# An earlier build let such a start run: it left the merge of the same id open beside the archive of the first.
_RESTART = """
from test_merge_request_road import merge_body
body = merge_body(ROOT, 0, RID, {3: "feature"})
result = cbor2.loads(_qvt_core.call("merge", "MergeRequest", "MergeResponse", cbor2.dumps(body, canonical=True)))[3]
"""

PAIR_ENDINGS = [("abort", ABORT, {}), ("abort with preserve", ABORT, {7: True}), ("continue", CONTINUE, {})]


@pytest.mark.parametrize("name,op,fields", PAIR_ENDINGS, ids=[row[0] for row in PAIR_ENDINGS])
def test_an_open_merge_beside_an_earlier_archive_of_its_id_is_ended_keeping_that_archive(tmp_path, name, op, fields):
    root = feature_merge_workspace(tmp_path)
    rid = request_id("pair")
    merge_id = f"merge_op_{rid}_0001"
    assert merge_as(root, START, rid, {3: "feature"})[3] == AWAITING_RESOLUTION
    assert merge(root, ABORT)[4] is False
    done = root / ".qvt" / "merge" / "done"
    archived = done / f"{merge_id}.yaml"
    earlier = archived.read_bytes()
    archived.unlink()
    assert run_fresh(f"ROOT, RID = {str(root)!r}, {rid!r}\n" + _RESTART) == AWAITING_RESOLUTION
    archived.write_bytes(earlier)

    kept_as = done / f"{merge_id}.yaml.earlier"
    way = (f"open and archived copies of merge record '{merge_id}' are contradictory: the archived copy is an "
           f"earlier merge's under the same id. `qvt merge --abort` or `qvt merge --continue` ends the open merge "
           f"and keeps that copy as '{kept_as}'")
    error = refused(root, STATUS)
    assert (error.code, error.machine_message) == ("MergeRecoveryRequired", way)

    if op == CONTINUE:
        (root / "libs" / "b" / "f.txt").write_text("both sides\n")
        git(root / "libs" / "b", "add", "f.txt")
    ended = merge(root, op, fields)
    assert (ended[2], ended[4]) == (merge_id, False)
    assert not (root / ".qvt" / "merge" / f"{merge_id}.yaml").exists()
    assert kept_as.read_bytes() == earlier
    assert archived.read_bytes() != earlier
    assert merge(root, STATUS, {4: merge_id})[2] == merge_id
    assert merge(root, STATUS)[4] is False
    # Neither archive stands in gc's way.
    merge(root, GC)
    assert kept_as.read_bytes() == earlier


# Merge ids and roots holding an escape sequence: a terminal must not act on what an answer echoes. No record can
# have such an id, so no command to read it is quoted back.
ESCAPED_ID = '"merge_op_\\033[31mred\\a_0001"'
ESCAPED_IDS = [
    ("status", STATUS, "MergeRecoveryRequired", f"invalid merge record id '{ESCAPED_ID}'"),
    ("gc", GC, "MergeRecoveryRequired", f"invalid merge record id '{ESCAPED_ID}'"),
    ("continue", CONTINUE, "OperationNotFound",
     f"there is no open merge to continue; merge '{ESCAPED_ID}' is not open, and no merge record can have that id"),
    ("abort", ABORT, "OperationNotFound",
     f"no coordinated merge is open; merge '{ESCAPED_ID}' is not open, and no merge record can have that id"),
]


@pytest.mark.parametrize("name,op,code,text", ESCAPED_IDS, ids=[row[0] for row in ESCAPED_IDS])
def test_control_bytes_of_a_merge_id_are_escaped_in_every_answer(tmp_path, name, op, code, text):
    root = feature_merge_workspace(tmp_path)
    error = refused(root, op, {4: "merge_op_\x1b[31mred\x07_0001"})
    assert (error.code, error.machine_message) == (code, text)
    assert "\x1b" not in str(error)


@pytest.mark.parametrize("name,op,fields", REQUESTS, ids=[row[0] for row in REQUESTS])
def test_control_bytes_of_a_root_are_escaped_in_every_answer(tmp_path, name, op, fields):
    root = tmp_path / "ws\x1b]0;title\x07"
    root.mkdir()
    (root / "file").write_text("not a workspace\n")
    data = merge_body(root / "file", op, request_id("escroot"), fields)
    if name == "dry-run start":
        data[1][6] = True
    with pytest.raises(RuntimeError) as raised:
        decode(_qvt_core.call("merge", "MergeRequest", "MergeResponse", encode(data)))
    error = raised.value
    assert (error.code, error.machine_message) == (
        "WorkspaceNotFound", f"'\"{tmp_path}/ws\\033]0;title\\a/file\"' is not a workspace: it is not a "
                             f"directory")


def _status_of(root):
    body = {1: meta(request_id("owner"), workspace={1: str(root), 2: None}), 2: 0, 3: None, 4: None, 5: None}
    return decode(_qvt_core.call("status", "StatusRequest", "StatusResponse", encode(body)))


def _dry_run_of(root):
    data = merge_body(root, START, request_id("owner"), {3: "feature"})
    data[1][6] = True
    return decode(_qvt_core.call("merge", "MergeRequest", "MergeResponse", encode(data)))


OWNED_READS = [("status", _status_of), ("merge dry run", _dry_run_of)]


@pytest.mark.skipif(os.geteuid() != 0, reason="changing a directory's owner takes root")
@pytest.mark.parametrize("name,read", OWNED_READS, ids=[row[0] for row in OWNED_READS])
def test_a_member_owned_by_another_user_is_named_with_what_to_do(tmp_path, name, read):
    root = feature_merge_workspace(tmp_path)
    member = root / "libs" / "a"
    other = 54321
    for path in (member, member / ".git"):
        os.chown(path, other, other)
    messages = []
    try:
        answer = read(root)
        # An answer that goes on without the member says why in its rows.
        messages = [str(answer)]
    except RuntimeError as error:
        messages = [error.machine_message]
    text = " ".join(messages)
    assert "safe.directory' was not found" not in text, text
    assert f"'{member}' is owned by another user (uid {other}) than the current one (uid 0)" in text, text
    assert f"git config --global --add safe.directory '{member}'" in text, text
