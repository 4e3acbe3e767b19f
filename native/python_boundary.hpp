#pragma once

// Python-side helpers shared by the module and its test-only companion. Every function here
// must be called with the interpreter lock held.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "native/error.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qvt::native::py {

// Raises the error as its Python exception and returns nullptr for the caller to return.
PyObject* raise(error::BindingError&& failure);

// The class of internal faults: derived directly from BaseException so that a broad
// `except Exception` in the front end does not swallow a broken invariant.
PyObject* fault_type();

enum class ParamKind { Text, Bytes, Int64, UInt64, UInt32 };

struct Param {
    const char* name;
    ParamKind kind;
    bool required;      // required parameters come first
    bool accepts_none;  // None means absent
};

// One converted argument: absent optional parameters keep every member empty.
struct Arg {
    bool present = false;
    std::string text;
    std::vector<std::uint8_t> bytes;
    std::int64_t i64 = 0;
    std::uint64_t u64 = 0;
};

// Binds positional and keyword arguments (vectorcall form) to `params` and converts them in
// order. Returns false with a TypeError or OverflowError set on the first failure.
bool bind_args(const char* function, std::span<const Param> params, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, std::span<Arg> out);

PyObject* bytes_object(const std::vector<std::uint8_t>& bytes);
PyObject* bytes_list(const std::vector<std::vector<std::uint8_t>>& items);

}  // namespace qvt::native::py
