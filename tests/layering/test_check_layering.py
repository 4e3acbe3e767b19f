"""The layering scan, run on small source trees built for each case."""

from __future__ import annotations

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "cmake" / "check_layering.py"
AREAS = ["base", "model", "protocol", "records", "commands/framework", "commands/membership"]

# A tree that respects the order: every case adds or replaces files on top of it.
CLEAN_TREE = {
    "src/base/text.hpp": """
        #pragma once
        #include <string>
        namespace qvt::base {
        std::string trim(std::string text);
        }
    """,
    "src/model/error.hpp": """
        #pragma once
        #include "base/text.hpp"
        #include "model/detail/codes.hpp"
        namespace qvt::model {
        struct ModelError { int code; };
        inline std::string label() { return base::trim("x"); }
        }
    """,
    "src/model/detail/codes.hpp": """
        #pragma once
        #include "names.hpp"
        namespace qvt::model::detail { inline constexpr int first = 1'000; }
    """,
    "src/model/detail/names.hpp": "#pragma once\n",
    "src/protocol/meta.hpp": """
        #pragma once
        #include "model/error.hpp"
        #include <git2.h>
        #include "git2/oid.h"
        namespace qvt {
        namespace protocol {
        struct ResponseMeta { model::ModelError error; qvt::base::Unused* unused; };
        }
        }
    """,
    "src/records/store.hpp": """
        #pragma once
        #include "protocol/meta.hpp"
        namespace qvt::records {
        namespace p = qvt::protocol;
        struct Store { p::ResponseMeta meta; };
        }
    """,
    "src/commands/framework/invocation.hpp": """
        #pragma once
        #include "records/store.hpp"
        namespace qvt::commands::framework { struct Invocation { records::Store store; }; }
    """,
    "src/commands/membership/create.cpp": """
        #include "commands/framework/invocation.hpp"
        #include "../framework/invocation.hpp"
        namespace qvt::commands::membership {
        void create(const framework::Invocation&);
        void create(const commands::framework::Invocation&);
        }
    """,
    "native/module.cpp": """
        #include <Python.h>
        #include "commands/membership/create.hpp"
        #include "native/boundary.hpp"
        #include "provenance_line.hpp"
        namespace qvt::native { void bind() { qvt::commands::membership::create({}); } }
    """,
}

CASES = [
    pytest.param({}, [], id="clean tree"),
    pytest.param(
        {"src/model/ids.hpp": """
            #pragma once
            #include <string>
            #include "protocol/meta.hpp"
        """},
        ['src/model/ids.hpp:3: model uses protocol (#include "protocol/meta.hpp")'],
        id="upward include"),
    pytest.param(
        {"src/model/error.hpp": """
            #pragma once
            #include <memory>
            namespace qvt::protocol {
            struct ResponseMeta;
            }
            namespace qvt::model {
            struct ModelError { std::shared_ptr<protocol::ResponseMeta> meta; };
            }
        """},
        ["src/model/error.hpp:3: model uses protocol (opens namespace qvt::protocol)",
         "src/model/error.hpp:7: model uses protocol (names protocol::ResponseMeta)"],
        id="forward declaration and short name"),
    pytest.param(
        {"src/model/later.hpp": """
            #pragma once
            namespace qvt {
            namespace records {
            namespace detail { struct Row; }
            }
            }
        """},
        ["src/model/later.hpp:3: model uses records (opens namespace qvt::records)"],
        id="forward declaration nested one namespace at a time"),
    pytest.param(
        {"src/model/convert.cpp": """
            #include "model/error.hpp"
            int convert(const qvt::protocol::ResponseMeta& meta);
            using qvt::records::Store;
            int code() { return ::qvt::protocol::code; }
        """},
        ["src/model/convert.cpp:2: model uses protocol (names qvt::protocol::ResponseMeta)",
         "src/model/convert.cpp:3: model uses records (names qvt::records::Store)",
         "src/model/convert.cpp:4: model uses protocol (names qvt::protocol::code)"],
        id="fully qualified names"),
    pytest.param(
        {"src/protocol/aliases.cpp": """
            namespace r = ::qvt::records;
            using namespace qvt::commands::framework;
        """},
        ["src/protocol/aliases.cpp:1: protocol uses records (names qvt::records)",
         "src/protocol/aliases.cpp:2: protocol uses commands/framework (names qvt::commands::framework)"],
        id="alias and using-directive"),
    pytest.param(
        {"src/commands/framework/dispatch.cpp": """
            #include "commands/membership/create.hpp"
            #include "../membership/create.hpp"
            namespace qvt::commands::framework {
            void run() { membership::create({}); }
            void again() { commands::membership::create({}); }
            }
        """},
        ['src/commands/framework/dispatch.cpp:1: commands/framework uses commands/membership '
         '(#include "commands/membership/create.hpp")',
         'src/commands/framework/dispatch.cpp:2: commands/framework uses commands/membership '
         '(#include "../membership/create.hpp")',
         "src/commands/framework/dispatch.cpp:4: commands/framework uses commands/membership "
         "(names membership::create)",
         "src/commands/framework/dispatch.cpp:5: commands/framework uses commands/membership "
         "(names commands::membership::create)"],
        id="nested area reaching up to its sibling"),
    pytest.param(
        {"src/model/notes.cpp": r'''
            // protocol::ResponseMeta and qvt::records::Store are kept out of model on purpose.
            /* #include "protocol/meta.hpp"
               namespace qvt::protocol { struct ResponseMeta; } */
            namespace qvt::model {
            const char* a = "protocol::ResponseMeta";
            const char* b = R"json({"records::Store": "qvt::protocol::x"})json";
            const char c = '"'; const int d = 1'000'000;
            const char* e = "\"records::Store";
            int late = 1'000 + protocol::code;
            }
        '''},
        ["src/model/notes.cpp:9: model uses protocol (names protocol::code)"],
        id="comments and strings name nothing"),
    pytest.param(
        {"src/model/detail/records.hpp": """
            #pragma once
            namespace qvt::model::records { struct Row {}; }
        """,
         "src/model/table.cpp": """
            #include "model/detail/records.hpp"
            namespace qvt::model {
            records::Row row;
            }
        """},
        [], id="own nested namespace named like a higher area"),
    pytest.param(
        {"src/model/table.cpp": """
            namespace qvt::model {
            records::Row row;
            }
        """},
        ["src/model/table.cpp:2: model uses records (names records::Row)"],
        id="higher area name with no nested namespace of that name"),
    pytest.param(
        {"src/model/vendor_use.cpp": """
            #include <vendor/records.h>
            records::Local outside_qvt;
            namespace qvt::model { namespace x = ::records; }
        """},
        [], id="same name outside namespace qvt"),
    pytest.param(
        {"src/model/vendor_alias.cpp": """
            namespace qvt::model {
            namespace records = ::vendor::records;
            records::Local local;
            }
        """},
        [], id="alias named like a higher area"),
    pytest.param(
        {"src/base/includes.hpp": """
            #pragma once
            #include "commands/invocation.hpp"
            #include "mystery/thing.hpp"
            #include <mystery/thing.hpp>
            #include "native/boundary.hpp"
        """},
        ['src/base/includes.hpp:2: base uses unlisted \'commands\' (#include "commands/invocation.hpp")',
         'src/base/includes.hpp:3: base uses unlisted \'mystery\' (#include "mystery/thing.hpp")',
         'src/base/includes.hpp:5: base uses native (#include "native/boundary.hpp")'],
        id="unknown include paths and the top folder"),
    pytest.param(
        {"src/records/codes_use.cpp": """
            #include "model/detail/codes.hpp"
            #include "../model/detail/names.hpp"
        """,
         "src/commands/membership/detail/rows.hpp": "#pragma once\n",
         "src/commands/framework/rows_use.cpp": """
            #include "commands/membership/detail/rows.hpp"
        """,
         "native/codes_use.cpp": """
            #include "model/detail/codes.hpp"
        """},
        ['native/codes_use.cpp:1: native uses model\'s private detail/ (#include "model/detail/codes.hpp")',
         'src/commands/framework/rows_use.cpp:1: commands/framework uses commands/membership '
         '(#include "commands/membership/detail/rows.hpp")',
         'src/records/codes_use.cpp:1: records uses model\'s private detail/ (#include "model/detail/codes.hpp")',
         'src/records/codes_use.cpp:2: records uses model\'s private detail/ (#include "../model/detail/names.hpp")'],
        id="another area's detail folder"),
    pytest.param(
        {"src/stray/thing.cpp": "int x;\n", "src/stray/deep/other.cpp": "int y;\n"},
        ["src/stray/deep/other.cpp:1: stray is in no listed area (2 file(s) under src/stray escape this check)"],
        id="folder in no listed area"),
]


def write_tree(root: Path, files: dict[str, str]) -> None:
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text).lstrip("\n"))


def run_check(root: Path, areas: list[str]) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, str(SCRIPT), "--source-root", str(root), "--areas", *areas, "--top", "native"],
        capture_output=True, text=True, check=False)


@pytest.mark.parametrize(("extra", "expected"), CASES)
def test_layering(tmp_path: Path, extra: dict[str, str], expected: list[str]) -> None:
    write_tree(tmp_path, {**CLEAN_TREE, **extra})
    result = run_check(tmp_path, AREAS)
    if expected:
        assert result.returncode == 1, result.stdout + result.stderr
        assert result.stdout.splitlines() == expected
    else:
        assert result.returncode == 0, result.stdout + result.stderr
        assert result.stdout.startswith("layering: ") and "depend only on areas listed before" in result.stdout


def test_deepest_area_owns_a_nested_folder(tmp_path: Path) -> None:
    # With both `commands` and `commands/framework` listed, a file under commands/framework/
    # belongs to the nested area: it may use `commands`, and `commands` may not use it.
    write_tree(tmp_path, {
        "src/commands/response.hpp": '#include "commands/framework/invocation.hpp"\n',
        "src/commands/framework/invocation.hpp": '#include "commands/response.hpp"\n',
    })
    result = run_check(tmp_path, ["commands", "commands/framework"])
    assert result.returncode == 1
    assert result.stdout.splitlines() == [
        'src/commands/response.hpp:1: commands uses commands/framework '
        '(#include "commands/framework/invocation.hpp")']


def test_area_order_decides_the_direction(tmp_path: Path) -> None:
    # The same tree read with two areas swapped: what was clean becomes an upward include.
    write_tree(tmp_path, CLEAN_TREE)
    swapped = ["base", "protocol", "model", "records", "commands/framework", "commands/membership"]
    result = run_check(tmp_path, swapped)
    assert result.returncode == 1
    assert result.stdout.splitlines() == [
        'src/protocol/meta.hpp:2: protocol uses model (#include "model/error.hpp")',
        "src/protocol/meta.hpp:7: protocol uses model (names model::ModelError)"]


@pytest.mark.parametrize("areas", [["base", "model", "base"], ["base", "native"]], ids=["duplicate", "top listed"])
def test_bad_area_list_is_a_usage_error(tmp_path: Path, areas: list[str]) -> None:
    write_tree(tmp_path, CLEAN_TREE)
    result = run_check(tmp_path, areas)
    assert result.returncode == 2
    assert "error:" in result.stderr
