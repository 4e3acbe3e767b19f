"""The operands a `merge` request carries (a revision, a merge id, a family member's name, a target selector) in
its refusals through `call`: each is quoted bounded, so a 4 MiB operand answers in a few hundred bytes and within
seconds of a short one, and nothing is written. Odd revisions are refused in the system's own words, naming the
revision."""

import time

import pytest

import _qvt_core
from conftest import encode, feature_merge_workspace, meta, request_id, selection, shown, tree_state
from test_merge_family import family, import_refs, repos  # noqa: F401  (family is a fixture)

START, CONTINUE, ABORT, STATUS, GC = range(5)
SIZE = 4 << 20
ASCII = "x" * SIZE
TWO_BYTE = "\u00e9" * (SIZE // 2)  # é: the 200-byte cut falls between two of its sequences
ANSWER_BOUND = 64 << 10
LIBGIT2_WORDS = ("unimplemented", "git_object", "Invalid pattern", "peeled", "buffer is too short")


def merge_request(root, op, fields, rid=None, **meta_fields):
    body = {1: meta(rid or request_id("operand"), workspace={1: str(root), 2: None}, **meta_fields), 2: op}
    body.update({key: None for key in range(3, 11)})
    body.update(fields)
    return encode(body)


def timed_refusal(data):
    """The refusal and the processor time the process spent on it (every thread's): it grows far less than the time
    on the clock with the load of a machine that runs many tests side by side."""
    started = time.process_time()
    with pytest.raises(RuntimeError) as raised:
        _qvt_core.call("merge", "MergeRequest", "MergeResponse", data)
    return time.process_time() - started, raised.value


# Processor time a 4 MiB operand may cost over a short one. Going over it a few times (copying, checking its UTF-8)
# takes a few tenths of a second, and on a loaded virtual machine each fresh page of a copy costs several times
# what it does on a quiet one; going over it once per byte would take hours.
LINEAR_MARGIN = 5.0


NO_MERGE_HINT = "' is not open. Use `qvt merge --status {0}` to read it if it is archived"

# (case, operation, the key of the field that carries the operand (None: a target selector), the operand, a short
# operand that is refused the same way, meta fields, code, text with {0} for the operand as shown)
CASES = [
    ("source_ref", START, 3, ASCII, "a..b", {}, "GitCommandFailed",
     "member 'mem_a' at 'libs/a': invalid revision '{0}'"),
    ("source_ref utf-8", START, 3, TWO_BYTE, "\u00e9..\u00e9", {"dry_run": True}, "GitCommandFailed",
     "member 'mem_a' at 'libs/a': invalid revision '{0}'"),
    ("merge_id continue", CONTINUE, 4, ASCII, "nope", {}, "OperationNotFound",
     "there is no open merge to continue; merge '{0}" + NO_MERGE_HINT),
    ("merge_id abort", ABORT, 4, ASCII, "nope", {}, "OperationNotFound",
     "no coordinated merge is open; merge '{0}" + NO_MERGE_HINT),
    ("merge_id abort utf-8", ABORT, 4, TWO_BYTE, "\u00e9t\u00e9", {}, "OperationNotFound",
     "no coordinated merge is open; merge '{0}" + NO_MERGE_HINT),
    ("merge_id status", STATUS, 4, ASCII, "nope", {}, "OperationNotFound", "merge record '{0}' was not found"),
    ("merge_id status utf-8", STATUS, 4, TWO_BYTE, "\u00e9t\u00e9", {}, "MergeRecoveryRequired",
     "invalid merge record id '{0}'"),
    ("merge_id gc", GC, 4, ASCII, "nope", {}, "OperationNotFound", "archived merge record '{0}' was not found"),
    ("local_source_name", START, 9, ASCII, "nope", {}, "UnknownLocal",
     "local family merge from `{0}`: no ready family member is named `{0}`; `merge --remote` resolves family names "
     "only and never falls back to a Git remote"),
    ("selector", START, None, "@" + ASCII, "@nope", {}, "InvalidRequest", "unknown target selector '{0}'"),
    # A NUL anywhere in a request's texts is refused before the command runs, the text quoted as a program shows it.
    ("text with a NUL", START, 3, ASCII + "\0", "a\0b", {}, "InvalidRequest", 'request text "{0}" holds a NUL byte'),
    # {1}: the operation id the request id gives, as shown. A request id over 4096 bytes is refused where requests
    # are decoded; one within that bound is quoted bounded here.
    ("request_id", START, "request_id", "/" + "x" * 4000, "/", {}, "InvalidRequest",
     'merge start refused: request_id "{0}" gives the operation id "{1}", which a merge record cannot carry; use '
     "only letters, digits, '.', '_' and '-' in the request_id. Nothing was written"),
]


def request_with(root, op, key, operand, meta_fields):
    fields = {3: "feature"} if op == START and key != 9 else {}
    meta_fields = dict(meta_fields)
    rid = None
    if key is None:
        meta_fields["selection"] = selection(operand)
    elif key == "request_id":
        rid = operand
    else:
        fields[key] = operand
    return merge_request(root, op, fields, rid=rid, **meta_fields)


def expected(text, operand):
    def quoted(value):
        return shown(value).replace("\0", "\\u{0}")
    return text.format(quoted(operand), quoted("op_" + operand))


@pytest.mark.parametrize("case, op, key, operand, short, meta_fields, code, text", CASES, ids=[c[0] for c in CASES])
def test_a_huge_operand_is_refused_in_a_short_answer_that_names_it(tmp_path, case, op, key, operand, short,
                                                                   meta_fields, code, text):
    root = feature_merge_workspace(tmp_path)
    before = tree_state(tmp_path)
    # The same refusal of a short operand: what it costs without the size.
    if key == "request_id":
        short = request_id(short)  # a request id is used once
    short_time, short_error = timed_refusal(request_with(root, op, key, short, meta_fields))
    assert (short_error.code, short_error.machine_message) == (code, expected(text, short))

    elapsed, error = timed_refusal(request_with(root, op, key, operand, meta_fields))
    assert error.code == code
    assert len(error.machine_message.encode()) < ANSWER_BOUND and len(str(error).encode()) < ANSWER_BOUND
    assert error.machine_message == expected(text, operand)
    assert elapsed < short_time + LINEAR_MARGIN, (elapsed, short_time)
    assert tree_state(tmp_path) == before


def test_a_huge_family_source_ref_is_named_bounded_and_nothing_is_imported(family):
    root, _ = family
    before = tree_state(root.parent)

    def request(source_ref):
        body = {1: meta(request_id("operand"), workspace={1: str(root), 2: None}), 2: START, 3: source_ref}
        body.update({key: None for key in range(4, 11)})
        body[9] = "lane"
        return encode(body)

    short_time, short_error = timed_refusal(request("nope"))
    assert short_error.code == "MergeValidationFailed", short_error.machine_message
    elapsed, error = timed_refusal(request(ASCII))
    message = error.machine_message
    assert error.code == "MergeValidationFailed"
    assert len(message.encode()) < ANSWER_BOUND and len(str(error).encode()) < ANSWER_BOUND, len(message)
    ref = shown("refs/heads/" + ASCII)
    assert message.startswith(f"local family merge from `lane`: import of {ref} from `lane` as "), message[:400]
    # Each receiving repository names the ref it could not read, bounded too.
    assert message.count(f"invalid revision '{ref}'") == len(repos(root)), message
    assert elapsed < short_time + LINEAR_MARGIN, (elapsed, short_time)
    assert tree_state(root.parent) == before
    assert import_refs(root) == {}


# The odd revisions, through a start's plan: each names the revision in the system's own words.
ODD_REVISIONS = [
    (":", "invalid revision ':'"),
    ("::", "invalid revision '::'"),
    (":f.txt", "invalid revision ':f.txt'"),
    (":0:f.txt", "invalid revision ':0:f.txt'"),
    ("feature:", "revision 'feature:' is not a commit"),
    ("HEAD:", "revision 'HEAD:' is not a commit"),
    ("feature^{tree}", "revision 'feature^{tree}' is not a commit"),
    ("HEAD:f.txt", "revision 'HEAD:f.txt' is not a commit"),
    ("HEAD@{-1}", "invalid revision 'HEAD@{-1}'"),
    ("@{-0}", "invalid revision '@{-0}'"),
]


@pytest.mark.parametrize("revision, text", ODD_REVISIONS)
@pytest.mark.parametrize("dry_run", [True, False])
def test_an_odd_revision_is_refused_naming_it(tmp_path, revision, text, dry_run):
    root = feature_merge_workspace(tmp_path)
    before = tree_state(tmp_path)
    _, error = timed_refusal(merge_request(root, START, {3: revision}, dry_run=dry_run))
    assert (error.code, error.machine_message) == ("GitCommandFailed", f"member 'mem_a' at 'libs/a': {text}")
    assert not any(words in error.machine_message for words in LIBGIT2_WORDS)
    assert tree_state(tmp_path) == before
