"""Publication through `call`: tags across members and their remotes, with the root publication proof, against
bare remotes over file:// and with `git` as the oracle."""

import subprocess

import cbor2
import pytest

import _qvt_core

from conftest import (bare, call, decode, git, in_place, message, meta, request_id, rev, selection, tree_state,
                      two_member_workspace)

OK = 1
CREATE, LIST, FETCH, PUSH, DELETE = 0, 1, 2, 3, 4


@pytest.fixture
def workspace():
    """A committed root and two members, each published to its own bare remote (the root's too)."""
    return in_place("published workspace", lambda base: two_member_workspace(base, remotes=True))


def remote_of(root, name):
    return root.parent / "remotes" / f"{name}.git"


def tag(root, op, name=None, text=None, signed=None, remote=None, targets=None, **meta_fields):
    fields = {"invocation": {1: str(root)}}
    if targets is not None:
        fields["selection"] = selection(*targets)
    fields.update(meta_fields)
    return decode(call("tag", message(meta(request_id("tag"), **fields), op, name, text, signed, remote, None)))


def refused(function, *args, **kwargs):
    with pytest.raises(RuntimeError) as raised:
        function(*args, **kwargs)
    return raised.value


def members(root):
    return [root / "libs" / "a", root / "libs" / "b"]


def tag_type(directory, name):
    done = git(directory, "cat-file", "-t", f"refs/tags/{name}", check=False)
    return done.stdout.strip() if done.returncode == 0 else None


def listed(response):
    assert response[1][1][4] == OK
    return [(row[1], row[2]) for row in response[2]]


# ---- local tags ----------------------------------------------------------------------------------------------

def test_create_list_and_delete_across_members(workspace):
    a, b = members(workspace)
    response = tag(workspace, CREATE, "v1")
    assert response[1][1][4] == OK and response[2] is None
    assert [tag_type(d, "v1") for d in (a, b, workspace)] == ["commit", "commit", None]
    assert rev(a, "v1") == rev(a, "HEAD")

    # An existing tag is left where it points; the others get the annotated one.
    git(a, "commit", "-q", "--allow-empty", "-m", "later")
    git(a, "tag", "v2", "HEAD~1")
    tag(workspace, CREATE, "v2", text="second release", targets=["@all"])
    assert rev(a, "v2") == rev(a, "HEAD~1") and tag_type(a, "v2") == "commit"
    assert tag_type(b, "v2") == "tag" and tag_type(workspace, "v2") == "tag"
    assert git(b, "cat-file", "tag", "v2").stdout.rstrip().endswith("second release")

    assert listed(tag(workspace, LIST, targets=["@all"])) == [("v1", 2), ("v2", 3)]
    assert listed(tag(workspace, LIST, targets=["@root"])) == [("v2", 1)]

    tag(workspace, DELETE, "v1")
    tag(workspace, DELETE, "absent")
    assert [tag_type(d, "v1") for d in (a, b)] == [None, None]
    assert listed(tag(workspace, LIST)) == [("v2", 2)]


@pytest.mark.parametrize("op,name,text,signed,expected", [
    (CREATE, None, None, None, "a tag name is required"),
    (DELETE, None, None, None, "a tag name is required"),
    (CREATE, None, None, True, "a tag name is required"),
    (CREATE, "v1", None, True, "a signed tag requires a message (-m)"),
])
@pytest.mark.parametrize("dry_run", [None, True])
def test_refusals_come_before_any_repository_is_touched(workspace, op, name, text, signed, expected, dry_run):
    before = tree_state(workspace)
    error = refused(tag, workspace, op, name, text, signed, dry_run=dry_run)
    assert error.code == "InvalidRequest" and error.machine_message == expected
    assert tree_state(workspace) == before


def test_a_dry_run_creates_and_deletes_nothing(workspace):
    a, _ = members(workspace)
    git(a, "tag", "keep")
    before = tree_state(workspace)
    assert tag(workspace, CREATE, "v1", dry_run=True)[1][1][4] == OK
    assert tag(workspace, DELETE, "keep", dry_run=True)[2] is None
    assert tree_state(workspace) == before


def test_a_signed_tag_through_an_ssh_key(workspace, tmp_path):
    key = tmp_path / "signing"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "tester", "-f", str(key)], check=True)
    a, b = members(workspace)
    for directory in (a, b):
        git(directory, "config", "gpg.format", "ssh")
        git(directory, "config", "user.signingkey", str(key))
    tag(workspace, CREATE, "signed-1", text="signed release", signed=True)
    signers = tmp_path / "allowed"
    signers.write_text("tester " + (tmp_path / "signing.pub").read_text())
    for directory in (a, b):
        assert tag_type(directory, "signed-1") == "tag"
        verified = git(directory, "-c", f"gpg.ssh.allowedSignersFile={signers}", "tag", "-v", "signed-1",
                       check=False)
        assert verified.returncode == 0, verified.stderr
        assert 'Good "git" signature for tester' in verified.stderr


def test_a_failing_git_tag_reports_git_and_keeps_earlier_targets(workspace):
    a, b = members(workspace)
    error = refused(tag, workspace, CREATE, "bad..name")
    assert error.code == "GitCommandFailed" and error.machine_message.startswith("git tag failed: ")
    assert error.member_id is None
    assert [tag_type(d, "bad..name") for d in (a, b)] == [None, None]


# ---- remote tags ---------------------------------------------------------------------------------------------

def test_push_list_fetch_and_delete_on_the_remotes(workspace, tmp_path):
    a, b = members(workspace)
    tag(workspace, CREATE, "v1", text="first", targets=["@all"])
    git(a, "tag", "only-a")

    # A dry run plans and checks but sends nothing.
    tag(workspace, PUSH, targets=["@all"], dry_run=True)
    assert rev(remote_of(workspace, "a"), "refs/tags/v1") is None

    response = tag(workspace, PUSH, "v1", targets=["@all"])
    assert response[1][1][4] == OK
    for directory, name in ((a, "a"), (b, "b"), (workspace, "root")):
        assert rev(remote_of(workspace, name), "refs/tags/v1") == rev(directory, "refs/tags/v1")
    assert rev(remote_of(workspace, "a"), "refs/tags/only-a") is None
    observations = response[1][1][8]
    assert observations and all(o[1] in (str(a), str(b), str(workspace), "") for o in observations)

    # Listing the remotes counts an annotated tag once per repository (the peeled entry is not a tag).
    tag(workspace, PUSH, targets=["@all"])
    assert listed(tag(workspace, LIST, remote="origin", targets=["@all"])) == [("only-a", 1), ("v1", 3)]

    # Someone else tags the remote of b; fetch brings it in.
    other = tmp_path / "other-b"
    subprocess.run(["git", "clone", "-q", "file://" + str(remote_of(workspace, "b")), str(other)], check=True)
    git(other, "tag", "from-elsewhere")
    git(other, "push", "-q", "origin", "from-elsewhere")
    tag(workspace, FETCH)
    assert rev(b, "refs/tags/from-elsewhere") == rev(other, "HEAD")

    # Deleting on a remote leaves the local tags.
    tag(workspace, DELETE, "v1", remote="origin")
    assert [rev(remote_of(workspace, n), "refs/tags/v1") for n in ("a", "b")] == [None, None]
    assert rev(remote_of(workspace, "root"), "refs/tags/v1") is not None
    assert tag_type(a, "v1") == "tag" and tag_type(b, "v1") == "tag"


def test_fetch_moves_local_tags_to_the_remotes_and_lists_each_moved_tag(workspace, tmp_path):
    a, b = members(workspace)
    for directory in (a, b):
        git(directory, "commit", "-q", "--allow-empty", "-m", "local only")
        git(directory, "tag", "same", "HEAD")
        git(directory, "push", "-q", "origin", "same")
        # A tag the remote has elsewhere: locally at HEAD, published at HEAD's parent (or annotated there).
        git(directory, "tag", "-a", "-m", "remote's", "moved", "HEAD~1")
        git(directory, "push", "-q", "origin", "moved")
        git(directory, "tag", "-f", "moved", "HEAD")
    before_same = {d: rev(d, "refs/tags/same") for d in (a, b)}

    response = tag(workspace, FETCH)
    assert response[1][1][4] == OK
    assert listed(response) == [("moved", 2)]
    for directory, name in ((a, "a"), (b, "b")):
        # Git is the oracle: the local tag is now the very object the remote advertises.
        advertised = git(directory, "ls-remote", "origin", "refs/tags/moved").stdout.split()[0]
        assert git(directory, "rev-parse", "refs/tags/moved").stdout.strip() == advertised
        assert rev(directory, "refs/tags/same") == before_same[directory]
    # A second fetch moves nothing.
    assert listed(tag(workspace, FETCH)) == []


def test_a_remote_a_target_lacks_is_refused_before_any_network_use(workspace):
    _, b = members(workspace)
    git(b, "remote", "rename", "origin", "upstream")
    tag(workspace, CREATE, "v1")
    for dry_run in (True, None):
        error = refused(tag, workspace, PUSH, "v1", dry_run=dry_run)
        assert error.code == "MissingRemote" and error.machine_message == "missing remote 'origin'"
    assert rev(remote_of(workspace, "a"), "refs/tags/v1") is None


def test_a_root_tag_is_refused_while_the_lock_pins_an_unpublished_member_commit(workspace):
    a, b = members(workspace)
    published = rev(a, "HEAD")
    git(a, "commit", "-q", "--allow-empty", "-m", "not pushed")
    unpublished = rev(a, "HEAD")
    lock = workspace / "qvt.conf" / "qvt.lock.yml"
    lock.write_text(lock.read_text().replace(published, unpublished))
    git(workspace, "commit", "-q", "-am", "pin the local commit")
    git(workspace, "tag", "-a", "-m", "root release", "r1")

    error = refused(tag, workspace, PUSH, "r1", targets=["@root"])
    assert error.code == "RemoteRejected"
    assert error.machine_message == (
        f"root publication blocked: cannot prove member mem_a commit {unpublished} is available at its committed "
        "fetch remote origin; publish the member, or fetch its advertised history and retry")
    assert rev(remote_of(workspace, "root"), "refs/tags/r1") is None

    # Once the member's commit is on its remote the root tag follows.
    git(a, "push", "-q", "origin", "main")
    tag(workspace, PUSH, "r1", targets=["@root"])
    assert rev(remote_of(workspace, "root"), "refs/tags/r1") == rev(workspace, "refs/tags/r1")


# ---- push ----------------------------------------------------------------------------------------------------

PLANNED, PUSHED, UNCHANGED, SKIPPED, REJECTED, FAILED = 0, 1, 2, 3, 4, 5
AGG_OK, AGG_NOOP, AGG_REJECTED, AGG_PARTIAL = 1, 2, 3, 4
PUSH_KIND = 11
REMOTE_REJECTED, INVALID_REQUEST = 22, 1


def pin(root, name, commit):
    """Commits a root whose lock pins `commit` for member `name` (as a commit of the lock would)."""
    lock = root / "qvt.conf" / "qvt.lock.yml"
    text = lock.read_text()
    lines, current = [], None
    for line in text.splitlines():
        if line.startswith("  mem_"):
            current = line.strip().rstrip(":")
        if current == name and line.strip().startswith("commit:"):
            line = line[:line.index("commit:")] + "commit: " + commit
        lines.append(line)
    assert "\n".join(lines) + "\n" != text
    lock.write_text("\n".join(lines) + "\n")
    git(root, "commit", "-q", "-am", f"pin {name}")


def push_request(rid, root, targets=None, policy=None, **meta_fields):
    fields = {"invocation": {1: str(root)}}
    if targets is not None:
        fields["selection"] = selection(*targets)
    if policy is not None:
        fields["policy"] = {1: None, 2: None, 3: None, 4: None, 5: None, 6: None, 7: None, 8: None, **policy}
    fields.update(meta_fields)
    return message(meta(rid, **fields), None, None, None)


def push(root, **kwargs):
    return decode(call("push", push_request(request_id("push"), root, **kwargs)))


def rows_of(envelope):
    return [(row[1], row[4]) for row in envelope[2]]


def advance(directory, text):
    git(directory, "commit", "-q", "--allow-empty", "-m", text)
    return rev(directory, "HEAD")


def test_push_dry_run_plans_rows_and_sends_nothing(workspace):
    a, b = members(workspace)
    new_a = advance(a, "a two")
    before = tree_state(workspace.parent / "remotes")
    rid = request_id("push_dry")
    envelope = decode(call("push", push_request(rid, workspace, targets=["@all"], dry_run=True)))[1]
    assert envelope[1][4] == AGG_OK
    assert rows_of(envelope) == [("mem_a", PLANNED), ("mem_b", UNCHANGED), ("@root", UNCHANGED)]
    planned = envelope[2][0][6]
    assert planned == {1: PUSH_KIND, 2: new_a, 3: "refs/heads/main:refs/heads/main", 4: "push to origin"}
    assert envelope[2][1][6][4] == "up to date with origin/main as of the last fetch or push"
    assert tree_state(workspace.parent / "remotes") == before
    assert _qvt_core.subscribe_events("op_" + rid) == []


def test_push_of_a_committed_workspace_sends_members_before_the_root(workspace):
    a, b = members(workspace)
    pin(workspace, "mem_a", advance(a, "a two"))
    pin(workspace, "mem_b", advance(b, "b two"))
    rid = request_id("push_all")
    data = push_request(rid, workspace, targets=["@all"])
    accepted = decode(_qvt_core.submit("push", "PushRequest", "PushResponse", data))
    assert accepted[1][1][4] == 0
    result = decode(_qvt_core.operation_result("op_" + rid))
    assert result[4] == AGG_OK, result[8]
    assert [(r[1], r[4]) for r in result[7]] == [("mem_a", PUSHED), ("mem_b", PUSHED), ("@root", PUSHED)]
    for directory, name in ((a, "a"), (b, "b"), (workspace, "root")):
        assert rev(remote_of(workspace, name), "main") == rev(directory, "HEAD")
    events = [cbor2.loads(e) for e in _qvt_core.subscribe_events("op_" + rid)]
    order = [e[7] for e in events if e[7] is not None]
    assert order[-2:] == ["@root", "@root"] and sorted(order[:-2]) == ["mem_a", "mem_a", "mem_b", "mem_b"]
    # What the transport tried is on the answer: the reads and the three pushes.
    attempts = result[10]
    assert {a[1] for a in attempts} >= {str(a), str(b), str(workspace)}

    # Pushed again, everything is already there.
    again = push(workspace, targets=["@all"])[1]
    assert again[1][4] == AGG_NOOP and {s for _, s in rows_of(again)} == {UNCHANGED}


def test_a_root_pinning_an_unpublished_member_commit_is_refused(workspace):
    a, _ = members(workspace)
    unpublished = advance(a, "not pushed")
    pin(workspace, "mem_a", unpublished)
    root_before = rev(remote_of(workspace, "root"), "main")
    envelope = push(workspace, targets=["@root"])[1]
    assert envelope[1][4] == AGG_REJECTED
    (row,) = envelope[2]
    assert (row[1], row[4]) == ("@root", REJECTED)
    assert row[5][1] == REMOTE_REJECTED and row[5][3] == "@root" and row[5][4] == "."
    assert row[5][2] == (
        f"root publication blocked: cannot prove member mem_a commit {unpublished} is available at its committed "
        "fetch remote origin; publish the member by pushing a branch that contains the commit, fetch its "
        "advertised history and retry, or run qvt push --check-remotes, which re-checks the members and pushes "
        "those whose remote lacks their branch's commit")
    assert rev(remote_of(workspace, "root"), "main") == root_before
    assert rev(remote_of(workspace, "a"), "main") != unpublished


def test_a_member_rejected_by_its_remote_stops_the_root(workspace, tmp_path):
    a, b = members(workspace)
    pin(workspace, "mem_a", advance(a, "a two"))
    pin(workspace, "mem_b", advance(b, "b two"))
    other = tmp_path / "other-b"
    subprocess.run(["git", "clone", "-q", "file://" + str(remote_of(workspace, "b")), str(other)], check=True)
    meanwhile = advance(other, "pushed meanwhile")
    git(other, "push", "-q", "origin", "main")
    root_before = rev(remote_of(workspace, "root"), "main")

    envelope = push(workspace, targets=["@all"])[1]
    assert envelope[1][4] == AGG_PARTIAL
    assert rows_of(envelope) == [("mem_a", PUSHED), ("mem_b", FAILED), ("@root", REJECTED)]
    failed = envelope[2][1][5]
    # The remote's refusal of the branch, behind the member's name.
    assert failed[1] == REMOTE_REJECTED and failed[3] == "mem_b"
    assert failed[2].startswith("member 'mem_b' at 'libs/b': cannot push because a reference")
    assert envelope[2][2][5][2] == ("root publication was not attempted because member push failed: mem_b; "
                                    "resolve the member failures and retry")
    assert rev(remote_of(workspace, "b"), "main") == meanwhile
    assert rev(remote_of(workspace, "a"), "main") == rev(a, "HEAD")
    assert rev(remote_of(workspace, "root"), "main") == root_before


def test_a_detached_member_is_rejected_or_skipped_by_policy(workspace):
    a, b = members(workspace)
    git(a, "checkout", "-q", "--detach")
    pin(workspace, "mem_b", advance(b, "b two"))
    envelope = push(workspace, targets=["@all"])[1]
    assert envelope[1][4] == AGG_REJECTED
    assert rows_of(envelope)[0] == ("mem_a", REJECTED)
    detached = envelope[2][0][5]
    assert (detached[1], detached[2]) == (INVALID_REQUEST, "push refspec is required for detached members")
    assert rev(remote_of(workspace, "b"), "main") != rev(b, "HEAD")

    skipped = push(workspace, targets=["@all"], policy={4: 1})[1]
    assert skipped[1][4] == AGG_PARTIAL
    assert rows_of(skipped) == [("mem_a", SKIPPED), ("mem_b", PUSHED), ("@root", PUSHED)]
    assert rev(remote_of(workspace, "b"), "main") == rev(b, "HEAD")
    assert rev(remote_of(workspace, "root"), "main") == rev(workspace, "HEAD")


def test_the_root_pushes_to_origin_among_several_remotes(workspace):
    extra = bare(workspace.parent / "remotes" / "another.git")
    git(workspace, "remote", "add", "aaa-mirror", "file://" + str(extra))
    git(workspace, "commit", "-q", "--allow-empty", "-m", "root two")
    envelope = push(workspace, targets=["@root"])[1]
    assert rows_of(envelope) == [("@root", PUSHED)]
    assert rev(remote_of(workspace, "root"), "main") == rev(workspace, "HEAD")
    assert rev(extra, "main") is None


@pytest.mark.parametrize("key", ["pushurl", "url"])
def test_a_remote_with_several_push_urls_is_refused_with_gits_push_to_each(workspace, key):
    """git pushes to every push URL of a remote (every URL when it has none): a push that would reach one of them
    is refused before anything is sent, and the command it quotes pushes to each as git does."""
    a, _ = members(workspace)
    first = remote_of(workspace, "a")
    mirror = bare(workspace.parent / "remotes" / "a-mirror.git")
    git(a, "config", "--add", f"remote.origin.{key}", "file://" + str(first))
    git(a, "config", "--add", f"remote.origin.{key}", "file://" + str(mirror))
    before = (rev(first, "main"), rev(mirror, "main"))
    new_a = advance(a, "a two")

    # The dry run plans what the push does: the same refusal.
    planned = push(workspace, targets=["mem_a"], dry_run=True)[1]
    assert rows_of(planned) == [("mem_a", REJECTED)], planned
    envelope = push(workspace, targets=["mem_a"])[1]
    assert rows_of(envelope) == [("mem_a", REJECTED)], envelope
    text = envelope[2][0][5][2]
    assert planned[2][0][5][2] == text
    assert f"'file://{first}', 'file://{mirror}'" in text and f"`remote.origin.{key}`" in text, text
    assert (rev(first, "main"), rev(mirror, "main")) == before

    way = text[text.index("nothing was pushed: `") + len("nothing was pushed: `"):]
    way = way[:way.index("`")]
    assert way.startswith(f"git -C '{a}' push 'origin' ")
    subprocess.run(way, shell=True, check=True, capture_output=True)
    assert (rev(first, "main"), rev(mirror, "main")) == (new_a, new_a)


def test_a_tag_push_to_a_remote_with_several_push_urls_is_refused_by_its_dry_run_too(workspace):
    a, _ = members(workspace)
    first = remote_of(workspace, "a")
    mirror = bare(workspace.parent / "remotes" / "a-mirror.git")
    git(a, "config", "--add", "remote.origin.pushurl", "file://" + str(first))
    git(a, "config", "--add", "remote.origin.pushurl", "file://" + str(mirror))
    tag(workspace, CREATE, "v1", targets=["mem_a"])
    texts = []
    for dry_run in (True, None):
        error = refused(tag, workspace, PUSH, "v1", targets=["mem_a"], dry_run=dry_run)
        assert error.code == "UnsupportedOperation", error
        texts.append(error.machine_message)
    assert texts[0] == texts[1] and f"'file://{first}', 'file://{mirror}'" in texts[0], texts
    assert (rev(first, "refs/tags/v1"), rev(mirror, "refs/tags/v1")) == (None, None)


def test_a_remote_with_several_urls_is_fetched_from_the_first_as_git_fetches(workspace):
    a, _ = members(workspace)
    other = bare(workspace.parent / "remotes" / "a-other.git")
    git(a, "tag", "only-elsewhere", "HEAD")
    git(a, "push", "-q", "file://" + str(other), "refs/tags/only-elsewhere")
    git(a, "tag", "-d", "only-elsewhere")
    git(a, "config", "--add", "remote.origin.url", "file://" + str(other))
    twin = workspace.parent / "twin-a"
    subprocess.run(["git", "clone", "-q", "--mirror", str(a / ".git"), str(twin)], check=True)
    git(twin, "fetch", "-q", "--tags", "origin")
    assert tag_type(twin, "only-elsewhere") is None

    assert tag(workspace, FETCH, targets=["mem_a"])[1][1][4] == OK
    assert tag_type(a, "only-elsewhere") is None


@pytest.mark.parametrize("hook,refusal", [
    pytest.param("pre-receive", "pre-receive hook declined; the receiving repository said: policy: no",
                 id="pre-receive"),
    pytest.param("update", "hook declined; the receiving repository said: policy: no error: hook declined to "
                           "update refs/heads/main", id="update"),
    pytest.param("post-receive", None, id="post-receive"),
])
@pytest.mark.parametrize("as_url", [True, False], ids=["file URL", "path"])
def test_a_member_remotes_hooks_run_and_their_refusal_stops_the_member_and_the_root(workspace, hook, refusal, as_url):
    a, b = members(workspace)
    pin(workspace, "mem_a", advance(a, "a two"))
    b_commit = advance(b, "b two")
    pin(workspace, "mem_b", b_commit)
    remote_b = remote_of(workspace, "b")
    ran = workspace.parent / "hook ran"
    script = remote_b / "hooks" / hook
    script.write_text(f"#!/bin/sh\necho ran >> '{ran}'\necho 'policy: no' >&2\nexit 1\n")
    script.chmod(0o755)
    if not as_url:
        git(b, "remote", "set-url", "origin", str(remote_b))
    b_before, root_before = rev(remote_b, "main"), rev(remote_of(workspace, "root"), "main")

    envelope = push(workspace, targets=["@all"])[1]
    assert ran.read_text() == "ran\n"
    assert rev(remote_of(workspace, "a"), "main") == rev(a, "HEAD")
    if refusal is None:
        # What a post-receive hook says, and how it exits, is no error.
        assert envelope[1][4] == AGG_OK, envelope[2]
        assert rows_of(envelope) == [("mem_a", PUSHED), ("mem_b", PUSHED), ("@root", PUSHED)]
        assert rev(remote_b, "main") == b_commit
        assert rev(remote_of(workspace, "root"), "main") == rev(workspace, "HEAD")
        return
    assert envelope[1][4] == AGG_PARTIAL
    assert rows_of(envelope) == [("mem_a", PUSHED), ("mem_b", FAILED), ("@root", REJECTED)]
    failed = envelope[2][1][5]
    assert (failed[1], failed[3]) == (REMOTE_REJECTED, "mem_b")
    assert failed[2] == f"member 'mem_b' at 'libs/b': origin rejected refs/heads/main: {refusal}"
    assert envelope[2][2][5][2] == ("root publication was not attempted because member push failed: mem_b; "
                                    "resolve the member failures and retry")
    assert rev(remote_b, "main") == b_before
    # Refused before any ref was taken, the pushed objects go with the refusal, as Git drops them.
    held = git(remote_b, "cat-file", "-e", b_commit, check=False).returncode == 0
    assert held == (hook == "update")
    assert rev(remote_of(workspace, "root"), "main") == root_before
