// `_qvt_core_testing`: a test-only module that raises hand-made failures through the same
// conversion code as `_qvt_core`, drives the exact replacement and removal of one workspace file,
// the checked catalog's bootstrap and the merge start's managed parents, so that Python tests can
// inspect what is left on disk.
// Never shipped; built next to the tests.

#include "checked/artifact.hpp"
#include "checked/control/merge_start.hpp"
#include "checked/crash_recovery.hpp"
#include "checked/provider/owner.hpp"
#include "git/operation_services.hpp"
#include "git/git2_repository.hpp"
#include "merge/store/lease.hpp"
#include "merge/store/record_store.hpp"
#include "merge_record/v1/validate.hpp"
#include "yaml/strict.hpp"
#include "runtime/workspace_mutator_lock.hpp"
#include "filesystem/native.hpp"
#include "native/python_boundary.hpp"
#include "protocol/envelope.hpp"

#include <array>
#include <exception>
#include <memory>

namespace {

namespace py = qvt::native::py;
namespace error = qvt::native::error;
using qvt::model::ErrorCode;
using qvt::model::MergeRecordCompatibilityContext;
using qvt::model::MergeRecordRequiredWave;
using qvt::model::ModelError;

std::optional<std::string> optional_text(PyObject* value) {
    if (value == Py_None) {
        return std::nullopt;
    }
    const char* data = PyUnicode_AsUTF8(value);
    return data != nullptr ? std::optional<std::string>(data) : std::nullopt;
}

// raise_model_error(code, message, member_id, member_path, record_context[, meta_request_id])
// `record_context` is None or (merge_id, schema, record_schema_version, required_wave, legacy_mode)
// where required_wave is the wave's position (0 for A1) or None.
PyObject* raise_model_error(PyObject*, PyObject* args) {
    int code = 0;
    const char* message = nullptr;
    PyObject* member_id = nullptr;
    PyObject* member_path = nullptr;
    PyObject* context = nullptr;
    const char* meta_request_id = nullptr;
    if (!PyArg_ParseTuple(args, "isOOO|z", &code, &message, &member_id, &member_path, &context,
                          &meta_request_id)) {
        return nullptr;
    }
    const auto error_code = qvt::model::error_code_from_wire(code);
    if (!error_code) {
        PyErr_SetString(PyExc_ValueError, "no such error code");
        return nullptr;
    }
    ModelError failure =
        ModelError(*error_code, message).with_member_fields(optional_text(member_id), optional_text(member_path));
    if (context != Py_None) {
        const char* merge_id = nullptr;
        PyObject* schema = nullptr;
        PyObject* version = nullptr;
        PyObject* wave = nullptr;
        PyObject* legacy = nullptr;
        if (!PyArg_ParseTuple(context, "sOOOO", &merge_id, &schema, &version, &wave, &legacy)) {
            return nullptr;
        }
        MergeRecordCompatibilityContext record{merge_id, optional_text(schema), std::nullopt, std::nullopt,
                                               optional_text(legacy)};
        if (version != Py_None) {
            record.record_schema_version = static_cast<std::uint32_t>(PyLong_AsUnsignedLong(version));
        }
        if (wave != Py_None) {
            record.required_wave = static_cast<MergeRecordRequiredWave>(PyLong_AsLong(wave));
        }
        failure = std::move(failure).with_record_context(std::move(record));
    }
    if (meta_request_id != nullptr) {
        qvt::protocol::ResponseMeta meta;
        meta.request_id = meta_request_id;
        meta.schema_version = "1";
        meta.action = qvt::protocol::ActionKind::Push;
        meta.aggregate_status = qvt::protocol::AggregateStatus::Failed;
        meta.operation_id = "op_" + std::string(meta_request_id);
        failure = qvt::protocol::with_response_meta(std::move(failure), std::move(meta));
    }
    return py::raise(error::model(std::move(failure)));
}

PyObject* raise_fault(PyObject*, PyObject* args) {
    const char* text = nullptr;
    if (!PyArg_ParseTuple(args, "s", &text)) {
        return nullptr;
    }
    return py::raise(error::fault(text));
}

// The exact mutations of one file under a workspace root, as the merge engine makes them for
// its root artifacts, so that a Python test can drive them and look at what is on disk. Each
// returns None or raises the failure as `_qvt_core` raises a ModelError.
using py::Arg;
using py::Param;
using py::ParamKind;

template <typename Work>
PyObject* checked_call(Work&& work) {
    qvt::model::Result<void> result;
    try {
        PyThreadState* state = PyEval_SaveThread();
        try {
            result = work(*qvt::filesystem::NativeFileSystem::create());
        } catch (...) {
            PyEval_RestoreThread(state);
            throw;
        }
        PyEval_RestoreThread(state);
    } catch (const std::exception& caught) {
        return py::raise(error::fault(caught.what()));
    }
    if (!result) {
        return py::raise(error::model(std::move(result).error()));
    }
    Py_RETURN_NONE;
}

qvt::model::Result<qvt::checked::CheckedArtifact> acquire(const qvt::filesystem::FileSystem& fs, const Arg& root,
                                                          const Arg& relative) {
    return qvt::checked::CheckedArtifact::acquire_with_escape_in(
        fs, {qvt::checked::CatalogPrivateLocationV1::Workspace, root.text}, relative.text,
        ErrorCode::MergeRecoveryRequired, "workspace artifact '" + relative.text + "'", true);
}

constexpr std::array<Param, 4> replace_params{{
    {"root", ParamKind::Text, true, false},
    {"relative", ParamKind::Text, true, false},
    {"source", ParamKind::Bytes, true, true},
    {"goal", ParamKind::Bytes, true, false},
}};

// checked_replace_exact(root, relative, source, goal): source None creates the file.
PyObject* checked_replace_exact(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<Arg, 4> bound;
    if (!py::bind_args("checked_replace_exact", replace_params, args, nargs, kwnames, bound)) {
        return nullptr;
    }
    return checked_call([&](const qvt::filesystem::FileSystem& fs) -> qvt::model::Result<void> {
        const auto artifact = QVT_TRY(acquire(fs, bound[0], bound[1]));
        const auto source = bound[2].present ? qvt::checked::CheckedArtifactFact::exact(bound[2].bytes)
                                             : qvt::checked::CheckedArtifactFact::missing();
        return artifact.replace_exact(source, bound[3].bytes);
    });
}

constexpr std::array<Param, 3> remove_params{{
    {"root", ParamKind::Text, true, false},
    {"relative", ParamKind::Text, true, false},
    {"source", ParamKind::Bytes, true, false},
}};

// checked_remove_exact(root, relative, source)
PyObject* checked_remove_exact(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<Arg, 3> bound;
    if (!py::bind_args("checked_remove_exact", remove_params, args, nargs, kwnames, bound)) {
        return nullptr;
    }
    return checked_call([&](const qvt::filesystem::FileSystem& fs) -> qvt::model::Result<void> {
        const auto artifact = QVT_TRY(acquire(fs, bound[0], bound[1]));
        return artifact.remove_exact(qvt::checked::CheckedArtifactFact::exact(bound[2].bytes));
    });
}

constexpr std::array<Param, 2> catalog_params{{
    {"root", ParamKind::Text, true, false},
    {"target_kind", ParamKind::UInt32, false, true},
}};

// catalog_recover_or_create(root, target_kind=0): takes the workspace lease, brings the checked
// catalog of the workspace (target kind 0, in ".qvt") or of its actual Git directory (1, in
// "qvt") into existence or finishes it, and answers the number of bootstrap passes it made; a
// refusal raises as a merge start renders it.
PyObject* catalog_recover_or_create(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<Arg, 2> bound;
    if (!py::bind_args("catalog_recover_or_create", catalog_params, args, nargs, kwnames, bound)) {
        return nullptr;
    }
    std::size_t passes = 0;
    PyObject* failed = checked_call([&](const qvt::filesystem::FileSystem&) -> qvt::model::Result<void> {
        const auto fs = qvt::filesystem::NativeFileSystem::create();
        const std::shared_ptr<const qvt::git::GitRepository> git =
            std::make_shared<qvt::git::Git2Repository>(qvt::git::Git2Repository::create());
        const auto lock = QVT_TRY(qvt::runtime::WorkspaceMutatorLock::acquire_in(
            fs, std::make_shared<qvt::git::GitRepositoryLocator>(git), bound[0].text));
        if (bound[1].u64 > qvt::checked::provider::git_directory_target) {
            return std::unexpected(ModelError(ErrorCode::InvalidRequest, "catalog target kind must be 0 or 1"));
        }
        const qvt::checked::provider::CatalogLeaseTargetWitnessV1 witness{
            &lock.lease(), git, static_cast<std::uint8_t>(bound[1].u64)};
        auto owner = qvt::checked::provider::CatalogOwnerV1::recover_or_create(witness);
        if (!owner) {
            return std::unexpected(qvt::checked::render_catalog_refusal("merge artifact catalog", owner.error()));
        }
        passes = owner->passes;
        return {};
    });
    if (failed != Py_None) {
        return failed;
    }
    Py_DECREF(failed);
    return PyLong_FromSize_t(passes);
}

constexpr std::array<Param, 2> merge_start_params{{
    {"root", ParamKind::Text, true, false},
    {"workspace_id", ParamKind::Text, true, false},
}};

// merge_start_bootstrap(root, workspace_id): takes the workspace lease and makes the merge
// start's managed parents resident through the checked catalog; a refusal raises as the merge
// start renders it.
PyObject* merge_start_bootstrap(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<Arg, 2> bound;
    if (!py::bind_args("merge_start_bootstrap", merge_start_params, args, nargs, kwnames, bound)) {
        return nullptr;
    }
    return checked_call([&](const qvt::filesystem::FileSystem&) -> qvt::model::Result<void> {
        const auto fs = qvt::filesystem::NativeFileSystem::create();
        const std::shared_ptr<const qvt::git::GitRepository> git =
            std::make_shared<qvt::git::Git2Repository>(qvt::git::Git2Repository::create());
        const auto lock = QVT_TRY(qvt::runtime::WorkspaceMutatorLock::acquire_in(
            fs, std::make_shared<qvt::git::GitRepositoryLocator>(git), bound[0].text));
        const qvt::checked::control::MergeStartMutationLeaseV1 lease(
            qvt::checked::provider::CatalogLeaseTargetWitnessV1{&lock.lease(), git});
        return qvt::checked::control::bootstrap_merge_start_parents(bound[1].text, lease);
    });
}

constexpr std::array<Param, 2> create_open_params{{
    {"root", ParamKind::Text, true, false},
    {"record_yaml", ParamKind::Text, true, false},
}};

// merge_store_create_open(root, record_yaml): the v1 record the text holds, validated, created as
// the workspace's open merge record by the checked record store under the start lease of a volume
// without the catalog; what a merge start leaves behind, for the tests of an open merge.
PyObject* merge_store_create_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<Arg, 2> bound;
    if (!py::bind_args("merge_store_create_open", create_open_params, args, nargs, kwnames, bound)) {
        return nullptr;
    }
    return checked_call([&](const qvt::filesystem::FileSystem&) -> qvt::model::Result<void> {
        const auto fs = qvt::filesystem::NativeFileSystem::create();
        auto tree = qvt::yaml::parse_strict_yaml(bound[1].text);
        if (!tree) {
            return qvt::model::fail(ErrorCode::InvalidRequest, "record_yaml is not strict YAML: " + tree.error().detail);
        }
        auto record = qvt::merge_record::v1::MergeOperationRecordV1::deserialize(*tree);
        if (!record) {
            return qvt::model::fail(ErrorCode::InvalidRequest, "record_yaml is no v1 record: " + record.error().message);
        }
        QVT_TRY(qvt::merge_record::v1::validate_v1_record(*record));
        const qvt::git::OperationServices services{
            .file_system = fs,
            .repository = std::make_shared<qvt::git::Git2Repository>(qvt::git::Git2Repository::create()),
            .ports = nullptr,
            .now_ms = &qvt::operation::wall_clock_ms};
        const auto lease = QVT_TRY(
            qvt::merge::store::V1MutationLease::acquire_for_merge_start_uncatalogued_in(services, bound[0].text));
        QVT_TRY(qvt::merge::store::CheckedV1Store(fs).create_open(lease, bound[0].text, *record));
        return {};
    });
}

template <auto F>
PyCFunction fastcall() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

PyMethodDef functions[] = {
    {"raise_model_error", raise_model_error, METH_VARARGS, nullptr},
    {"raise_fault", raise_fault, METH_VARARGS, nullptr},
    {"checked_replace_exact", fastcall<checked_replace_exact>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"checked_remove_exact", fastcall<checked_remove_exact>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"catalog_recover_or_create", fastcall<catalog_recover_or_create>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"merge_start_bootstrap", fastcall<merge_start_bootstrap>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"merge_store_create_open", fastcall<merge_store_create_open>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_qvt_core_testing", nullptr, 0, functions, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__qvt_core_testing() { return PyModuleDef_Init(&module_def); }
