"""Publication through `call`: tags across members and their remotes, with the root publication proof, against
bare remotes over file:// and with `git` as the oracle."""

import subprocess

import pytest

from conftest import call, decode, git, message, meta, request_id, tree_state
from test_ws_members_create import create

OK = 1
CREATE, LIST, FETCH, PUSH, DELETE = 0, 1, 2, 3, 4


def rev(directory, spec):
    done = git(directory, "rev-parse", "--verify", "-q", spec, check=False)
    return done.stdout.strip() if done.returncode == 0 else None


def bare(path):
    subprocess.run(["git", "init", "-q", "--bare", "-b", "main", str(path)], check=True)
    return path


@pytest.fixture
def workspace(tmp_path):
    """A committed root and two members, each published to its own bare remote (the root's too)."""
    remotes = tmp_path / "remotes"
    root = tmp_path / "ws"
    create(root)
    for name in ("a", "b"):
        checkout = root / "libs" / name
        subprocess.run(["git", "init", "-q", "-b", "main", str(checkout)], check=True)
        (checkout / "f.txt").write_text(f"{name}\n")
        git(checkout, "add", "f.txt")
        git(checkout, "commit", "-q", "-m", f"{name} one")
        git(checkout, "remote", "add", "origin", "file://" + str(bare(remotes / f"{name}.git")))
        git(checkout, "push", "-q", "origin", "main")
        decode(call("add_existing_repo", message(meta(request_id("add"), invocation={1: str(root)}), f"libs/{name}",
                                                  None, f"mem_{name}", None)))
    git(root, "commit", "-q", "-m", "workspace")
    git(root, "remote", "add", "origin", "file://" + str(bare(remotes / "root.git")))
    git(root, "push", "-q", "origin", "main")
    return root


def remote_of(root, name):
    return root.parent / "remotes" / f"{name}.git"


def selection(*targets):
    return {1: None, 2: list(targets), 3: [], 4: [], 5: []}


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
