/*
 * Converts between Python objects and C++ values for the module's functions. On the way in,
 * bind_args matches positional and keyword values to a parameter table and copies each into an
 * Arg, so later code can run without the interpreter lock. On the way out, bytes_object and
 * bytes_list build results, and raise turns a BindingError into a pending Python exception chosen
 * by its kind. Everything here must be called with the lock held, and failure is reported as null
 * or false with an exception set.
 */
#include "native/python_boundary.hpp"

#include <climits>

#include "base/strings.hpp"

namespace qvt::native::py {
namespace {

// Every text the module hands to Python is valid UTF-8: a name's bytes that are not go out escaped,
// so no attribute of an error can raise a decoding error of its own.
PyObject* str(const std::string& text) {
    const std::string shown = base::escaped_invalid_utf8(text);
    return PyUnicode_FromStringAndSize(shown.data(), static_cast<Py_ssize_t>(shown.size()));
}

// A new reference to `text` as str, or None for an absent value.
PyObject* optional_str(const std::optional<std::string>& text) {
    if (!text) {
        Py_RETURN_NONE;
    }
    return str(*text);
}

// Takes over the reference to `value`, even when setting fails, and treats null as a failure. A
// call that creates the value can therefore be written directly as the argument.
bool set_attr(PyObject* target, const char* name, PyObject* value) {
    if (value == nullptr) {
        return false;
    }
    const int rc = PyObject_SetAttrString(target, name, value);
    Py_DECREF(value);
    return rc == 0;
}

// Follows the same ownership rule as set_attr. PyDict_SetItemString adds its own reference, so
// ours has to be dropped.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
    if (value == nullptr) {
        return false;
    }
    const int rc = PyDict_SetItemString(dict, key, value);
    Py_DECREF(value);
    return rc == 0;
}

// Returns a new dict in which absent values are None, so a reader finds the same five keys
// whatever the context holds.
PyObject* record_context_dict(const model::MergeRecordCompatibilityContext& context) {
    PyObject* dict = PyDict_New();
    if (dict == nullptr) {
        return nullptr;
    }
    const std::optional<std::string> wave =
        context.required_wave ? std::optional<std::string>(std::string(model::required_wave_name(*context.required_wave)))
                              : std::nullopt;
    PyObject* version = context.record_schema_version
                            ? PyLong_FromUnsignedLong(*context.record_schema_version)
                            : Py_NewRef(Py_None);
    const bool ok = set_item(dict, "merge_id", str(context.merge_id)) &&
                    set_item(dict, "schema", optional_str(context.schema)) &&
                    set_item(dict, "record_schema_version", version) &&
                    set_item(dict, "required_wave", optional_str(wave)) &&
                    set_item(dict, "legacy_mode", optional_str(context.legacy_mode));
    if (!ok) {
        Py_DECREF(dict);
        return nullptr;
    }
    return dict;
}

// The failed-operation RuntimeError with its attributes in their fixed order; a plain
// RuntimeError with the same text if any attribute cannot be set.
PyObject* model_exception(const model::ModelError& failure) {
    const error::ExceptionAttributes attributes = error::attributes_of(failure);
    PyObject* text = str(attributes.text);
    if (text == nullptr) {
        return nullptr;
    }
    PyObject* exception = PyObject_CallOneArg(PyExc_RuntimeError, text);
    if (exception == nullptr) {
        Py_DECREF(text);
        return nullptr;
    }
    PyObject* context = attributes.record_context ? record_context_dict(*attributes.record_context)
                                                  : Py_NewRef(Py_None);
    // Absent values are set to None, except response_meta_cbor, which is left off the exception
    // entirely; Python code has to allow for that attribute being missing. The chain stops at the
    // first failure.
    const bool ok = set_attr(exception, "code", str(attributes.code)) &&
                    set_attr(exception, "member_id", optional_str(attributes.member_id)) &&
                    set_attr(exception, "member_path", optional_str(attributes.member_path)) &&
                    set_attr(exception, "target_kind", optional_str(attributes.target_kind)) &&
                    set_attr(exception, "detail", Py_NewRef(Py_None)) &&
                    set_attr(exception, "machine_message", str(attributes.machine_message)) &&
                    (!attributes.response_meta_cbor ||
                     set_attr(exception, "response_meta_cbor", bytes_object(*attributes.response_meta_cbor))) &&
                    set_attr(exception, "record_context", context);
    if (!ok) {
        // The failed attribute left an error pending, and it must be cleared before Python is
        // called again to build the plain exception.
        PyErr_Clear();
        Py_DECREF(exception);
        exception = PyObject_CallOneArg(PyExc_RuntimeError, text);
    }
    Py_DECREF(text);
    return exception;
}

// The null result is constant. It lets convert write `type_error(...) != nullptr` to set the
// exception and return false in one statement.
PyObject* type_error(const Param& param, PyObject* value, const char* expected) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected %s, got %s", param.name, expected,
                 Py_TYPE(value)->tp_name);
    return nullptr;
}

PyObject* overflow_error(const Param& param, const char* range) {
    PyErr_Format(PyExc_OverflowError, "argument '%s': value out of range for %s", param.name, range);
    return nullptr;
}

// Converts an index-like object to an int object, or raises TypeError naming the parameter.
PyObject* as_index(const Param& param, PyObject* value) {
    if (!PyIndex_Check(value)) {
        return type_error(param, value, "int");
    }
    return PyNumber_Index(value);
}

// Fills `out` from one value, or returns false with an exception set. An accepted None returns
// true without touching `out`, so it looks the same as an argument that was left out.
bool convert(const Param& param, PyObject* value, Arg& out) {
    if (value == Py_None && param.accepts_none) {
        return true;
    }
    switch (param.kind) {
        case ParamKind::Text: {
            if (!PyUnicode_Check(value)) {
                return type_error(param, value, "str") != nullptr;
            }
            Py_ssize_t size = 0;
            // The pointer refers to a buffer owned by the str object, so the text is copied below.
            // Null comes back for a str with no UTF-8 form, such as one with a lone surrogate, and
            // that exception is left as it is.
            const char* data = PyUnicode_AsUTF8AndSize(value, &size);
            if (data == nullptr) {
                return false;
            }
            // Assigning with the size keeps embedded NUL characters, at which a plain C string
            // would end.
            out.text.assign(data, static_cast<std::size_t>(size));
            break;
        }
        case ParamKind::Bytes: {
            if (!PyBytes_Check(value)) {
                return type_error(param, value, "bytes") != nullptr;
            }
            const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value));
            out.bytes.assign(data, data + PyBytes_GET_SIZE(value));
            break;
        }
        case ParamKind::Int64: {
            PyObject* index = as_index(param, value);
            if (index == nullptr) {
                return false;
            }
            int overflow = 0;
            // The flag reports values outside the range without raising: 9223372036854775808 sets
            // it to 1, and the error below can then name the parameter.
            const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
            Py_DECREF(index);
            if (overflow != 0) {
                return overflow_error(param, "a signed 64-bit integer") != nullptr;
            }
            // -1 is both a legal value and the error marker, so only a pending exception tells
            // them apart.
            if (v == -1 && PyErr_Occurred()) {
                return false;
            }
            out.i64 = v;
            break;
        }
        case ParamKind::UInt64:
        case ParamKind::UInt32: {
            PyObject* index = as_index(param, value);
            if (index == nullptr) {
                return false;
            }
            const unsigned long long v = PyLong_AsUnsignedLongLong(index);
            Py_DECREF(index);
            const bool narrow = param.kind == ParamKind::UInt32;
            const char* range = narrow ? "an unsigned 32-bit integer" : "an unsigned 64-bit integer";
            // The largest value, 18446744073709551615, is also the error marker, so it counts as a
            // failure only when an exception is pending.
            if (v == ULLONG_MAX && PyErr_Occurred()) {
                // Only an overflow, which a negative number also causes, is reworded to name the
                // parameter and range. Other exceptions go out unchanged.
                if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
                    return false;
                }
                PyErr_Clear();
                return overflow_error(param, range) != nullptr;
            }
            // The value was read as 64 bits, so the narrower limit is checked here: 4294967295
            // passes and 4294967296 raises.
            if (narrow && v > UINT32_MAX) {
                return overflow_error(param, range) != nullptr;
            }
            out.u64 = v;
            break;
        }
    }
    // Set only after a successful conversion; optional_arg relies on it to tell a given value from
    // an absent one.
    out.present = true;
    return true;
}

}  // namespace

// The type derives from BaseException, so an `except Exception` in Python does not catch a fault.
// May return null if the type could not be created, which raise allows for.
PyObject* fault_type() {
    // Process-wide and created once under the interpreter lock; the module itself keeps no state.
    static PyObject* type = PyErr_NewExceptionWithDoc(
        "_qvt_core.QvtCoreFault", "An internal fault of the qvt core (a broken invariant).", PyExc_BaseException,
        nullptr);
    return type;
}

namespace {

// Sets an exception of `type` whose text is `text` whole: texts may hold NUL characters (a method
// name is echoed back unchanged), which a C string would cut short.
void set_text_error(PyObject* type, const std::string& text) {
    // Escaping comes first so that the strict decoding below does not fail on bytes that are not
    // UTF-8.
    const std::string shown = base::escaped_invalid_utf8(text);
    PyObject* message = PyUnicode_DecodeUTF8(shown.data(), static_cast<Py_ssize_t>(shown.size()), "strict");
    if (message == nullptr) {
        return;
    }
    PyErr_SetObject(type, message);
    Py_DECREF(message);
}

}  // namespace

// Sets the Python exception for the failure and returns null in every case, so a module function
// can return the result of this call directly.
PyObject* raise(error::BindingError&& failure) {
    switch (failure.kind) {
        case error::Kind::Protocol:
            set_text_error(PyExc_ValueError, failure.text);
            break;
        case error::Kind::Runtime:
            set_text_error(PyExc_RuntimeError, failure.text);
            break;
        case error::Kind::Fault: {
            PyObject* type = fault_type();
            set_text_error(type != nullptr ? type : PyExc_SystemError, failure.text);
            break;
        }
        case error::Kind::Model: {
            // Null means that no model error is attached or that the exception could not be built.
            // The first case has no Python error pending and falls back to the plain text; in the
            // second the pending error is kept.
            PyObject* exception = failure.model_error ? model_exception(*failure.model_error) : nullptr;
            if (exception == nullptr) {
                if (!PyErr_Occurred()) {
                    set_text_error(PyExc_RuntimeError, failure.text);
                }
                break;
            }
            // The object is already a RuntimeError instance, so Python uses it as it is, with its
            // attributes. PyErr_SetObject adds its own reference, and ours is dropped next.
            PyErr_SetObject(PyExc_RuntimeError, exception);
            Py_DECREF(exception);
            break;
        }
    }
    return nullptr;
}

// Works in three passes: place the values, check the required ones, then convert. `out` needs at
// least as many elements as `params`, and on failure it may be partly filled.
bool bind_args(const char* function, std::span<const Param> params, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, std::span<Arg> out) {
    const auto count = static_cast<Py_ssize_t>(params.size());
    if (nargs > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zd argument%s (%zd given)", function, count,
                     count == 1 ? "" : "s", nargs);
        return false;
    }
    // Holds borrowed references, one slot for each parameter; null marks one that was not given.
    std::vector<PyObject*> bound(params.size(), nullptr);
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        bound[static_cast<std::size_t>(i)] = args[i];
    }
    // The names tuple is null when the call used no keywords.
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t slot = -1;
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (PyUnicode_CompareWithASCIIString(key, params[static_cast<std::size_t>(i)].name) == 0) {
                slot = i;
                break;
            }
        }
        if (slot < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
            return false;
        }
        // A filled slot means the value came twice: call("x", method="y") puts "x" in slot 0, then
        // finds it taken and reports position 1.
        auto& target = bound[static_cast<std::size_t>(slot)];
        if (target != nullptr) {
            PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%U') and position (%zd)", function,
                         key, slot + 1);
            return false;
        }
        // Keyword values follow the positional ones in `args`: with two positional values, the
        // first keyword's value is args[2].
        target = args[nargs + k];
    }
    // Runs before the conversions, so a missing argument is reported ahead of a wrong type in
    // another one.
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (bound[i] == nullptr && params[i].required) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", function,
                         params[i].name, i + 1);
            return false;
        }
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
        // An optional parameter that was not given is skipped, and its Arg stays as the caller
        // made it.
        if (bound[i] != nullptr && !convert(params[i], bound[i], out[i])) {
            return false;
        }
    }
    return true;
}

PyObject* bytes_object(const std::vector<std::uint8_t>& bytes) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<Py_ssize_t>(bytes.size()));
}

// Returns a new list of bytes objects in the order of `items`; no items give an empty list, not
// None.
PyObject* bytes_list(const std::vector<std::vector<std::uint8_t>>& items) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
    if (list == nullptr) {
        return nullptr;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* item = bytes_object(items[i]);
        if (item == nullptr) {
            // Dropping the list also frees the items stored so far; slots not yet filled are null,
            // which a list allows when it is destroyed.
            Py_DECREF(list);
            return nullptr;
        }
        // Takes over the item's reference, so it is not dropped here.
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

}  // namespace qvt::native::py
