"""`log` through `_qvt_core.call` and its commit-history spool through `log_output_read` and
`log_output_release`: a workspace of three members and the root, every commit at its own second, so that the
expected order is the order of commit times; a workspace commit made in two members with its trailer block
written by `git`; limits, bodies, filters, ranges with a degraded member, paths, and the spool read in batches."""

import copy
import os
import shutil
import subprocess

import pytest

import _qvt_core
from conftest import call, decode, from_template, git, message, meta, request_id, run_fresh
from test_ws_reading_commands import Workspace

ENTRY, DEGRADATION = 0, 1
SINGLE, MARKER, HEURISTIC = 0, 1, 2
OK, FAILED = 1, 5
UNRESOLVED = 3
MEMBERS = [("mem_a", "libs/a"), ("mem_b", "libs/b"), ("mem_c", "tools/c")]
COMMIT_ID = "01890a5d-ac96-774b-bcce-b302099a8057"
BASE = 1_700_000_000


def commit_at(directory, seconds, subject, *args, author="Test Author", path="file.txt"):
    """Writes a line to `path` and commits it at the given second, with extra `git commit` arguments."""
    target = directory / path
    target.parent.mkdir(parents=True, exist_ok=True)
    with open(target, "a") as handle:
        handle.write(f"{subject} {seconds}\n")
    git(directory, "add", "-A")
    env = dict(os.environ, GIT_AUTHOR_DATE=f"@{seconds} +0000", GIT_COMMITTER_DATE=f"@{seconds} +0000",
               GIT_AUTHOR_NAME=author)
    done = subprocess.run(["git", "-C", str(directory), "commit", "-q", "-m", subject, *args], env=env,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return git(directory, "rev-parse", "HEAD").stdout.strip()


def options(**fields):
    names = ["limit", "since", "until", "author", "grep", "no_merges", "first_parent", "strict", "coalesce",
             "include_body"]
    assert not set(fields) - set(names)
    return {key: fields.get(name) for key, name in enumerate(names, start=1)}


def log(root, operands=(), paths=(), opts=None, tagged=None, **meta_fields):
    meta_fields.setdefault("workspace", {1: str(root), 2: None})
    meta_fields.setdefault("invocation", {1: str(root)})
    data = message(meta(request_id("log"), **meta_fields), None, list(operands), list(paths), opts, tagged)
    return decode(call("log", data))


def read_all(log_id, batch=3):
    records, cursor, batches = [], 0, 0
    while True:
        got, cursor, state = _qvt_core.log_output_read(log_id, cursor, batch)
        if state == "eof":
            return records, batches
        assert state == "data" and 0 < len(got) <= batch
        batches += 1
        records.extend(decode(record) for record in got)


def run(root, *args, **kwargs):
    """The response and every record of its spool, which is released afterwards."""
    response = log(root, *args, **kwargs)
    log_id = response[2][1]
    records, _ = read_all(log_id)
    _qvt_core.log_output_release(log_id)
    return response, records


def entries(records):
    return [r[2] for r in records if r[1] == ENTRY]


def commits(records):
    """Each entry as the list of (member id, commit) it holds."""
    return [[(m[1], m[4]) for m in entry[1]] for entry in entries(records)]


def _made_ws(base):
    root = base / "ws"
    call("create_workspace", message(meta(request_id("create")), str(root), "ws_log"))
    space = Workspace(root)
    space.ids = {}
    for member_id, member_path in MEMBERS:
        directory = space.path(member_path)
        directory.mkdir(parents=True)
        git(directory, "init", "-q", "-b", "main")
        space.declare(member_id, member_path)
        space.ids[member_id] = [commit_at(directory, BASE + 1, "first " + member_id)]
    space.write()
    a, b, c = (space.path(p) for _, p in MEMBERS)
    space.ids["@root"] = [commit_at(root, BASE + 2, "root conf", path="notes.txt")]
    space.ids["mem_c"].append(commit_at(c, BASE + 3, "c fix", "-m", "body of c"))
    space.ids["mem_b"].append(commit_at(b, BASE + 4, "b docs", path="docs/guide.md", author="Jane Roe"))
    space.ids["mem_a"].append(commit_at(a, BASE + 5, "a work", "-m", "closes #12"))
    space.ids["mem_c"].append(commit_at(c, BASE + 6, "c later"))
    trailers = ["--trailer", f"QVT-Commit-ID: {COMMIT_ID}", "--trailer", "QVT-Workspace-ID: ws_log"]
    space.ids["mem_a"].append(commit_at(a, BASE + 8, "workspace commit", *trailers))
    space.ids["mem_b"].append(commit_at(b, BASE + 7, "workspace commit", *trailers))
    space.ids["@root"].append(commit_at(root, BASE + 9, "root after", path="notes.txt"))
    return space


@pytest.fixture
def ws(tmp_path):
    """Commits, newest first: root +9 (workspace), a +8 and b +7 one workspace commit, c +6, a +5, b +4 (only
    docs/), c +3, root +2, and each member's first commit at +1."""
    space = copy.deepcopy(from_template("log workspace", tmp_path, _made_ws))
    space.root = tmp_path / "ws"
    return space


def test_history_of_every_repository_in_time_order_with_the_workspace_commit_as_one_entry(ws):
    response, records = run(ws.root)
    envelope = response[1]
    assert envelope[1][3] == 26 and envelope[1][4] == OK and envelope[2] == [] and envelope[3] == []
    assert response[2][1].startswith("commitlog_")
    ids = ws.ids
    assert commits(records) == [
        [("@root", ids["@root"][1])],
        [("mem_a", ids["mem_a"][2]), ("mem_b", ids["mem_b"][2])],
        [("mem_c", ids["mem_c"][2])],
        [("mem_a", ids["mem_a"][1])],
        [("mem_b", ids["mem_b"][1])],
        [("mem_c", ids["mem_c"][1])],
        [("@root", ids["@root"][0])],
        [("mem_a", ids["mem_a"][0])],
        [("mem_b", ids["mem_b"][0])],
        [("mem_c", ids["mem_c"][0])],
    ]
    workspace = entries(records)[1]
    assert workspace[2] == {1: MARKER, 2: COMMIT_ID}
    assert workspace[5] == "workspace commit" and workspace[6] is None
    assert workspace[10] == BASE + 8 and workspace[7] == (BASE + 8) * 1000
    assert workspace[8] == BASE + 8 and workspace[9] == BASE + 8  # the representative is mem_a's
    assert workspace[1][0][2] == "libs/a" and workspace[1][0][3] == 0 and workspace[1][0][5] == [ids["mem_a"][1]]
    assert workspace[3][1] == "Test Author" and workspace[4][1] == "Test Committer" and workspace[11] is False
    assert entries(records)[0][2] == {1: SINGLE, 2: None}


def test_coalescing_off_limit_and_bodies(ws):
    _, records = run(ws.root, opts=options(coalesce=False))
    assert [len(e) for e in commits(records)] == [1] * 11
    assert [e[2] for e in entries(records)][1:3] == [{1: SINGLE, 2: None}] * 2

    _, records = run(ws.root, opts=options(limit=3))
    assert [e[5] for e in entries(records)] == ["root after", "workspace commit", "c later"]

    _, records = run(ws.root, opts=options(include_body=True))
    by_subject = {e[5]: e[6] for e in entries(records)}
    assert by_subject["c fix"] == "\nbody of c\n"
    assert by_subject["a work"] == "\ncloses #12\n"
    assert by_subject["workspace commit"] == f"\nQVT-Commit-ID: {COMMIT_ID}\nQVT-Workspace-ID: ws_log\n"
    assert by_subject["c later"] is None


@pytest.mark.parametrize("opts,subjects", [
    (options(author="^Jane"), ["b docs"]),
    (options(grep="#[0-9]+"), ["a work"]),
    (options(since=f"@{BASE + 6}"), ["root after", "workspace commit", "c later"]),
    (options(since="2023-11-14T22:13:23Z", until=f"@{BASE + 4}"), ["b docs", "c fix"]),
])
def test_author_message_and_time_filters(ws, opts, subjects):
    _, records = run(ws.root, opts=opts)
    assert [e[5] for e in entries(records)] == subjects


def test_an_approximate_date_is_refused_with_its_text(ws):
    with pytest.raises(RuntimeError) as refused:
        log(ws.root, opts=options(since="2 weeks ago"))
    assert refused.value.code == "InvalidRequest"
    assert refused.value.machine_message == (
        "invalid log time '2 weeks ago'; expected RFC3339/ISO-8601 (date-only or local offset-less forms allowed) "
        "or @<epoch-seconds>; git approxidates are not accepted")


def test_a_range_that_one_member_cannot_resolve_degrades_it(ws):
    a = ws.path("libs/a")
    git(a, "branch", "feature", ws.ids["mem_a"][1])
    git(a, "branch", "start", ws.ids["mem_a"][0])
    for member_id, member_path in MEMBERS[1:]:
        git(ws.path(member_path), "branch", "start", ws.ids[member_id][0])
    selection = {1: None, 2: ["mem_a", "mem_b"], 3: [], 4: [], 5: []}
    response, records = run(ws.root, ["start..feature"], selection=selection)
    assert response[1][1][4] == OK
    # The degradation is read while every history opens, before the first entry can go out.
    assert [r[1] for r in records] == [DEGRADATION, ENTRY]
    assert commits(records) == [[("mem_a", ws.ids["mem_a"][1])]]
    degradation = records[0][3]
    assert degradation[1] == "mem_b" and degradation[2] == "libs/b" and degradation[4] == UNRESOLVED
    assert degradation[5] == "feature"
    assert degradation[6].startswith("revision 'feature' does not resolve locally: ")

    response, records = run(ws.root, ["start..feature"], opts=options(strict=True), selection=selection)
    assert response[1][1][4] == FAILED
    assert len(records) == 2


def test_a_path_limits_history_to_the_repository_that_owns_it(ws):
    _, records = run(ws.root, paths=["libs/b/docs"])
    assert commits(records) == [[("mem_b", ws.ids["mem_b"][1])]]
    _, records = run(ws.root, paths=["libs"], opts=options(limit=0))
    assert {m for entry in commits(records) for m, _ in entry} == {"mem_a", "mem_b"}
    assert all(member != "@root" for entry in commits(records) for member, _ in entry)


def test_the_spool_reads_in_batches_until_release(ws):
    response = log(ws.root)
    log_id = response[2][1]
    records, batches = read_all(log_id, batch=4)
    assert len(records) == 10 and batches == 3
    got, cursor, state = _qvt_core.log_output_read(log_id, 0, 2)
    assert state == "data" and len(got) == 2
    _qvt_core.log_output_release(log_id)
    with pytest.raises(RuntimeError):
        _qvt_core.log_output_read(log_id, cursor, 2)


def test_a_repository_without_commits_gives_an_empty_sealed_spool(tmp_path):
    root = tmp_path / "ws"
    call("create_workspace", message(meta(request_id("create")), str(root), "ws_empty_log"))
    space = Workspace(root)
    space.member_repo("mem_e", "empty", commit=False)
    space.write()
    selection = {1: None, 2: ["mem_e"], 3: [], 4: [], 5: []}
    response, records = run(root, selection=selection)
    assert response[1][1][4] == OK
    assert [r[1] for r in records] == [DEGRADATION] and records[0][3][4] == 2



def test_bytes_that_are_not_utf8_read_alike_in_every_field(ws):
    # Written as the object's own bytes: `git commit` would take a message that is not UTF-8 as Latin-1 and store
    # it converted, but a commit made elsewhere may hold any bytes, in its names as in its message.
    c = ws.path("tools/c")
    tree = git(c, "rev-parse", "HEAD^{tree}").stdout.strip()
    parent = git(c, "rev-parse", "HEAD").stdout.strip()
    person = b"Jos\xe9 <jose@example.invalid> %d +0000" % (BASE + 20)
    body = b"tree %s\nparent %s\nauthor %s\ncommitter %s\n\ncaf\xe9\n\nbody \xe9\n" % (
        tree.encode(), parent.encode(), person, person)
    made = subprocess.run(["git", "-C", str(c), "hash-object", "-t", "commit", "-w", "--stdin"], input=body,
                          capture_output=True, check=True)
    git(c, "update-ref", "HEAD", made.stdout.decode().strip())
    _, records = run(ws.root, opts=options(limit=1, include_body=True))
    [entry] = entries(records)
    assert (entry[3][1], entry[4][1], entry[5], entry[6]) == ("Jos\\351", "Jos\\351", "caf\\351", "\nbody \\351\n")
    assert entry[11] is True


# A log reads every member's history at once, on several threads. With the pack files libgit2 keeps open
# bounded, libgit2 closed the packs of other repositories under those reads: over a few hundred packed
# members the process crashed on a corrupted heap or waited for ever on a pack's lock.
MANY_PACKED = 1000


def _many_packed_ws(base):
    root = base / "ws"
    call("create_workspace", message(meta(request_id("create")), str(root), "ws_many_log"))
    template = base / "template"
    template.mkdir()
    git(template, "init", "-q", "-b", "main")
    commit_at(template, BASE + 1, "first")
    commit_at(template, BASE + 2, "second")
    git(template, "repack", "-q", "-a", "-d")
    git(template, "prune-packed")
    space = Workspace(root)
    for index in range(MANY_PACKED):
        path = f"libs/m{index:03d}"
        shutil.copytree(template, root / path, symlinks=True)
        space.declare(f"mem_m{index:03d}", path)
    space.write()
    commit_at(root, BASE + 3, "root conf", path="notes.txt")
    return space


def test_a_log_over_more_packed_members_than_packs_are_kept_open_reads_them_all(tmp_path):
    space = _many_packed_ws(tmp_path)
    # A fresh interpreter, so that a crash or a wait for ever fails this test alone (run_fresh's time-out).
    result = run_fresh(
        f"root = {str(tmp_path / 'ws')!r}\n"
        "data = message(meta('many_log', workspace={1: root, 2: None}, invocation={1: root}), None, [], [], None, None)\n"
        "response = cbor2.loads(call('log', data))\n"
        "log_id, cursor, members = response[2][1], 0, []\n"
        "while True:\n"
        "    got, cursor, state = _qvt_core.log_output_read(log_id, cursor, 512)\n"
        "    if state == 'eof':\n"
        "        break\n"
        "    for raw in got:\n"
        "        record = cbor2.loads(raw)\n"
        "        assert record[1] == 0, record\n"
        "        members.extend(m[1] for m in record[2][1])\n"
        "_qvt_core.log_output_release(log_id)\n"
        "result = [response[1][1][4], sorted(set(members)), len(members)]\n")
    status, members, count = result
    assert status == OK
    assert members == sorted(["@root"] + [m["id"] for m in space.members])
    assert count - members.count("@root") == 2 * MANY_PACKED
