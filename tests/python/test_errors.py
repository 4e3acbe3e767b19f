"""The failed-operation exception, raised through the same conversion code as `_qvt_core`."""

import pytest

import _qvt_core_testing as testing
from conftest import BODIES, call, encode, meta, request_id

INVALID_REQUEST = 1
URL_SCHEME_UNAVAILABLE = 72


def raised(code, message, member_id=None, member_path=None, context=None):
    with pytest.raises(RuntimeError) as info:
        testing.raise_model_error(code, message, member_id, member_path, context)
    assert type(info.value) is RuntimeError
    return info.value


def test_attributes_in_order_and_text():
    error = raised(INVALID_REQUEST, "bad request")
    assert str(error) == "InvalidRequest: bad request"
    assert list(vars(error)) == [
        "code", "member_id", "member_path", "target_kind", "detail", "machine_message", "record_context",
    ]
    assert error.code == "InvalidRequest"
    assert error.machine_message == "bad request"
    assert error.detail is None
    assert error.record_context is None
    assert getattr(error, "response_meta_cbor", None) is None
    with pytest.raises(AttributeError):
        error.response_meta_cbor


@pytest.mark.parametrize(
    "member_id, member_path, target_kind",
    [
        ("@root", ".", "Root"),
        ("@root", None, "Member"),
        (None, "a/b", "Member"),
        ("mem_a", ".", "Member"),
        (None, None, None),
    ],
)
def test_target_kind(member_id, member_path, target_kind):
    error = raised(INVALID_REQUEST, "m", member_id, member_path)
    assert error.target_kind == target_kind
    assert error.member_id == member_id
    assert error.member_path == member_path


def test_last_code_and_empty_message():
    error = raised(URL_SCHEME_UNAVAILABLE, "")
    assert error.code == "UrlSchemeUnavailable"
    assert str(error) == "UrlSchemeUnavailable: "


@pytest.mark.parametrize(
    "context, expected",
    [
        (
            ("mrg_1", None, None, None, None),
            {"merge_id": "mrg_1", "schema": None, "record_schema_version": None, "required_wave": None,
             "legacy_mode": None},
        ),
        (
            ("mrg_2", "qvt.merge-operation/v3", 3, 2, "archive"),
            {"merge_id": "mrg_2", "schema": "qvt.merge-operation/v3", "record_schema_version": 3,
             "required_wave": "A3", "legacy_mode": "archive"},
        ),
    ],
)
def test_record_context_dict(context, expected):
    error = raised(INVALID_REQUEST, "m", None, None, context)
    assert error.record_context == expected
    assert list(error.record_context) == list(expected)


def test_fault_exception_is_not_an_exception():
    with pytest.raises(BaseException) as info:
        testing.raise_fault("operation state poisoned")
    fault_type = type(info.value)
    assert fault_type.__bases__ == (BaseException,)
    assert not isinstance(info.value, Exception)
    assert str(info.value) == "operation state poisoned"


def test_response_meta_cbor_holds_the_gathered_metadata():
    import cbor2

    with pytest.raises(RuntimeError) as info:
        testing.raise_model_error(INVALID_REQUEST, "push failed", None, None, None, "r1")
    error = info.value
    assert list(vars(error)) == [
        "code", "member_id", "member_path", "target_kind", "detail", "machine_message", "response_meta_cbor",
        "record_context",
    ]
    meta = cbor2.loads(error.response_meta_cbor)
    assert sorted(meta) == list(range(1, 9))
    assert meta[1] == "r1"
    assert meta[5] == "op_r1"
    assert meta[6] is None


def terminal_controls(text):
    """The characters of `text` a terminal acts on: control characters but tab and newline, DEL, C1."""
    return [c for c in text if (ord(c) < 0x20 and c not in "\t\n") or 0x7F <= ord(c) < 0xA0]


def test_an_error_text_is_escaped_where_it_is_made_so_no_byte_of_it_drives_a_terminal():
    error = raised(INVALID_REQUEST, "root '/tmp/ws\x1b]0;title\x07' \x9b2J and\ttab\nline")
    assert error.machine_message == "root '/tmp/ws\\033]0;title\\007' \\302\\2332J and\ttab\nline"
    assert terminal_controls(str(error)) == []


@pytest.mark.parametrize("method", ["ls", "status", "list_snapshots", "branch", "stash", "materialize", "pull_head"])
def test_a_root_holding_control_bytes_is_echoed_escaped_by_every_command(tmp_path, method):
    root = tmp_path / "ws\x1b]0;title\x07"
    root.mkdir()
    body = encode({1: meta(request_id("escroot"), workspace={1: str(root / "missing"), 2: None}), **BODIES[method]})
    with pytest.raises(RuntimeError) as info:
        call(method, body)
    text = info.value.machine_message
    assert terminal_controls(text) == [], text
    # The root is shown as every name is: quoted as Git quotes a path, its control bytes escaped.
    assert "ws\\033]0;title\\a/missing" in text, text
