import re

import pytest

import _qvt_core
from conftest import run_fresh

FUNCTIONS = [
    "health",
    "version",
    "provenance",
    "call",
    "submit",
    "subscribe_events",
    "wait_events",
    "operation_result",
    "try_operation_result",
    "merge_operation_response",
    "diff_log_read",
    "diff_log_end_stream",
    "log_output_read",
    "log_output_release",
]

MODULE_DUNDERS = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def test_module_holds_exactly_the_functions_in_order():
    names = [name for name in vars(_qvt_core) if name not in MODULE_DUNDERS]
    assert names == FUNCTIONS
    assert _qvt_core.__doc__ == ""


def test_constant_functions():
    assert _qvt_core.health() == "ok"
    assert _qvt_core.version() == "1.0.14"
    line = _qvt_core.provenance()
    assert re.fullmatch(
        r"revision=[0-9a-f]{40} dirty=(false|true) source-sha256=[0-9a-f]{64} build=\S+", line
    ), line


@pytest.mark.parametrize(
    "name, signature",
    [
        ("call", "(method, request_message, response_message, request_bytes)"),
        ("wait_events", "(operation_id, after_sequence, timeout_ms)"),
        ("diff_log_read", "(log_id, stream_id, cursor=None, max_records=None, max_bytes=None, timeout_ms=None)"),
        ("log_output_read", "(log_id, cursor=None, max_records=None)"),
        ("health", "()"),
    ],
)
def test_text_signatures(name, signature):
    assert getattr(_qvt_core, name).__text_signature__ == signature


def test_short_docstrings():
    assert _qvt_core.log_output_read.__doc__ == "Read one bounded batch from the commit-history output spool."
    assert (
        _qvt_core.log_output_release.__doc__
        == "Idempotently release a commit-history output and its anonymous spool."
    )


@pytest.mark.parametrize(
    "invoke, kind, text_start",
    [
        (lambda: _qvt_core.call("status", "A", "B", bytearray(b"")), TypeError, "argument 'request_bytes': "),
        (lambda: _qvt_core.call("status", "A", "B", memoryview(b"")), TypeError, "argument 'request_bytes': "),
        (lambda: _qvt_core.call(b"status", "A", "B", b""), TypeError, "argument 'method': "),
        (lambda: _qvt_core.call("status", None, "B", b""), TypeError, "argument 'request_message': "),
        (lambda: _qvt_core.wait_events("op_x", -1, -5), OverflowError, "argument 'timeout_ms'"),
        (lambda: _qvt_core.wait_events("op_x", -1, None), TypeError, "argument 'timeout_ms': "),
        (lambda: _qvt_core.wait_events("op_x", 2**63, 0), OverflowError, "argument 'after_sequence'"),
        (lambda: _qvt_core.wait_events("op_x", "1", 0), TypeError, "argument 'after_sequence': "),
        (lambda: _qvt_core.diff_log_read("l", "s", max_records=2**32), OverflowError, "argument 'max_records'"),
        (lambda: _qvt_core.diff_log_read("l", "s", cursor=-1), OverflowError, "argument 'cursor'"),
        (lambda: _qvt_core.diff_log_read("l", "s", max_bytes=2**64), OverflowError, "argument 'max_bytes'"),
        (lambda: _qvt_core.diff_log_read("l", "s", timeout_ms=2**63), OverflowError, "argument 'timeout_ms'"),
        (lambda: _qvt_core.log_output_read("l", max_records=-1), OverflowError, "argument 'max_records'"),
        (lambda: _qvt_core.call("status", "A", "B"), TypeError, "call() missing required argument"),
        (lambda: _qvt_core.call("status", "A", "B", b"", 1), TypeError, "call() takes at most 4"),
        (lambda: _qvt_core.health(1), TypeError, ""),
        (lambda: _qvt_core.subscribe_events(operation=1), TypeError, "subscribe_events() got an unexpected keyword"),
        (lambda: _qvt_core.subscribe_events("a", operation_id="b"), TypeError, "argument for subscribe_events()"),
    ],
)
def test_argument_errors(invoke, kind, text_start):
    with pytest.raises(kind) as raised:
        invoke()
    assert type(raised.value) is kind
    assert str(raised.value).startswith(text_start)


def test_first_failing_parameter_wins():
    with pytest.raises(TypeError, match="^argument 'method': "):
        _qvt_core.call(1, 2, 3, bytearray())


def test_arguments_by_keyword_and_index_objects():
    class Index:
        def __index__(self):
            return 7

    with pytest.raises(ValueError, match="^unsupported qvt-core method: no_such_method$"):
        _qvt_core.call(method="no_such_method", request_message="StatusRequest", response_message="StatusResponse",
                       request_bytes=b"")
    # Valid edge values get past conversion and reach the lookup of the operation.
    with pytest.raises(RuntimeError, match="^operation op_x not found$"):
        _qvt_core.wait_events("op_x", -1, 0)
    with pytest.raises(RuntimeError, match="^operation op_x not found$"):
        _qvt_core.wait_events(operation_id="op_x", after_sequence=Index(), timeout_ms=2**64 - 1)


def test_bytes_subclass_is_accepted():
    class Payload(bytes):
        pass

    with pytest.raises(ValueError, match="^unsupported qvt-core method: no_such_method$"):
        _qvt_core.call("no_such_method", "StatusRequest", "StatusResponse", Payload(b"\xa0"))


@pytest.mark.parametrize("function", [_qvt_core.call, _qvt_core.submit])
def test_an_unknown_method_is_refused(function):
    with pytest.raises(ValueError) as raised:
        function("pushh", "PushRequest", "PushResponse", b"")
    assert str(raised.value) == "unsupported qvt-core method: pushh"
    assert not hasattr(raised.value, "code")


def test_call_with_removed_current_directory():
    # A fresh process: the removed directory must not become the working directory of the test run.
    result = run_fresh("""
import os, tempfile
d = tempfile.mkdtemp(); os.chdir(d); os.rmdir(d)
result = None
try:
    _qvt_core.call('status', 'StatusRequest', 'StatusResponse', b'')
except RuntimeError as e:
    result = [type(e).__name__, str(e), hasattr(e, 'code')]
""")
    assert result is not None, "the call answered instead of failing"
    kind, text, has_code = result
    assert kind == "RuntimeError"
    assert text.startswith("current_dir failed: ")
    assert len(text) > len("current_dir failed: ")
    assert has_code is False


@pytest.mark.parametrize(
    "invoke",
    [
        lambda: _qvt_core.subscribe_events("op_missing"),
        lambda: _qvt_core.wait_events("op_missing", 0, 0),
        lambda: _qvt_core.operation_result("op_missing"),
        lambda: _qvt_core.try_operation_result("op_missing"),
        lambda: _qvt_core.merge_operation_response("op_missing"),
    ],
)
def test_operation_readers_on_unknown_identifier(invoke):
    with pytest.raises(RuntimeError) as raised:
        invoke()
    assert str(raised.value) == "operation op_missing not found"
    assert not hasattr(raised.value, "code")


def test_output_readers_on_unknown_identifiers():
    with pytest.raises(RuntimeError) as raised:
        _qvt_core.diff_log_read("difflog_0", "s1", timeout_ms=0)
    assert str(raised.value) == "InvalidRequest: unknown diff output log 'difflog_0'"
    assert not hasattr(raised.value, "code")
    assert _qvt_core.diff_log_end_stream("difflog_0", "s1") is None

    with pytest.raises(RuntimeError) as raised:
        _qvt_core.log_output_read("commitlog_9")
    assert raised.value.code == "InvalidRequest"
    assert raised.value.machine_message == "unknown commit-log output log 'commitlog_9'"
    assert _qvt_core.log_output_release("commitlog_9") is None
    assert _qvt_core.log_output_release("commitlog_9") is None


def test_refusal_text_keeps_characters_after_a_nul():
    with pytest.raises(ValueError) as raised:
        _qvt_core.call("sta\0tus", "StatusRequest", "StatusResponse", b"")
    assert str(raised.value) == "unsupported qvt-core method: sta\0tus"
