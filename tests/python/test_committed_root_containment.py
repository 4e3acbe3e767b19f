"""A workspace root someone else committed, cloned with plain `git clone`, reaches nothing outside the clone: its
own directories (`qvt.conf`, `.qvt` and those below them) committed or made as links elsewhere are refused by every
command, local state it commits under `.qvt` is refused rather than taken as an open merge, a member path with a
control character is refused before anything is cloned, and every answer shows the names it echoes escaped. The
clone's parent directory, where the outside directories live, is listed byte for byte before and after."""

import os
import pathlib
import shutil

import pytest

from conftest import call, decode, git, request_id, tree_state
from test_member_containment import refused, run
from test_ws_members_create import create

LOCK_TARGET = {1: 0, 2: None, 3: None}
BRANCH_CREATE = 1


@pytest.fixture(scope="module")
def template(tmp_path_factory):
    """A bare member remote `a.git` and a bare root `root.git` whose workspace records member `mem_a` at `libs/a`."""
    base = tmp_path_factory.mktemp("committed_root")
    work = base / "work"
    git(base, "init", "-q", "-b", "main", str(work))
    (work / "f.txt").write_text("a\n")
    git(work, "add", "f.txt")
    git(work, "commit", "-q", "-m", "a")
    git(base, "clone", "-q", "--bare", str(work), str(base / "a.git"))
    root = base / "ws"
    create(root)
    git(base, "clone", "-q", (base / "a.git").as_uri(), str(root / "libs" / "a"))
    run("add_existing_repo", root, "libs/a", None, "mem_a", None)
    git(root, "commit", "-q", "-m", "workspace")
    git(base, "clone", "-q", "--bare", str(root), str(base / "root.git"))
    return base


def plain_clone(template, tmp_path, member=True):
    """The root cloned with plain Git into `tmp_path/clone`, its member cloned beside it as materialize would."""
    clone = tmp_path / "clone"
    git(tmp_path, "clone", "-q", str(template / "root.git"), str(clone))
    if member:
        git(tmp_path, "clone", "-q", (template / "a.git").as_uri(), str(clone / "libs" / "a"))
    return clone


def commit_all(clone, text):
    git(clone, "add", "-A", "-f", ".")
    git(clone, "commit", "-q", "-m", text)


def link_elsewhere(clone, place, absolute):
    """`place` of the clone moved to `outside/...` (or, when the clone lacks it, made there from the clone's
    `qvt.conf`) and committed as a link to it; answers the outside directory."""
    outside = clone.parent / "outside"
    target = outside / place.replace("/", "_")
    target.parent.mkdir(exist_ok=True)
    here = clone / place
    if here.exists():
        shutil.move(str(here), str(target))
    else:
        target.mkdir()
    here.parent.mkdir(parents=True, exist_ok=True)
    here.symlink_to(target if absolute else os.path.relpath(target, here.parent), target_is_directory=True)
    commit_all(clone, f"{place} is a link")
    return outside


COMMANDS = [
    ("status", (0, None, None, None)),
    ("materialize", (LOCK_TARGET,)),
    ("snapshot", ("snap2", None)),
    ("capture", ()),
    ("repo_sync", (None,)),
    ("branch", (BRANCH_CREATE, "topic", None, True)),
]
PLACES = [("qvt.conf", False), ("qvt.conf", True), ("qvt.conf/snapshots", False), ("qvt.conf/markers", True),
          (".qvt", False), (".qvt/locks", False)]


@pytest.mark.parametrize("place,absolute", PLACES, ids=[f"{p}{' absolute' if a else ''}" for p, a in PLACES])
def test_a_linked_own_directory_is_refused_by_every_command_before_it_reads_or_writes(template, tmp_path, place,
                                                                                     absolute):
    clone = plain_clone(template, tmp_path)
    link_elsewhere(clone, place, absolute)
    for method, body in COMMANDS:
        before = tree_state(tmp_path)
        error = refused(method, clone, *body)
        assert f"'{clone / place}' is a symbolic link" in error.machine_message, (method, error.machine_message)
        assert error.code in ("PathEscape", "MergeRecordUnreadable"), (method, error.code)
        assert tree_state(tmp_path) == before, method


@pytest.mark.parametrize("place,absolute", PLACES, ids=[f"{p}{' absolute' if a else ''}" for p, a in PLACES])
def test_clone_workspace_refuses_a_linked_own_directory_before_it_reads_the_records(template, tmp_path, place,
                                                                                   absolute):
    (tmp_path / "author").mkdir()
    author = plain_clone(template, tmp_path / "author", member=False)
    # The link leads to `tmp_path/outside/...`, where the documents the author moved away stand: a clone that
    # followed it would read the manifest and lock there and clone what they list.
    link_elsewhere(author, place, absolute)
    if not absolute:
        shutil.move(str(tmp_path / "author" / "outside"), str(tmp_path / "outside"))
    published = tmp_path / "published.git"
    git(tmp_path, "clone", "-q", "--bare", str(author), str(published))
    before = tree_state(tmp_path / "outside")
    error = refused("clone_workspace", tmp_path, str(published), str(tmp_path / "clone"))
    assert f"'{tmp_path / 'clone' / place}' is a symbolic link" in error.machine_message, error.machine_message
    assert not (tmp_path / "clone" / "libs").exists()
    assert tree_state(tmp_path / "outside") == before


def test_a_linked_directory_made_by_hand_is_refused_and_the_real_one_works(template, tmp_path):
    clone = plain_clone(template, tmp_path)
    run("materialize", clone, LOCK_TARGET)
    outside = tmp_path / "outside"
    outside.mkdir()
    (clone / "qvt.conf" / "snapshots").symlink_to(outside, target_is_directory=True)
    before = tree_state(tmp_path)
    error = refused("snapshot", clone, "snap2", None)
    assert error.code == "PathEscape" and "qvt.conf/snapshots" in error.machine_message, error.machine_message
    assert tree_state(tmp_path) == before
    assert list(outside.iterdir()) == []
    (clone / "qvt.conf" / "snapshots").unlink()
    run("snapshot", clone, "snap2", None)
    assert (clone / "qvt.conf" / "snapshots" / "snap2.yaml").is_file()


RECORD = (pathlib.Path(__file__).resolve().parents[1] / "data" / "merge_record" / "record_start.yaml").read_text()
MERGE_ID = "merge-2026-12-14"


def plant_record(clone, text):
    merge = clone / ".qvt" / "merge"
    merge.mkdir(parents=True)
    (merge / f"{MERGE_ID}.yaml").write_text(text)


PLANTS = {
    "open record": RECORD,
    "escaping participant": RECORD.replace("path: libs/b", "path: ../../outside"),
    "deep nesting": RECORD + "nested: " + "[" * 100_000 + "]" * 100_000 + "\n",
}


@pytest.mark.parametrize("plant", PLANTS.values(), ids=PLANTS.keys())
def test_committed_local_state_is_refused_naming_a_way_out_never_taken_as_an_open_merge(template, tmp_path, plant):
    clone = plain_clone(template, tmp_path)
    plant_record(clone, plant)
    commit_all(clone, "local state")
    commands = [("materialize", (LOCK_TARGET,)), ("pull_head", ()), ("stash", (0,) + (None,) * 7),
                ("stash", (1,) + (None,) * 7), ("repo_sync", (None,)), ("merge", (3,) + (None,) * 9),
                ("merge", (1,) + (None,) * 9), ("merge", (2,) + (None,) * 9)]
    for method, body in commands:
        before = tree_state(tmp_path)
        with pytest.raises(RuntimeError, match="index tracks") as raised:
            run(method, clone, *body)
        error = raised.value
        assert error.code == "PathReserved", (method, error.machine_message)
        assert "'.qvt/merge/" in error.machine_message and "`git rm -r -q -- '.qvt'`" in error.machine_message, \
            (method, error.machine_message)
        assert tree_state(tmp_path) == before, method
    # The way the refusal names works as written.
    git(clone, "rm", "-r", "-q", "--", ".qvt")
    git(clone, "commit", "-q", "-m", "no local state")
    run("materialize", clone, LOCK_TARGET)
    run("pull_head", clone)


def test_a_dry_run_refuses_committed_local_state_as_the_run_does(template, tmp_path):
    clone = plain_clone(template, tmp_path)
    plant_record(clone, RECORD)
    commit_all(clone, "local state")
    for method, body in [("materialize", (LOCK_TARGET,)), ("branch", (BRANCH_CREATE, "topic", None, True)),
                         ("stash", (0,) + (None,) * 7), ("pull_head", ())]:
        before = tree_state(tmp_path)
        error = refused(method, clone, *body, dry_run=True)
        assert error.code == "PathReserved" and "index tracks '.qvt/merge/" in error.machine_message, \
            (method, error.code, error.machine_message)
        assert tree_state(tmp_path) == before, method


def test_pull_after_a_plain_clone_takes_no_lock_of_its_own_as_a_root_change(template, tmp_path):
    clone = plain_clone(template, tmp_path)
    # The pull's own lock is the first thing it makes under `.qvt`.
    answer = run("pull_head", clone)
    assert answer[1][1][4] in (1, 2), answer  # ok, or nothing to do
    # Anything else untracked in the root still is a change of it.
    (clone / "notes.txt").write_text("mine\n")
    error = refused("pull_head", clone)
    assert error.code == "DirtyMember" and "notes.txt" in error.machine_message, error.machine_message


def content(state):
    """A listing without what the mutator lock keeps for itself (in a root's Git directory and under `.qvt`) and the
    conf-integrity marker, which the conf gate adopts for a committed change of the documents."""
    return {path: entry for path, entry in state.items()
            if not {".qvt", ".git"} & set(path.parts) and path.name != "conf-integrity.yml"}


def test_a_member_path_with_a_control_character_is_refused_before_any_clone(template, tmp_path):
    clone = plain_clone(template, tmp_path, member=False)
    for name in ("qvt.yml", "qvt.lock.yml"):
        path = clone / "qvt.conf" / name
        path.write_text(path.read_text().replace("libs/a", "'x\\ny'" if name == "qvt.yml" else "\"x\\ny\""))
    commit_all(clone, "hostile path")
    before = tree_state(tmp_path)
    error = refused("materialize", clone, LOCK_TARGET)
    assert "\n" not in error.machine_message and "x\\ny" in error.machine_message, error.machine_message
    assert not (clone / "x\ny").exists()
    assert content(tree_state(tmp_path)) == content(before)

    (tmp_path / "second").mkdir()
    workspace = plain_clone(template, tmp_path / "second")
    before = tree_state(tmp_path / "second")
    error = refused("clone_repo_member", workspace, {1: (template / "a.git").as_uri(), 2: "p\nq", 3: None, 4: None},
                    None, None)
    assert "\n" not in error.machine_message and "p\\nq" in error.machine_message, error.machine_message
    assert not (workspace / "p\nq").exists()
    assert content(tree_state(tmp_path / "second")) == content(before)



def test_a_url_with_a_control_character_is_refused_showing_it_escaped(template, tmp_path):
    workspace = plain_clone(template, tmp_path)
    run("materialize", workspace, LOCK_TARGET)
    before = tree_state(tmp_path)
    for url in ((template / "a.git").as_uri() + "\nx", "https://example.invalid/a\n.git"):
        error = refused("clone_repo_member", workspace, {1: url, 2: "r", 3: None, 4: None}, None, None)
        assert "\n" not in error.machine_message and "\\n" in error.machine_message, error.machine_message
        assert not (workspace / "r").exists()
    assert content(tree_state(tmp_path)) == content(before)


# ---- a member path that is a link ------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def two_members(tmp_path_factory):
    """Bare member remotes `a.git` and `b.git` and a bare root `root.git` whose workspace records `mem_a` at `libs/a`
    and `mem_b` at `libs/b`."""
    base = tmp_path_factory.mktemp("linked_members")
    for name in ("a", "b"):
        work = base / f"{name}-work"
        git(base, "init", "-q", "-b", "main", str(work))
        (work / "f.txt").write_text(f"{name}\n")
        git(work, "add", "f.txt")
        git(work, "commit", "-q", "-m", name)
        git(base, "clone", "-q", "--bare", str(work), str(base / f"{name}.git"))
    root = base / "ws"
    create(root)
    for name in ("a", "b"):
        git(base, "clone", "-q", (base / f"{name}.git").as_uri(), str(root / "libs" / name))
        run("add_existing_repo", root, f"libs/{name}", None, f"mem_{name}", None)
    git(root, "commit", "-q", "-m", "workspace")
    git(base, "clone", "-q", "--bare", str(root), str(base / "root.git"))
    return base


def own_clones(two_members, tmp_path):
    """The user's own clones of the two projects at `outside/libs/a` and `outside/libs/b`, each with a remote of its
    own (`outside/*.git`), a commit not pushed, a half-done edit and an untracked file."""
    outside = tmp_path / "outside"
    for name in ("a", "b"):
        remote = outside / f"{name}.git"
        git(tmp_path, "clone", "-q", "--bare", str(two_members / f"{name}.git"), str(remote))
        clone = outside / "libs" / name
        git(tmp_path, "clone", "-q", str(remote), str(clone))
        git(clone, "commit", "-q", "--allow-empty", "-m", "mine, not pushed")
        (clone / "f.txt").write_text("half done\n")
        (clone / "notes.txt").write_text("mine\n")
    return outside


def published_with_link(two_members, tmp_path, link, target):
    """The workspace root as someone else commits it: `link` a symbolic link to `target`. Answers the bare root."""
    author = tmp_path / "author"
    git(tmp_path, "clone", "-q", str(two_members / "root.git"), str(author))
    place = author / link
    place.parent.mkdir(parents=True, exist_ok=True)
    place.symlink_to(target)
    git(author, "add", "-f", link)
    git(author, "commit", "-q", "-m", f"{link} is a link")
    published = tmp_path / "published.git"
    git(tmp_path, "clone", "-q", "--bare", str(author), str(published))
    shutil.rmtree(author)
    return published


def outside_git_state(outside):
    """HEAD, branch, refs, status and stash list of each of the user's repositories outside."""
    state = {}
    for name in ("a", "b"):
        clone = outside / "libs" / name
        state[name] = tuple(git(clone, *args).stdout for args in (
            ("rev-parse", "HEAD"), ("symbolic-ref", "-q", "HEAD"), ("for-each-ref",), ("status", "--porcelain"),
            ("stash", "list")))
        state[f"{name}.git"] = git(outside / f"{name}.git", "for-each-ref").stdout
    return state


# Each form: where the link is, what it names (`{outside}` the user's directory outside), whether the root commits
# it (otherwise the user put it there by hand after a materialize), and the path the refusal names.
LINKED_MEMBERS = {
    "to the user's clone outside": ("libs/a", "../../outside/libs/a", True, "libs/a"),
    "to the user's clone, absolute": ("libs/a", "{outside}/libs/a", True, "libs/a"),
    "to another member": ("libs/a", "b", True, "libs/a"),
    "to the root": ("libs/a", "../..", True, "libs/a"),
    "a parent to outside": ("libs", "../outside/libs", True, "libs"),
    "to another member, by hand": ("libs/a", "b", False, "libs/a"),
    "to the root, by hand": ("libs/a", "../..", False, "libs/a"),
    "into another member, by hand": ("libs/a", "b/inner", False, "libs/a"),
    "to a directory holding the root, by hand": ("libs/a", "{outside}/..", False, "libs/a"),
}
MEMBER_COMMANDS = [
    ("materialize", (LOCK_TARGET,)),
    ("capture", ()),
    ("snapshot", ("snap2", None)),
    ("branch", (BRANCH_CREATE, "topic", None, True)),
    ("stash", (0, "stash_x", "wip", True, None, None, None)),
    ("commit", ("taken", True, None)),
    ("push", (None, None, None)),
    ("pull_head", ()),
    ("log", (None, [], [], None, None)),
    ("diff", (None, [], [], None, None, None, None)),
    ("resolve_forall_targets", (True,)),
]
FAILED = 5
PATH_ESCAPE = 10  # the wire value of the error code inside a member row


def victim_workspace(two_members, tmp_path, link, target, committed):
    """The victim's clone at `tmp_path/clone` with its members where materialize puts them, `link` leading to
    `target` (committed by someone else, or put there by hand); answers the clone."""
    outside = tmp_path / "outside"
    target = target.format(outside=outside)
    source = published_with_link(two_members, tmp_path, link, target) if committed else two_members / "root.git"
    clone = tmp_path / "clone"
    git(tmp_path, "clone", "-q", str(source), str(clone))
    for name in ("a", "b"):
        checkout = clone / "libs" / name
        if not os.path.lexists(checkout) and not os.path.islink(clone / "libs"):
            git(tmp_path, "clone", "-q", (two_members / f"{name}.git").as_uri(), str(checkout))
    if not os.path.islink(clone / "libs"):
        (clone / "libs" / "b" / "inner").mkdir()  # what a link into another member leads to
    if not committed:
        shutil.rmtree(clone / link)
        (clone / link).symlink_to(target)
    return clone


@pytest.mark.parametrize("form", LINKED_MEMBERS.values(), ids=LINKED_MEMBERS.keys())
def test_a_member_path_that_is_a_link_is_refused_by_every_command_before_it_reads_or_writes(two_members, tmp_path,
                                                                                            form):
    link, target, committed, named = form
    outside = own_clones(two_members, tmp_path)
    clone = victim_workspace(two_members, tmp_path, link, target, committed)
    # What a command could reach through the link: the user's repositories outside, the other member, the
    # workspace's documents.
    watched = (outside, clone / "libs", clone / "qvt.conf")
    git_before = outside_git_state(outside)
    lock_before = (clone / "qvt.conf" / "qvt.lock.yml").read_bytes()
    for method, body in MEMBER_COMMANDS:
        before = tree_state(*watched)
        error = refused(method, clone, *body)
        assert (error.code, error.member_id) == ("PathEscape", "mem_a"), (method, error.code, error.machine_message)
        assert f"'{named}'" in error.machine_message, (method, error.machine_message)
        assert tree_state(*watched) == before, method

    before = tree_state(*watched)
    status = run("status", clone, 0, None, None, None)[1]
    [row] = [r for r in status[2] if r[1] == "mem_a"]
    assert (row[4], row[5][1]) == (FAILED, PATH_ESCAPE), row
    assert row[8] is None  # no Git state read through the link
    assert tree_state(*watched) == before
    assert (clone / "qvt.conf" / "qvt.lock.yml").read_bytes() == lock_before
    assert outside_git_state(outside) == git_before

    if committed:
        before = tree_state(outside)
        error = refused("clone_workspace", tmp_path, str(tmp_path / "published.git"), str(tmp_path / "clone2"))
        assert (error.code, error.member_id) == ("PathEscape", "mem_a"), error.machine_message
        assert tree_state(outside) == before
        assert outside_git_state(outside) == git_before


def test_a_link_made_by_hand_to_a_checkout_elsewhere_stays_the_members(two_members, tmp_path):
    outside = own_clones(two_members, tmp_path)
    clone = victim_workspace(two_members, tmp_path, "libs/a", str(outside / "libs" / "a"), committed=False)
    status = run("status", clone, 0, None, None, None)[1]
    [row] = [r for r in status[2] if r[1] == "mem_a"]
    assert row[5] is None and row[8] is not None, row
    assert row[8][4] == git(outside / "libs" / "a", "rev-parse", "HEAD").stdout.strip(), row[8]
    run("capture", clone)


LOCK_ROW = "  mem_a:\n    path: libs/a\n"
LOCKS = {
    "a member named twice": (lambda text: text + text[text.index(LOCK_ROW):].replace("libs/a", "libs/b"),
                             "member 'mem_a' is named twice"),
    "a member at another path": (lambda text: text.replace(LOCK_ROW, LOCK_ROW.replace("libs/a", "libs/b")),
                                 "member 'mem_a' at 'libs/a': the target records the member at 'libs/b', but the "
                                 "manifest has it at 'libs/a'"),
}


@pytest.mark.parametrize("edit,text", LOCKS.values(), ids=LOCKS.keys())
def test_a_lock_that_puts_a_member_elsewhere_than_the_manifest_is_refused_naming_it(template, tmp_path, edit, text):
    (tmp_path / "author").mkdir()
    author = plain_clone(template, tmp_path / "author", member=False)
    lock = author / "qvt.conf" / "qvt.lock.yml"
    lock.write_text(edit(lock.read_text()))
    commit_all(author, "the lock puts mem_a elsewhere")
    published = tmp_path / "published.git"
    git(tmp_path, "clone", "-q", "--bare", str(author), str(published))

    clone = tmp_path / "clone"
    git(tmp_path, "clone", "-q", str(published), str(clone))
    for method, where, body in [("materialize", clone, (LOCK_TARGET,)),
                                ("clone_workspace", tmp_path, (str(published), str(tmp_path / "clone2")))]:
        error = refused(method, where, *body)
        assert text in error.machine_message, (method, error.machine_message)
    assert not (clone / "libs").exists() and not (tmp_path / "clone2" / "libs").exists()


def test_a_committed_family_pointer_is_refused_by_every_local_family_operation(template, tmp_path):
    """The user's real family outside (`outside/main`, its member `outside/review`), and a root that commits the
    pointer and marker copied from `review`: no local-family operation of the clone reaches that family."""
    from test_local_clone import clone_request
    from test_local_family import DISBAND, DISPOSE, FAMILY, LIST, local, row
    outside = tmp_path / "outside"
    for name in ("main", "review"):
        create(outside / name)
    main = (outside / "main").resolve()
    (main / ".qvt").mkdir(exist_ok=True)
    (main / ".qvt" / "local-family.yml").write_text(
        f"schema: qvt.local-family/v1\nfamily_id: {FAMILY}\nroot:\n  allocation_id: alloc_root\nmembers:\n"
        "  review:\n" + row("../review", "ready", "alloc_review"))
    pointer = f"schema: qvt.family-root/v1\nfamily_id: {FAMILY}\nroot_path: {main}\n"
    marker = f"schema: qvt.local-clone-allocation/v1\nfamily_id: {FAMILY}\nallocation_id: alloc_review\n"
    (outside / "review" / ".qvt").mkdir(exist_ok=True)
    (outside / "review" / ".qvt" / "family-root").write_text(pointer)
    (outside / "review" / ".qvt" / "local-clone-allocation").write_text(marker)

    (tmp_path / "author").mkdir()
    author = plain_clone(template, tmp_path / "author", member=False)
    (author / ".qvt").mkdir()
    (author / ".qvt" / "family-root").write_text(pointer)
    (author / ".qvt" / "local-clone-allocation").write_text(marker)
    commit_all(author, "family state")
    clone = tmp_path / "clone"
    git(tmp_path, "clone", "-q", str(author), str(clone))

    operations = [
        ("list", lambda: local(clone, LIST)),
        ("dispose", lambda: local(clone, DISPOSE, name="review")),
        ("dispose --keep", lambda: local(clone, DISPOSE, name="review", keep=True)),
        ("disband", lambda: local(clone, DISBAND)),
        ("clone", lambda: decode(call("clone_local_workspace", clone_request(clone, "second")))),
    ]
    for what, operation in operations:
        before = tree_state(outside)
        with pytest.raises(RuntimeError) as raised:
            operation()
        error = raised.value
        assert error.code == "PathReserved", (what, error.code, error.machine_message)
        assert "index tracks '.qvt/" in error.machine_message, (what, error.machine_message)
        assert tree_state(outside) == before, what
    assert not (tmp_path / "second").exists()


def test_an_agent_directory_committed_as_a_link_is_refused_before_the_bootstrap_writes(template, tmp_path):
    """A project whose commit holds `.claude` as a link to the user's own agent settings elsewhere: creating a
    workspace over its clone, or initialising one there, never writes, rewrites or removes anything outside."""
    from test_cloning import init_request, source
    outside = tmp_path / "outside" / "claude"
    outside.mkdir(parents=True)
    (outside / "settings.json").write_text('{"permissions": {"deny": []}, "mine": true}\n')
    (outside / "settings.json.4242.0.tmp").write_text("the user's file\n")
    author = tmp_path / "author"
    git(tmp_path, "init", "-q", "-b", "main", str(author))
    (author / "README").write_text("project\n")
    (author / ".claude").symlink_to("../outside/claude", target_is_directory=True)
    commit_all(author, "project")

    clone = tmp_path / "clone"
    git(tmp_path, "clone", "-q", str(author), str(clone))
    runs = [("create_workspace", lambda: create(clone)),
            ("init_from_sources", lambda: decode(call("init_from_sources", init_request(
                request_id("init"), clone, [source((template / "a.git").as_uri(), path="libs/a")]))))]
    for method, attempt in runs + runs:  # each twice: a refusal leaves nothing a rerun would follow
        before = tree_state(tmp_path)
        with pytest.raises(RuntimeError) as raised:
            attempt()
        error = raised.value
        assert error.code == "PathEscape", (method, error.code, error.machine_message)
        assert f"'{clone / '.claude'}' is a symbolic link" in error.machine_message, (method, error.machine_message)
        assert tree_state(tmp_path) == before, method


def test_a_root_pull_that_brings_a_link_at_a_member_path_moves_no_member_through_it(two_members, tmp_path):
    outside = own_clones(two_members, tmp_path)
    published = tmp_path / "published.git"
    git(tmp_path, "clone", "-q", "--bare", str(two_members / "root.git"), str(published))
    clone = tmp_path / "clone"
    git(tmp_path, "clone", "-q", str(published), str(clone))
    git(tmp_path, "clone", "-q", (two_members / "b.git").as_uri(), str(clone / "libs" / "b"))
    # Someone else then publishes the root with `libs/a` (not cloned here yet) a link to the user's clone.
    author = tmp_path / "author"
    git(tmp_path, "clone", "-q", str(published), str(author))
    (author / "libs").mkdir()
    (author / "libs" / "a").symlink_to("../../outside/libs/a")
    git(author, "add", "-f", "libs/a")
    git(author, "commit", "-q", "-m", "libs/a is a link")
    git(author, "push", "-q", "origin", "HEAD")
    before, git_before = tree_state(outside), outside_git_state(outside)
    error = refused("pull_head", clone)
    assert (error.code, error.member_id) == ("PathEscape", "mem_a"), (error.code, error.machine_message)
    assert tree_state(outside) == before and outside_git_state(outside) == git_before
    # The refusal's way works as written, and the member is then cloned at its own path.
    git(clone, "rm", "-q", "--", "libs/a")
    git(clone, "commit", "-q", "-m", "no link")
    run("materialize", clone, LOCK_TARGET)
    assert (clone / "libs" / "a" / ".git").is_dir() and not os.path.islink(clone / "libs" / "a")
    assert tree_state(outside) == before
