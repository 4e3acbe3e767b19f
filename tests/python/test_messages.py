"""Every row of the method table decodes its real request: malformed requests are refused through
`call` with the exact texts, and a valid request gets past decoding to its handler."""

import pytest

import _qvt_core
from conftest import BODIES, CALL_ROWS, decode, encode, meta, request_id

NULL = None


def fresh_meta():
    # Each request its own identifier: the operation registry keeps every operation's outcome.
    return meta(request_id("msgs"), schema="v0")


def nulls(count):
    return {key: NULL for key in range(1, count + 1)}


def with_(message, key, value):
    out = dict(message)
    out[key] = value
    return out


def without(message, key):
    return {k: v for k, v in message.items() if k != key}


# method, request name, response name, a valid request
ROWS = [(method, request, response, {1: fresh_meta(), **BODIES[method]})
        for method, request, response in CALL_ROWS if method in BODIES]
VALID = {method: (request, response, valid) for method, request, response, valid in ROWS}


def unknown(enum, value):
    return 'UnknownEnum { enum_name: "%s", value: %d }' % (enum, value)


def wrong(kind):
    return 'WrongType { expected: "%s" }' % kind


def missing(key):
    return "MissingKey(%d)" % key


def nested(key, inner):
    return lambda valid: with_(valid, key, inner)


# method, how the valid request is spoiled, the decoding error
REFUSALS = [
    # membership and status
    ("ls", lambda v: without(v, 2), missing(2)),
    ("ls", lambda v: with_(v, 2, 1), wrong("bool")),
    ("status", lambda v: with_(v, 2, 2), unknown("StatusMode", 2)),
    ("status", lambda v: with_(v, 5, 2), unknown("StatusPathStyle", 2)),
    ("status", lambda v: without(v, 5), missing(5)),
    ("repo_sync", lambda v: with_(v, 2, "yes"), wrong("bool")),
    ("create_repo", lambda v: with_(v, 2, NULL), wrong("text")),
    ("create_workspace", lambda v: with_(v, 3, 1), wrong("text")),
    ("add_existing_repo", lambda v: without(v, 5), missing(5)),
    ("detach_repo_member", lambda v: {}, missing(1)),
    ("attach_repo_member", lambda v: [], wrong("map")),
    ("init_from_sources", lambda v: with_(v, 3, NULL), wrong("array")),
    ("init_from_sources", lambda v: with_(v, 4, {1: 6, 2: NULL, 3: NULL}), unknown("MaterializeTargetKind", 6)),
    ("remote_identity", lambda v: with_(v, 3, 3), unknown("RemoteIdentityOp", 3)),
    ("clone_repo_member", lambda v: with_(v, 2, NULL), wrong("map")),
    # materialize and snapshots
    ("materialize", lambda v: with_(v, 2, NULL), wrong("map")),
    ("materialize", lambda v: with_(v, 2, {1: 6, 2: NULL, 3: NULL}), unknown("MaterializeTargetKind", 6)),
    ("snapshot", lambda v: with_(v, 3, {1: 2, 2: NULL}), unknown("SnapshotSourceKind", 2)),
    ("pull_snapshot", lambda v: with_(v, 2, NULL), wrong("text")),
    ("clone_workspace", lambda v: without(v, 3), missing(3)),
    ("capture", lambda v: with_(v, 1, with_(fresh_meta(), 6, "no")), wrong("bool")),
    ("list_snapshots", lambda v: with_(v, 1, without(fresh_meta(), 9)), missing(9)),
    # member Git commands, push, pull
    ("branch", lambda v: with_(v, 2, 4), unknown("BranchOp", 4)),
    ("branch", lambda v: with_(v, 2, NULL), wrong("int")),
    ("tag", lambda v: with_(v, 2, 5), unknown("TagOp", 5)),
    ("stash", lambda v: with_(v, 2, 5), unknown("StashOp", 5)),
    ("stash", lambda v: without(v, 8), missing(8)),
    ("stage", lambda v: with_(v, 3, NULL), wrong("array")),
    ("stage", lambda v: with_(v, 3, ["a", 1]), wrong("text")),
    ("commit", lambda v: without(v, 4), missing(4)),
    ("push", lambda v: with_(v, 4, 2), unknown("RemoteCheck", 2)),
    ("pull_head", lambda v: with_(v, 1, NULL), wrong("map")),
    # diff and log
    ("diff", lambda v: with_(v, 5, with_(nulls(23), 1, 11)), unknown("DiffOutputFormat", 11)),
    ("diff", lambda v: with_(v, 5, with_(nulls(23), 4, 4)), unknown("DiffAlgorithm", 4)),
    ("diff", lambda v: with_(v, 5, with_(nulls(23), 5, 5)), unknown("DiffWhitespaceMode", 5)),
    ("diff", lambda v: with_(v, 5, with_(nulls(23), 22, 2)), unknown("DiffManifestMode", 2)),
    ("diff", lambda v: with_(v, 5, without(nulls(23), 23)), missing(23)),
    ("diff", lambda v: with_(v, 3, [1]), wrong("text")),
    ("log", lambda v: with_(v, 5, without(nulls(10), 10)), missing(10)),
    ("log", lambda v: with_(v, 5, with_(nulls(10), 1, "50")), wrong("int")),
    ("log", lambda v: with_(v, 4, NULL), wrong("array")),
    # merge
    ("merge", lambda v: without(v, 10), missing(10)),
    ("merge", lambda v: with_(v, 2, NULL), wrong("int")),
    ("merge", lambda v: with_(v, 2, 5), unknown("MergeOp", 5)),
    ("merge", lambda v: with_(v, 5, 3), unknown("MergeMode", 3)),
    ("merge", lambda v: with_(v, 7, 1), wrong("bool")),
    # local family
    ("local_family", lambda v: with_(v, 2, 3), unknown("LocalFamilyOp", 3)),
    ("local_family", lambda v: with_(v, 5, NULL), wrong("array")),
    ("local_family", lambda v: with_(v, 5, [7]), wrong("text")),
    ("clone_local_workspace", lambda v: with_(v, 4, 3), unknown("LocalCloneMode", 3)),
    ("clone_local_workspace", lambda v: without(v, 9), missing(9)),
]


def _refusal(method, spoil, error):
    return pytest.param(method, spoil, error, id="%s-%s" % (method, error))


@pytest.mark.parametrize("method,spoil,error", [_refusal(*refusal) for refusal in REFUSALS])
def test_malformed_requests_are_refused(method, spoil, error):
    request, response, valid = VALID[method]
    payload = encode(spoil(with_(valid, 1, fresh_meta())))
    with pytest.raises(ValueError) as raised:
        _qvt_core.call(method, request, response, payload)
    assert str(raised.value) == "decode %s failed: %s" % (request, error)


@pytest.mark.parametrize("method", sorted(VALID))
def test_valid_requests_reach_their_handler(method, tmp_path, monkeypatch):
    # An empty directory: no handler finds a workspace, so nothing beyond decoding happens.
    monkeypatch.chdir(tmp_path)
    request, response, valid = VALID[method]
    valid = with_(valid, 1, fresh_meta())
    if method in ("init_from_sources", "create_workspace"):
        valid = with_(valid, 2, str(tmp_path / "ws"))
    try:
        answer = _qvt_core.call(method, request, response, encode(valid))
    except RuntimeError as failed:
        # A failed operation, not a refusal of the request: it carries the model error's code.
        assert isinstance(getattr(failed, "code", None), str), str(failed)
    else:
        assert 1 in decode(answer)
