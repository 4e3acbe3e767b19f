/*
 * Builds the text of the managed agents file, tells qvt's own copies from edited ones, and adds
 * the reference sentence to the user's agents file. The managed text carries a digest of its body
 * in its first line; `is_trusted_managed_file` recomputes that digest from the text on disk, so
 * the builder and the check must agree on the layout byte for byte.
 * `preflight_workspace_bootstrap_files_in` joins the checks and has to run before the first write:
 * it refuses linked directories, then files that cannot be read or hold unforced edits. The code
 * here reads and returns texts or errors; writing is left to the caller.
 */
#include "records/conf_integrity.hpp"
#include "base/hex.hpp"
#include "base/strings.hpp"
#include "records/text_files.hpp"
#include "commands/membership/workspace_bootstrap.hpp"

namespace qvt::commands::membership {

namespace {

// Its digest is part of every trusted header, so any change here makes older copies "another
// build's" files: still trusted, replaced without force.
constexpr std::string_view agents_body = R"md(# QVT Workspace

This repository is the root of a QVT workspace. QVT is a multi-repository workspace tool: the
root repository records which member repositories belong to the workspace and pins the state
each of them should be in.

Use `qvt status` for workspace-wide status, `qvt add` to stage and `qvt commit` to commit across
members. Do not loop `git status`, `git add` or `git commit` over the member directories by hand.

## Workspace Integrity

Change the workspace structure only through the `qvt` command line. Hand edits under `qvt.conf/`
are forbidden: qvt records a digest of those files and refuses structural commands while an
uncommitted hand edit is present.

- Never edit `qvt.conf/qvt.yml`, `qvt.conf/qvt.lock.yml` or anything else under `qvt.conf/`.
- Add, remove or re-point members with `qvt repo <add|clone|create|detach|attach|sync>`.
- There is no rename or move verb: detach the member, then add it again at the new path or name.
- If hand edits were already made, revert them and redo the change with the equivalent command,
  or accept the current state with `qvt init --update --force`. Add `--commit` to commit the
  accepted configuration and the updated bootstrap files together; unrelated staged work stays
  staged.
- `--force` there both overwrites a locally edited `AGENTS_QVT.md` and accepts the current
  `qvt.conf` state.
- Never edit this file by hand. Agent instructions change through the template and
  `qvt init --update`.

## Searching a Workspace

Member directories are listed in the root's `.git/info/exclude`. A tool that honours Git ignore
rules skips every member when it runs at the root, so a search there finds nothing and does not
say so.

- Treat a search from the root that finds nothing as inconclusive until it is repeated with
  `rg -uu` or inside a member.
- Search with `rg -uu` from the root, or change into a member directory first.
- `qvt forall -- <cmd>` runs a command once per member, under that member's own ignore rules.

## Installing qvt

From the latest release:

```sh
curl -fsSL <qvt-release-url>/install.sh | sh
```

From source:

```sh
git clone <qvt-source-url> qvt && pip install ./qvt
```

If the workspace is not cloned yet:

```sh
qvt clone <workspace-git-url> [directory]
```

If this root repository is already cloned:

```sh
qvt materialize --lock
qvt status
```

Docs:

- `qvt --help`
- Quick start: the "Quick Start" page of the qvt documentation
- Full documentation: the qvt documentation site
)md";

}  // namespace

std::string_view managed_agents_qvt_body() { return agents_body; }

// The digest covers the body alone, not the header line or the blank line after it, so the check
// has to strip both before it hashes.
model::Result<std::string> managed_agents_qvt_contents() {
    std::string text(managed_header_prefix);
    text += QVT_TRY(records::conf_integrity::sha256_hex(base::bytes_of(agents_body)));
    text += managed_header_suffix;
    // The first newline ends the header line and the second makes the blank line that the check
    // drops; a third would be hashed as body and fail the digest check.
    text += "\n\n";
    text += agents_body;
    return text;
}

// Compares the header's digest with the text's own body, not with `agents_body`: an unedited copy
// written with another body still passes, while an edited body does not. A malformed header gives
// false; an error comes only from the hashing.
model::Result<bool> is_trusted_managed_file(std::string_view text) {
    const std::size_t line_end = text.find('\n');
    std::string_view header = text.substr(0, line_end);
    // Without a newline `line_end` is npos, and npos + 1 wraps to 0, which would take the whole
    // text, header included, for the body.
    std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : text.substr(line_end + 1);
    // A header line that ends in CRLF keeps its carriage return after the split, and that one
    // character would fail the exact length test below.
    while (!header.empty() && header.back() == '\r') {
        header.remove_suffix(1);
    }
    // At most one blank line is dropped, as one is written. A missing one is accepted; further
    // ones count as body and change the digest.
    if (rest.starts_with("\r\n")) {
        rest.remove_prefix(2);
    } else if (rest.starts_with("\n")) {
        rest.remove_prefix(1);
    }
    constexpr std::size_t digest_length = 64;
    // The exact length keeps prefix and suffix from overlapping in a short header and keeps the
    // `substr` below in range. A header with 63 digits between them is rejected here.
    if (header.size() != managed_header_prefix.size() + digest_length + managed_header_suffix.size() ||
        !header.starts_with(managed_header_prefix) || !header.ends_with(managed_header_suffix)) {
        return false;
    }
    const std::string_view digest = header.substr(managed_header_prefix.size(), digest_length);
    if (!base::is_hex(digest)) {
        return false;
    }
    // Hex digits mean the same in either case, so a header with `AB` matches a computed `ab`.
    return base::equal_ignoring_ascii_case(QVT_TRY(records::conf_integrity::sha256_hex(base::bytes_of(rest))), digest);
}

// Gives the whole new text, or nullopt when the sentence is already there and nothing needs
// writing. A missing file and an empty one are treated alike: the result is just the sentence and
// a newline.
std::optional<std::string> agents_with_qvt_reference(const std::optional<std::string>& existing) {
    const std::string text = existing.value_or("");
    std::size_t start = 0;
    // `<=` lets the loop run once for an empty text and once for the empty piece after a final
    // newline: for `a\n` the second pass starts at 2, finds no newline and leaves through `last`.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string::npos;
        std::string_view line(text.data() + start, (last ? text.size() : end) - start);
        if (!last && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        // The whole trimmed line has to match; the sentence inside a longer line does not count as
        // the reference.
        if (base::trim(line) == agents_reference_sentence) {
            return std::nullopt;
        }
        if (last) {
            break;
        }
        start = end + 1;
    }
    std::string updated = text;
    if (!updated.empty()) {
        // Puts a blank line before the sentence: `a` becomes `a\n` here and `a\n\n` in the next
        // step, `a\n` needs only the next step, and `a\n\n` stays as it is.
        if (!updated.ends_with('\n')) {
            updated += '\n';
        }
        if (!updated.ends_with("\n\n")) {
            updated += '\n';
        }
    }
    updated += agents_reference_sentence;
    updated += '\n';
    return updated;
}

namespace {

// The directories below the root that the bootstrap writes its files into (`.claude`), each looked
// at without following a link: a link there (one a commit brought, say) would carry the write,
// and the removal of a stopped write's temporaries, to wherever it leads.
model::Result<void> refuse_linked_bootstrap_directories_in(const filesystem::FileSystem& fs,
                                                           const std::filesystem::path& root) {
    for (std::string_view file : {agents_qvt_file, agents_file, claude_settings_file}) {
        std::filesystem::path directory = root;
        const std::filesystem::path relative(file);
        // Walked from the root downwards, so a link is met before anything beneath it is asked
        // about. A file directly in the root has an empty parent path and needs no step.
        for (const std::filesystem::path& component : relative.parent_path()) {
            directory /= component;
            auto kind = fs.kind(directory);
            if (!kind) {
                if (kind.error().kind() == filesystem::IoErrorKind::NotFound) {
                    // Below a missing directory there is nothing to look at. This leaves only the
                    // inner loop; the next file is still checked.
                    break;
                }
                return std::unexpected(filesystem::io_error(kind.error()));
            }
            if (*kind == filesystem::FsKind::Directory) {
                continue;
            }
            const std::string what = *kind == filesystem::FsKind::Symlink ? "a symbolic link" : "not a directory";
            return model::fail(model::ErrorCode::PathEscape,
                               "'" + base::shown_name(directory.string()) + "' is " + what +
                                   "; the directories the workspace's agent files are written into are never "
                                   "followed through a link, so nothing was read there and nothing was changed; put "
                                   "a directory of its own in its place (or remove it) and run the command again");
        }
    }
    return {};
}

}  // namespace

// `force` lifts only the refusal of local edits; linked directories and read failures stop a
// forced run too.
model::Result<void> preflight_workspace_bootstrap_files_in(const filesystem::FileSystem& fs,
                                                           const std::filesystem::path& root, bool force) {
    // Comes before the reads, so that the error's promise that nothing was read or changed there
    // holds.
    QVT_TRY(refuse_linked_bootstrap_directories_in(fs, root));
    const std::optional<std::string> managed = QVT_TRY(records::read_optional_text_in(fs, root / agents_qvt_file));
    // A missing file, a forced run and a text equal to this build's pass without a look at the
    // header; the digest check is for copies that differ from the current text.
    if (managed && !force && *managed != QVT_TRY(managed_agents_qvt_contents()) &&
        !QVT_TRY(is_trusted_managed_file(*managed))) {
        return model::fail(model::ErrorCode::PermissionDenied,
                           "AGENTS_QVT.md has local edits or is missing a trusted qvt-managed-file header; "
                           "rerun with --force to overwrite");
    }
    // The text is dropped: the call is made for its error, so that an unreadable file stops the
    // run before anything is written.
    QVT_TRY(records::read_optional_text_in(fs, root / agents_file));
    return {};
}

}  // namespace qvt::commands::membership
