// `_qvt_core_testing`: a test-only module that raises hand-made failures through the same
// conversion code as `_qvt_core`. Never shipped; built next to the tests.

#include "native/python_boundary.hpp"
#include "protocol/envelope.hpp"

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

PyMethodDef functions[] = {
    {"raise_model_error", raise_model_error, METH_VARARGS, nullptr},
    {"raise_fault", raise_fault, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_qvt_core_testing", nullptr, 0, functions, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__qvt_core_testing() { return PyModuleDef_Init(&module_def); }
