#!/usr/bin/env python3
"""Fail when an area under src/ depends on an area listed after it.

Every folder named in --areas (in dependency order) is one static library; an area may use
itself and the areas listed before it, and the --top folder (the extension module) may use them
all. A dependency shows up three ways in the sources, and each is checked:

  * a quoted or angled include whose path lies in a later area (or in the top folder);
  * a namespace of a later area opened in the file, typically to forward-declare one of its types;
  * a name qualified by a later area's namespace: `qvt::<area>::X`, or the short `<area>::X`
    that code inside `namespace qvt` writes.

The short form is only trusted when it cannot mean something else: comments and string literals
are blanked first, a name that the area itself declares as a nested namespace (`detail`,
`store`, ...) or that the file aliases is never taken for an area, and the reference must sit
inside `namespace qvt` (or a file that says `using namespace qvt`).

An area's `detail/` folders are private to it: an include that reaches into another area's
`detail/` is reported even when that area comes first (what several areas need belongs in a
public header). A quoted include that names no area, no top-folder path and no known library is
reported too,
as is a source file that lies under src/ but in no listed area: either would let a dependency
slip past this check unseen.

Standard library only: CTest runs this with the interpreter the module is built for.
"""

from __future__ import annotations

import argparse
import bisect
import re
import sys
from dataclasses import dataclass, field
from pathlib import Path

SOURCE_SUFFIXES = {".hpp", ".cpp", ".h", ".hh", ".cc", ".cxx", ".ipp", ".inl"}

# First path components of quoted includes that belong to libraries, not to this project.
DEFAULT_LIBRARY_PREFIXES = ("git2", "openssl", "sys", "gtest", "gmock")

# Sub-namespaces of std that share a name with an area: with `using namespace std` in force,
# `filesystem::path` means the standard one.
STD_NAMESPACES = {
    "chrono", "execution", "filesystem", "literals", "numbers", "placeholders", "pmr", "ranges",
    "regex_constants", "rel_ops", "this_thread", "views",
}

ROOT_NAMESPACE = "qvt"
CHAR_PREFIXES = {"u8", "u", "U", "L"}
RAW_PREFIXES = {"R", "u8R", "uR", "UR", "LR"}
# Words that can stand right before a `::name` without being a scope of it (`return ::open(...)`).
KEYWORDS = {
    "return", "co_return", "co_yield", "case", "else", "throw", "new", "delete", "sizeof",
    "typename", "template", "using", "friend", "const", "constexpr", "static", "inline", "extern",
    "virtual", "explicit", "operator", "and", "or", "not", "do", "goto", "alignof", "noexcept",
    "decltype", "struct", "class", "enum", "union", "volatile", "mutable", "co_await",
}


# --- lexing -----------------------------------------------------------------------------------

def blank_comments_and_strings(text: str) -> str:
    """Return `text` with comment bodies and literal contents replaced by spaces.

    Offsets and newlines are kept, so a position in the result is the same line and column in
    the original; the quote characters stay, which lets include paths be read back from `text`.
    """
    out = list(text)
    n = len(text)
    i = 0

    def blank(start: int, end: int) -> None:
        for k in range(start, min(end, n)):
            if out[k] != "\n":
                out[k] = " "

    def word_before(pos: int) -> str:
        k = pos
        while k > 0 and (text[k - 1].isalnum() or text[k - 1] == "_"):
            k -= 1
        return text[k:pos]

    while i < n:
        c = text[i]
        nxt = text[i + 1] if i + 1 < n else ""
        if c == "/" and nxt == "/":
            end = i + 2
            while end < n and text[end] != "\n":
                # A backslash-newline carries a line comment onto the next line.
                if text[end] == "\\" and end + 1 < n and text[end + 1] == "\n":
                    end += 2
                    continue
                end += 1
            blank(i, end)
            i = end
        elif c == "/" and nxt == "*":
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            blank(i, end)
            i = end
        elif c == '"':
            if word_before(i) in RAW_PREFIXES:
                open_paren = text.find("(", i + 1)
                delimiter = text[i + 1:open_paren] if open_paren >= 0 else ""
                if open_paren < 0 or len(delimiter) > 16 or any(ch in delimiter for ch in ' \\\n)"'):
                    i += 1
                    continue
                close = text.find(")" + delimiter + '"', open_paren + 1)
                end = n if close < 0 else close + len(delimiter) + 1
                blank(i + 1, end)
                i = end + 1
            else:
                end = i + 1
                while end < n and text[end] not in '"\n':
                    end += 2 if text[end] == "\\" else 1
                blank(i + 1, end)
                i = end + 1
        elif c == "'":
            before = word_before(i)
            if before and before not in CHAR_PREFIXES:
                # A digit separator (1'000'000), not a character literal.
                i += 1
                continue
            end = i + 1
            while end < n and text[end] not in "'\n":
                end += 2 if text[end] == "\\" else 1
            blank(i + 1, end)
            i = end + 1
        else:
            i += 1
    return "".join(out)


def blank_directives(text: str) -> str:
    """Blank preprocessor lines (with their continuations) so macro bodies cannot unbalance braces."""
    lines = text.split("\n")
    continuing = False
    for index, line in enumerate(lines):
        if continuing or line.lstrip().startswith("#"):
            continuing = line.endswith("\\")
            lines[index] = " " * len(line)
    return "\n".join(lines)


TOKEN_RE = re.compile(r"[A-Za-z_]\w*|::|[{}();=<>\[\]]|\S")
INCLUDE_RE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])', re.MULTILINE)


@dataclass
class Token:
    text: str
    pos: int


@dataclass
class NamespaceOpen:
    path: tuple[str, ...]        # the full namespace, e.g. ("qvt", "protocol")
    enclosing: tuple[str, ...]   # what was open around it
    pos: int


@dataclass
class QualifiedName:
    parts: tuple[str, ...]       # identifiers of `a::b::c`, in order
    rooted: bool                 # written `::a::b`
    scope: tuple[str, ...]       # namespace the reference sits in
    pos: int


@dataclass
class Include:
    path: str
    quoted: bool
    pos: int


@dataclass
class ParsedFile:
    rel: str                     # path relative to the source root, with forward slashes
    path: Path
    line_starts: list[int]
    includes: list[Include] = field(default_factory=list)
    openings: list[NamespaceOpen] = field(default_factory=list)
    names: list[QualifiedName] = field(default_factory=list)
    using_directives: list[tuple[str, ...]] = field(default_factory=list)
    aliases: set[str] = field(default_factory=set)

    def line_of(self, pos: int) -> int:
        return bisect.bisect_right(self.line_starts, pos)


def parse_file(path: Path, rel: str) -> ParsedFile:
    text = path.read_text(encoding="utf-8", errors="replace")
    code = blank_comments_and_strings(text)
    parsed = ParsedFile(rel=rel, path=path,
                        line_starts=[0] + [m.end() for m in re.finditer("\n", text)])

    for match in INCLUDE_RE.finditer(code):
        opener = match.group(1)
        closer = '"' if opener == '"' else ">"
        start = match.end()
        end = text.find(closer, start)
        newline = text.find("\n", start)
        if end < 0 or (0 <= newline < end):
            continue
        parsed.includes.append(Include(text[start:end].strip(), opener == '"', match.start(1)))

    tokens = [Token(m.group(0), m.start()) for m in TOKEN_RE.finditer(blank_directives(code))]
    _walk_tokens(tokens, parsed)
    return parsed


def _walk_tokens(tokens: list[Token], parsed: ParsedFile) -> None:
    """Track which namespace each token sits in; record openings, aliases and qualified names."""
    # One entry per open brace: the namespace names it opened, or None for any other block.
    stack: list[tuple[str, ...] | None] = []
    scope: tuple[str, ...] = ()

    def current_scope() -> tuple[str, ...]:
        names: list[str] = []
        for frame in stack:
            if frame:
                names.extend(frame)
        return tuple(names)

    def is_identifier(index: int) -> bool:
        return 0 <= index < len(tokens) and (tokens[index].text[0].isalpha() or tokens[index].text[0] == "_")

    def is_name(index: int) -> bool:
        return is_identifier(index) and tokens[index].text not in KEYWORDS

    i = 0
    count = len(tokens)
    while i < count:
        tok = tokens[i].text
        if tok == "{":
            stack.append(None)
            i += 1
            continue
        if tok == "}":
            if stack:
                stack.pop()
            scope = current_scope()
            i += 1
            continue
        if tok == "namespace":
            after_using = i > 0 and tokens[i - 1].text == "using"
            j = i + 1
            names: list[str] = []
            while j < count and (is_identifier(j) or tokens[j].text == "::"):
                if is_identifier(j) and tokens[j].text != "inline":
                    names.append(tokens[j].text)
                j += 1
            if j < count and tokens[j].text == "[":
                # namespace [[deprecated]] name { ... }
                depth = 0
                while j < count:
                    if tokens[j].text == "[":
                        depth += 1
                    elif tokens[j].text == "]":
                        depth -= 1
                        if depth == 0:
                            j += 1
                            break
                    j += 1
                while j < count and (is_identifier(j) or tokens[j].text == "::"):
                    if is_identifier(j):
                        names.append(tokens[j].text)
                    j += 1
            terminator = tokens[j].text if j < count else ""
            if after_using:
                parsed.using_directives.append(tuple(names))
                # The named namespace is also a reference: let the qualified-name scan see it.
                i += 1
                continue
            if terminator == "{":
                stack.append(tuple(names))
                new_scope = current_scope()
                parsed.openings.append(NamespaceOpen(new_scope, scope, tokens[i].pos))
                scope = new_scope
                i = j + 1
                continue
            if terminator == "=" and len(names) == 1:
                parsed.aliases.add(names[0])
                i = j + 1
                continue
            i = j
            continue
        if is_name(i) and i + 1 < count and tokens[i + 1].text == "::":
            prev = tokens[i - 1].text if i > 0 else ""
            prevprev_is_name = i >= 2 and (is_name(i - 2) or tokens[i - 2].text == ">")
            if prev == "::" and prevprev_is_name:
                i += 1  # the tail of a chain that started earlier
                continue
            rooted = prev == "::"
            parts = [tok]
            j = i + 1
            while j + 1 < count and tokens[j].text == "::" and is_identifier(j + 1):
                if tokens[j + 1].text != "template":
                    parts.append(tokens[j + 1].text)
                j += 2
            parsed.names.append(QualifiedName(tuple(parts), rooted, scope, tokens[i].pos))
            i = j
            continue
        i += 1


# --- areas ------------------------------------------------------------------------------------

@dataclass
class Area:
    name: str                    # folder under src/, e.g. "commands/framework"
    rank: int
    namespace: tuple[str, ...]   # ("commands", "framework")


class Layering:
    def __init__(self, areas: list[str], top: str, library_prefixes: tuple[str, ...]):
        self.areas = [Area(name, rank, tuple(name.split("/"))) for rank, name in enumerate(areas)]
        self.top = Area(top, len(areas), (top,))
        self.library_prefixes = set(library_prefixes)
        self.by_namespace = {area.namespace: area for area in self.areas + [self.top]}
        self.first_components = {area.namespace[0] for area in self.by_namespace.values()}

    def area_of_path(self, parts: tuple[str, ...]) -> Area | None:
        """The deepest area whose folder (or namespace) is a prefix of `parts`."""
        for length in range(len(parts), 0, -1):
            area = self.by_namespace.get(parts[:length])
            if area is not None and area is not self.top:
                return area
        return None

    def area_of_namespace(self, parts: tuple[str, ...]) -> Area | None:
        """Like area_of_path, but the top folder's namespace counts too."""
        for length in range(len(parts), 0, -1):
            area = self.by_namespace.get(parts[:length])
            if area is not None:
                return area
        return None


@dataclass(order=True)
class Violation:
    rel: str
    line: int
    message: str

    def __str__(self) -> str:
        return f"{self.rel}:{self.line}: {self.message}"


def normalise(parts: list[str]) -> tuple[str, ...] | None:
    out: list[str] = []
    for part in parts:
        if part in ("", "."):
            continue
        if part == "..":
            if not out:
                return None
            out.pop()
        else:
            out.append(part)
    return tuple(out)


class Checker:
    def __init__(self, root: Path, layering: Layering):
        self.root = root
        self.src = root / "src"
        self.layering = layering
        self.violations: list[Violation] = []
        self.files_checked = 0

    def report(self, parsed: ParsedFile, pos: int, message: str) -> None:
        self.violations.append(Violation(parsed.rel, parsed.line_of(pos), message))

    # Includes ---------------------------------------------------------------------------------

    def include_target(self, parsed: ParsedFile, include: Include) -> tuple[str, Area | None]:
        """Classify an include as ("area", area), ("library", None) or ("unknown", None)."""
        kind, area, _ = self.resolve_include(parsed, include)
        return kind, area

    def resolve_include(self, parsed: ParsedFile, include: Include
                        ) -> tuple[str, Area | None, tuple[str, ...]]:
        """include_target, with the folder under src/ (or the top folder) the include lies in."""
        layering = self.layering
        parts = include.path.replace("\\", "/").split("/")
        if include.quoted:
            # The compiler looks next to the including file first.
            here = parsed.path.parent
            local = normalise(list(here.relative_to(self.root).parts) + parts)
            if local is not None and ((self.root / Path(*local)).is_file() or parts[0] == ".."):
                if local[:1] == ("src",):
                    area = layering.area_of_path(local[1:-1])
                    return ("area", area, local[1:-1]) if area else ("unknown", None, ())
                if local[:1] == (layering.top.name,):
                    return "area", layering.top, local[:-1]
                return "unknown", None, ()
        if len(parts) == 1:
            # Next to the includer, generated, or a library's single header.
            return "library", None, ()
        clean = normalise(parts)
        if clean is None:
            return "unknown", None, ()
        area = layering.area_of_path(clean[:-1])
        if area is not None:
            return "area", area, clean[:-1]
        if clean[0] == layering.top.name:
            return "area", layering.top, clean[:-1]
        if not include.quoted or clean[0] in layering.library_prefixes:
            return "library", None, ()
        return "unknown", None, ()

    def check_includes(self, parsed: ParsedFile, area: Area) -> None:
        for include in parsed.includes:
            kind, target, folder_parts = self.resolve_include(parsed, include)
            spelled = f'#include "{include.path}"' if include.quoted else f"#include <{include.path}>"
            if kind == "unknown" and include.quoted:
                folder = self._stray_folder(tuple(include.path.split("/")[:-1]))
                self.report(parsed, include.pos, f"{area.name} uses unlisted '{folder}' ({spelled})")
            elif kind == "area" and target is not None and target.rank > area.rank:
                self.report(parsed, include.pos, f"{area.name} uses {target.name} ({spelled})")
            elif (kind == "area" and target is not None and target is not area
                  and "detail" in folder_parts[len(target.namespace):]):
                self.report(parsed, include.pos,
                            f"{area.name} uses {target.name}'s private detail/ ({spelled})")

    # Namespaces -------------------------------------------------------------------------------

    def qvt_area(self, path: tuple[str, ...]) -> Area | None:
        if len(path) < 2 or path[0] != ROOT_NAMESPACE:
            return None
        return self.layering.area_of_namespace(path[1:])

    def nested_names(self, files: list[ParsedFile]) -> set[str]:
        """Namespaces the given files declare below an area's own (detail, store, ...)."""
        names: set[str] = set()
        for parsed in files:
            for opening in parsed.openings:
                path = opening.path
                if path[:1] != (ROOT_NAMESPACE,):
                    names.update(path)
                    continue
                owner = self.layering.area_of_namespace(path[1:])
                skip = 1 + (len(owner.namespace) if owner else 0)
                names.update(path[skip:])
        return names

    def check_namespaces(self, parsed: ParsedFile, area: Area, own_nested: set[str],
                         nested_by_area: dict[str, set[str]]) -> None:
        layering = self.layering
        for opening in parsed.openings:
            target = self.qvt_area(opening.path)
            if target is None or target.rank <= area.rank:
                continue
            if self.qvt_area(opening.enclosing) is target:
                continue  # already reported where the area's namespace was entered
            spelled = "::".join(opening.path[:1 + len(target.namespace)])
            self.report(parsed, opening.pos, f"{area.name} uses {target.name} (opens namespace {spelled})")

        # Names the file may mean by a short `x::` other than an area.
        shadowing = set(own_nested) | parsed.aliases
        using_std = ("std",) in parsed.using_directives
        using_qvt = False
        for directive in parsed.using_directives:
            if directive == (ROOT_NAMESPACE,):
                using_qvt = True
            used = self.qvt_area(directive)
            if used is not None:
                shadowing |= nested_by_area.get(used.name, set())
        if using_std:
            shadowing |= STD_NAMESPACES

        for name in parsed.names:
            parts = name.parts
            if parts[0] == ROOT_NAMESPACE:
                target = layering.area_of_namespace(parts[1:])
                if target is not None and target.rank > area.rank:
                    self.report(parsed, name.pos, f"{area.name} uses {target.name} (names {'::'.join(parts)})")
                continue
            if name.rooted or (parts[0] not in layering.first_components
                               and not self._could_be_nested_area(parts[0])):
                continue
            if parts[0] in shadowing:
                continue
            in_qvt = name.scope[:1] == (ROOT_NAMESPACE,)
            if not (in_qvt or using_qvt):
                continue
            target = self._resolve_short(name)
            if target is not None and target.rank > area.rank:
                self.report(parsed, name.pos, f"{area.name} uses {target.name} (names {'::'.join(parts)})")

    def _stray_folder(self, folder: tuple[str, ...]) -> str:
        """The shortest prefix of `folder` that no listed area lies in or under."""
        for length in range(1, len(folder) + 1):
            prefix = folder[:length]
            if not any(area.namespace[:length] == prefix for area in self.layering.areas):
                return "/".join(prefix)
        return "/".join(folder)

    def _could_be_nested_area(self, first: str) -> bool:
        """True when `first` is a later component of a nested area (framework in commands/framework)."""
        return any(first in area.namespace[1:] for area in self.layering.areas)

    def _resolve_short(self, name: QualifiedName) -> Area | None:
        """The area a short `a::b::X` reaches from its enclosing namespaces, innermost first.

        Only a match where the written name supplies at least the area's last component counts:
        `framework::X` inside qvt::commands reaches commands/framework, but `detail::X` inside
        qvt::protocol is just protocol's own detail namespace.
        """
        scope = name.scope if name.scope[:1] == (ROOT_NAMESPACE,) else (ROOT_NAMESPACE,)
        for length in range(len(scope), 0, -1):
            outer = scope[:length]
            full = outer[1:] + name.parts
            target = self.layering.area_of_namespace(full)
            if target is None:
                continue
            reached_by_written_name = len(target.namespace) > len(outer) - 1
            has_member = len(full) > len(target.namespace)
            if reached_by_written_name and has_member:
                return target
        return None

    # Driver -----------------------------------------------------------------------------------

    def run(self) -> None:
        layering = self.layering
        owned: dict[str, list[ParsedFile]] = {area.name: [] for area in layering.areas}
        top_files: list[ParsedFile] = []

        # Files in no listed area, by their top folder under src/: one report per folder.
        stray: dict[str, list[str]] = {}
        if self.src.is_dir():
            for path in sorted(self.src.rglob("*")):
                if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                    continue
                rel_parts = path.relative_to(self.src).parts
                rel = path.relative_to(self.root).as_posix()
                area = layering.area_of_path(rel_parts[:-1])
                if area is None:
                    stray.setdefault(self._stray_folder(rel_parts[:-1]), []).append(rel)
                    continue
                owned[area.name].append(parse_file(path, rel))
                self.files_checked += 1
        for folder, files in sorted(stray.items()):
            self.violations.append(Violation(
                files[0], 1, f"{folder} is in no listed area ({len(files)} file(s) under src/{folder} "
                f"escape this check)" if folder else f"src/ itself is in no area ({len(files)} file(s))"))

        top_dir = self.root / layering.top.name
        if top_dir.is_dir():
            for path in sorted(top_dir.rglob("*")):
                if path.suffix in SOURCE_SUFFIXES and path.is_file():
                    top_files.append(parse_file(path, path.relative_to(self.root).as_posix()))
                    self.files_checked += 1

        nested_by_area = {name: self.nested_names(files) for name, files in owned.items()}
        for area in layering.areas:
            for parsed in owned[area.name]:
                self.check_includes(parsed, area)
                self.check_namespaces(parsed, area, nested_by_area[area.name], nested_by_area)
        for parsed in top_files:
            self.check_includes(parsed, layering.top)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source-root", required=True, type=Path,
                        help="project root holding src/ and the top folder")
    parser.add_argument("--areas", required=True, nargs="+", metavar="AREA",
                        help="folders under src/, lowest first (nested ones as commands/framework)")
    parser.add_argument("--top", default="native",
                        help="folder beside src/ that may use every area (default: native)")
    parser.add_argument("--library-prefix", action="append", default=[], metavar="DIR",
                        help="another first include-path component that names a library")
    args = parser.parse_args(argv)

    areas = [area.strip("/") for area in args.areas if area.strip("/")]
    duplicates = sorted({area for area in areas if areas.count(area) > 1})
    if duplicates:
        parser.error(f"areas listed twice: {', '.join(duplicates)}")
    if args.top in areas:
        parser.error(f"the top folder '{args.top}' is also listed as an area")
    root = args.source_root.resolve()
    if not (root / "src").is_dir():
        parser.error(f"{root / 'src'} is not a directory")

    layering = Layering(areas, args.top, DEFAULT_LIBRARY_PREFIXES + tuple(args.library_prefix))
    checker = Checker(root, layering)
    checker.run()

    unique = sorted({(v.rel, v.line, v.message): v for v in checker.violations}.values())
    for violation in unique:
        print(violation)
    if unique:
        print(f"layering: {len(unique)} violation(s) in {checker.files_checked} files", file=sys.stderr)
        return 1
    print(f"layering: {checker.files_checked} files in {len(areas)} areas and {args.top}/ "
          f"depend only on areas listed before them")
    return 0


if __name__ == "__main__":
    sys.exit(main())
