"""`stage` while a merge waits for resolution, through `call`, with `git add` in a copy of the repository as the
oracle: a staged path's conflict is cleared and every other conflict stays; only the merge's conflicted
participants may be staged, routed over the member layout the merge froze; a refusal stages nothing; once
everything is staged, `merge continue` commits the resolutions and the merge completes."""

import shutil
import subprocess

import pytest
import yaml

from conftest import call, decode, git, message, meta, request_id, tree_state, two_member_workspace
from test_branch_commit import refused
from test_merge_complete import COMPLETED
from test_merge_forward import CONTINUE, START, merge, record_of

OK = 1


def stage(cwd, paths, all_=None, select=None, exclude=(), **meta_fields):
    fields = {"invocation": {1: str(cwd)}}
    if select is not None or exclude:
        fields["selection"] = {1: None, 2: list(select or []), 3: [], 4: [], 5: list(exclude)}
    fields.update(meta_fields)
    return decode(call("stage", message(meta(request_id("mstage"), **fields), str(cwd), paths, all_)))


def diverge(checkout, files):
    """A "feature" branch and "main" that each write every file differently: a conflict in each."""
    git(checkout, "checkout", "-q", "-b", "feature")
    for side in ("feature", "main"):
        if side == "main":
            git(checkout, "checkout", "-q", "main")
        for name in files:
            (checkout / name).parent.mkdir(parents=True, exist_ok=True)
            (checkout / name).write_text(f"{side} side of {name}\n")
        git(checkout, "add", "-A")
        git(checkout, "commit", "-q", "-m", f"{side} edit")


def unmerged(checkout):
    return git(checkout, "ls-files", "-u").stdout


def unmerged_paths(checkout):
    return sorted({line.split("\t")[1] for line in unmerged(checkout).splitlines()})


def index_listing(checkout):
    """Every index entry with its mode, blob and stage."""
    return git(checkout, "ls-files", "-s").stdout


def stop_merge(base, root_conflict=False):
    """A merge stopped on conflicts: mem_a in f.txt and sub/g.txt (added on both sides), mem_b in f.txt. mem_c
    fast-forwards; the root is up to date, or with root_conflict conflicted in notes.txt. Returns the root and
    the merge id."""
    root = two_member_workspace(base)
    c = root / "libs" / "c"
    subprocess.run(["git", "init", "-q", "-b", "main", str(c)], check=True)
    (c / "f.txt").write_text("c one\n")
    git(c, "add", "f.txt")
    git(c, "commit", "-q", "-m", "c one")
    decode(call("add_existing_repo", message(meta(request_id("add"), invocation={1: str(root)}), "libs/c", None,
                                             "mem_c", None)))
    git(root, "commit", "-q", "-m", "add c")
    diverge(root / "libs" / "a", ["f.txt", "sub/g.txt"])
    diverge(root / "libs" / "b", ["f.txt"])
    git(c, "checkout", "-q", "-b", "feature")
    (c / "new.txt").write_text("c feature\n")
    git(c, "add", "new.txt")
    git(c, "commit", "-q", "-m", "c feature")
    git(c, "checkout", "-q", "main")
    if root_conflict:
        diverge(root, ["notes.txt"])
    else:
        git(root, "branch", "feature")

    rid = request_id("mstart")
    response = merge(root, START, rid, source_ref="feature")
    assert response[3] == 1  # awaiting resolution
    merge_id = f"merge_op_{rid}_0001"
    states = {target: row["state"] for target, row in record_of(root, merge_id)["participants"].items()}
    assert states == {"mem_a": "conflicted", "mem_b": "conflicted", "mem_c": "fast_forwarded",
                      "@root": "conflicted" if root_conflict else "up_to_date"}
    return root, merge_id


@pytest.fixture
def stopped(tmp_path):
    return stop_merge(tmp_path)


def oracle_of(checkout, tmp_path, *add_args):
    """A copy of the repository as it stands, where `git add` is run as a user would run it."""
    copy = tmp_path / "oracle" / checkout.name
    shutil.copytree(checkout, copy, symlinks=True)
    git(copy, "add", *add_args)
    return copy


def test_staging_a_resolved_file_clears_exactly_its_conflict(tmp_path, stopped):
    root, _ = stopped
    a, b = root / "libs" / "a", root / "libs" / "b"
    (a / "f.txt").write_text("both sides\n")
    oracle = oracle_of(a, tmp_path, "f.txt")
    before_b = (b / ".git" / "index").read_bytes()
    before_root = (root / ".git" / "index").read_bytes()

    # From inside the member, as a user resolving there would; the request's workspace id is not the
    # manifest's, which an open merge does not ask about.
    answer = stage(a, ["f.txt"], workspace={1: str(root), 2: "ws_elsewhere"})
    assert answer[1][1][4] == OK

    assert index_listing(a) == index_listing(oracle)
    assert unmerged(a) == unmerged(oracle)
    assert unmerged_paths(a) == ["sub/g.txt"]
    assert git(a, "status", "--porcelain").stdout == git(oracle, "status", "--porcelain").stdout
    assert (b / ".git" / "index").read_bytes() == before_b
    assert (root / ".git" / "index").read_bytes() == before_root


def test_a_conflicted_root_is_staged_like_a_member(tmp_path):
    root, merge_id = stop_merge(tmp_path, root_conflict=True)
    (root / "notes.txt").write_text("resolved\n")
    oracle = oracle_of(root, tmp_path, "notes.txt")
    before_a = (root / "libs" / "a" / ".git" / "index").read_bytes()

    stage(root, ["notes.txt"])

    assert index_listing(root) == index_listing(oracle)
    assert unmerged(root) == ""
    assert (root / "libs" / "a" / ".git" / "index").read_bytes() == before_a
    # "." names the root and implies every member of the frozen layout; mem_c is not conflicted.
    error = refused(stage, root, ["."])
    assert (error.code, error.machine_message) == (
        "OpenOperation", f"merge '{merge_id}' is open; add may target only its conflicted participants; use merge "
                         "status to inspect the allowed repositories")


def test_staging_a_directory_stages_what_git_add_of_it_stages(tmp_path, stopped):
    root, _ = stopped
    a = root / "libs" / "a"
    # The add/add conflict resolved by deleting the file; a new file beside it; an ignored one left alone.
    (a / "sub" / "g.txt").unlink()
    (a / "sub" / "new.txt").write_text("new\n")
    (a / "sub" / "debug.log").write_text("noise\n")
    (a / ".git" / "info" / "exclude").write_text("*.log\n")
    # Someone's clone inside the member: never staged as a link to another repository.
    nested = a / "sub" / "nested"
    subprocess.run(["git", "init", "-q", "-b", "main", str(nested)], check=True)
    (nested / "n.txt").write_text("n\n")
    git(nested, "add", "n.txt")
    git(nested, "commit", "-q", "-m", "n")
    oracle = oracle_of(a, tmp_path, "sub", ":!sub/nested")

    stage(root, ["libs/a/sub/"])

    assert index_listing(a) == index_listing(oracle)
    assert "sub/new.txt" in index_listing(a) and "sub/nested" not in index_listing(a)
    assert unmerged_paths(a) == ["f.txt"]


def test_refusals_name_the_rule_and_stage_nothing(tmp_path, stopped):
    root, merge_id = stopped
    a, b = root / "libs" / "a", root / "libs" / "b"
    # Resolved work in every repository, and a repository the merge does not know.
    (root / "top.txt").write_text("top\n")
    (a / "f.txt").write_text("resolved\n")
    (b / "f.txt").write_text("resolved\n")
    (root / "libs" / "c" / "f.txt").write_text("edited\n")
    extra = root / "extra"
    subprocess.run(["git", "init", "-q", "-b", "main", str(extra)], check=True)
    (extra / "y.txt").write_text("y\n")

    only_conflicted = (f"merge '{merge_id}' is open; add may target only its conflicted participants; use merge "
                       "status to inspect the allowed repositories")

    def not_participant(token):
        return f"merge '{merge_id}' is open; selected add target '{token}' is not a frozen merge participant"

    cases = [
        # (cwd, paths, all, selected, excluded, code, message)
        (root, ["top.txt"], None, None, (), "OpenOperation", only_conflicted),
        (root, ["libs/c/f.txt"], None, None, (), "OpenOperation", only_conflicted),
        # Not a member of the layout the merge froze: the path belongs to the root.
        (root, ["extra/y.txt"], None, None, (), "OpenOperation", only_conflicted),
        (root, ["libs/a/f.txt", "libs/c/f.txt"], None, None, (), "OpenOperation", only_conflicted),
        (a, [], True, None, (), "OpenOperation", only_conflicted),
        (root, [], True, ["mem_a", "mem_c"], (), "OpenOperation", only_conflicted),
        (root, [], True, ["mem_a", "mem_zz"], (), "OpenOperation", not_participant("mem_zz")),
        (root, [], True, ["mem_a"], ("libs/zz",), "OpenOperation", not_participant("libs/zz")),
        (root, ["libs/a/f.txt"], None, ["mem_b"], (), "InvalidRequest",
         "pathspec routes to member 'libs/a' which is outside the selected targets [mem_b]"),
        # Each path is taken literally: a glob names no file.
        (root, ["libs/a/*.txt"], None, None, (), "InvalidRequest",
         "member 'mem_a' at 'libs/a': pathspec '*.txt' did not match any files"),
        # Refused in the second repository after the first passed its checks.
        (root, ["libs/a/f.txt", "libs/b/nope.txt"], None, None, (), "InvalidRequest",
         "member 'mem_b' at 'libs/b': pathspec 'nope.txt' did not match any files"),
    ]
    before = tree_state(tmp_path)
    for cwd, paths, all_, selected, excluded, code, text in cases:
        for dry_run in (None, True):
            error = refused(stage, cwd, paths, all_, selected, excluded, dry_run=dry_run)
            assert (error.code, error.machine_message) == (code, text), (paths, selected, excluded)
    assert tree_state(tmp_path) == before


def test_a_conflicted_participant_without_its_checkout_is_refused(tmp_path, stopped):
    root, _ = stopped
    b = root / "libs" / "b"
    (root / "libs" / "a" / "f.txt").write_text("resolved\n")
    b.rename(tmp_path / "b-away")
    before = tree_state(tmp_path)
    for paths, all_, selected in ((["libs/a/f.txt", "libs/b/f.txt"], None, None),
                                  ([], True, ["mem_a", "mem_b"])):
        error = refused(stage, root, paths, all_, selected)
        assert (error.code, error.machine_message) == ("MemberNotFound",
                                                       "merge participant 'libs/b' is not materialized")
    assert tree_state(tmp_path) == before


def test_routing_follows_the_frozen_layout_when_the_live_manifest_is_gone(tmp_path, stopped):
    root, _ = stopped
    b = root / "libs" / "b"
    # Resolved by deleting the file: its removal is staged.
    (b / "f.txt").unlink()
    oracle = oracle_of(b, tmp_path, "f.txt")
    (root / "qvt.conf" / "qvt.yml").rename(tmp_path / "qvt.yml.away")

    stage(root / "libs", ["b/f.txt"])

    assert index_listing(b) == index_listing(oracle)
    assert unmerged(b) == "" and "f.txt" not in index_listing(b)


def test_a_dry_run_checks_and_stages_nothing(tmp_path, stopped):
    root, _ = stopped
    (root / "libs" / "a" / "f.txt").write_text("resolved\n")
    before = tree_state(tmp_path)
    answer = stage(root, [], True, ["mem_a", "mem_b"], dry_run=True)
    assert answer[1][1][4] == OK
    assert tree_state(tmp_path) == before


def test_after_staging_every_resolution_continue_commits_them_and_completes(tmp_path, stopped):
    root, merge_id = stopped
    a, b = root / "libs" / "a", root / "libs" / "b"
    (a / "f.txt").write_text("a resolved\n")
    (a / "sub" / "g.txt").write_text("g resolved\n")
    (b / "f.txt").write_text("b resolved\n")
    oracles = {checkout: oracle_of(checkout, tmp_path, "-A") for checkout in (a, b)}
    heads = {checkout: (git(checkout, "rev-parse", "HEAD").stdout.strip(),
                        git(checkout, "rev-parse", "MERGE_HEAD").stdout.strip()) for checkout in (a, b)}

    # Every selected participant whole: one by its id, one by its path.
    stage(root, [], True, ["mem_a", "libs/b"])
    for checkout, oracle in oracles.items():
        assert index_listing(checkout) == index_listing(oracle), checkout
        assert unmerged(checkout) == ""

    response = merge(root, CONTINUE, merge_id=merge_id)
    assert (response[2], response[3], response[4]) == (merge_id, COMPLETED, False)
    archived = yaml.safe_load((root / ".qvt" / "merge" / "done" / f"{merge_id}.yaml").read_text())
    assert archived["state"] == "completed"
    participants = archived["participants"]
    lock = yaml.safe_load(git(root, "show", "HEAD:qvt.conf/qvt.lock.yml").stdout)
    for name, checkout in (("mem_a", a), ("mem_b", b)):
        assert lock["members"][name]["commit"] == participants[name]["resulting_commit"]
        assert participants[name]["state"] == "continued"
        assert git(checkout, "rev-parse", "HEAD").stdout.strip() == participants[name]["resulting_commit"]
        assert git(checkout, "rev-list", "--parents", "-n", "1", "HEAD").stdout.split()[1:] == list(heads[checkout])
        assert (git(checkout, "rev-parse", "HEAD^{tree}").stdout ==
                git(oracles[checkout], "write-tree").stdout)
        assert git(checkout, "status", "--porcelain").stdout == ""
