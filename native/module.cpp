// The `_qvt_core` extension module: 14 functions, no classes, no module state. Each function
// converts its arguments into owned values, releases the interpreter lock where the core may
// block, and turns failures into exceptions only after taking the lock back.

#include "native/dispatch.hpp"
#include "native/python_boundary.hpp"
#include "native/readers.hpp"
#include "native/redaction.hpp"
#include "model/version.hpp"
#include "provenance_line.hpp"

#include <array>
#include <cxxabi.h>
#include <cerrno>
#include <cstring>
#include <exception>
#include <unistd.h>

namespace {

using qvt::native::py::Arg;
using qvt::native::py::Param;
using qvt::native::py::ParamKind;
namespace py = qvt::native::py;
namespace error = qvt::native::error;
namespace readers = qvt::native::readers;
namespace dispatch = qvt::native::dispatch;
namespace redaction = qvt::native::redaction;

// Anything thrown out of the core is a broken invariant, never an ordinary failure. (Not
// null-checked by the sanitizer: see without_gil.)
template <typename Body>
__attribute__((no_sanitize("null"))) PyObject* guarded(Body&& body) {
    // The forced unwind needs its own handler ahead of catch (...): swallowing it there would make
    // the C++ runtime abort the process instead of ending one thread.
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        // A daemon thread ended by the interpreter's shutdown: let the unwind finish.
        throw;
    } catch (const std::exception& fault) {
        // The interpreter lock is held at this point, because without_gil takes it back before it
        // rethrows, so a Python exception may be created here.
        return py::raise(error::fault(fault.what()));
    } catch (...) {
        return py::raise(error::fault("unknown internal fault"));
    }
}

// Runs `work` with the interpreter lock released; `work` must not touch Python objects.
// A forced unwind carries no exception object, so its handler binds a reference to null; the
// null check of UndefinedBehaviorSanitizer would report that on every daemon thread ended at
// interpreter shutdown.
template <typename Work>
__attribute__((no_sanitize("null"))) auto without_gil(Work&& work) {
    // The saved state belongs to this thread, and the same thread must hand it back. Until then
    // not even a reference count of a Python object may change.
    PyThreadState* state = PyEval_SaveThread();
    // Taking the lock back ends a daemon thread with a forced unwind when the interpreter is
    // shutting down; that must not happen inside a destructor (noexcept: terminate), so the lock
    // is taken back explicitly on both paths.
    try {
        // The result waits in a local until the lock is back, since callers build Python objects
        // or raise from it as soon as this returns. For the same reason `work` has to return a
        // value.
        auto result = work();
        PyEval_RestoreThread(state);
        return result;
    } catch (abi::__forced_unwind&) {
        // Reached when the unwind starts in `work` or in the PyEval_RestoreThread above. The lock
        // is not asked for again, because a thread that is being ended would not get it.
        throw;
    } catch (...) {
        // An ordinary exception travels on to guarded, which creates a Python exception from it
        // and therefore needs the lock.
        PyEval_RestoreThread(state);
        throw;
    }
}

// Lets signals through while a reader waits without the interpreter lock: between slices of the
// wait the thread takes the lock back, runs the signal handlers, and when one raises keeps that
// exception and ends the wait. The wait's own error is then dropped for the kept exception.
class SignalWatch {
public:
    SignalWatch() = default;
    // A copy would own the same three references and drop them a second time.
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;
    // Drops an exception that was kept but never restored, as when the wait itself threw and
    // guarded reports that instead. Changing reference counts needs the lock, so the object is
    // declared outside the without_gil call.
    ~SignalWatch() {
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(traceback_);
    }

    // Called without the interpreter lock.
    [[nodiscard]] readers::KeepWaiting keep_waiting() {
        // The closure captures `this` and writes to the fields, so the watch must outlive the wait
        // that uses it.
        return [this] {
            // Taking the lock while the interpreter shuts down would end this thread inside the
            // core; a waiter left behind by a daemon thread just keeps waiting until the exit.
            if (_Py_IsFinalizing()) {
                return true;
            }
            // This thread gave up the lock in without_gil; Ensure takes it back with the thread's
            // own state, and the matching Release below gives it up again so the wait can go on.
            const PyGILState_STATE gil = PyGILState_Ensure();
            // Nonzero means a signal handler raised. With Python's default handler, Ctrl+C raises
            // KeyboardInterrupt here, so go_on becomes false. Python runs handlers on the main
            // thread only, so waits on other threads see 0.
            const bool go_on = PyErr_CheckSignals() == 0;
            if (!go_on) {
                // Moves the exception out of the thread's error indicator into the fields, which
                // now own the references. This has to happen before the lock is given up.
                PyErr_Fetch(&type_, &value_, &traceback_);
            }
            PyGILState_Release(gil);
            return go_on;
        };
    }

    // With the lock held: re-raises a kept exception and answers whether there was one.
    [[nodiscard]] bool restore() {
        // A fetched exception has a non-null type, so the type alone tells whether one was kept.
        if (type_ == nullptr) {
            return false;
        }
        // PyErr_Restore takes over the three references. The fields are cleared so that the
        // destructor does not drop them again and a second call answers false.
        PyErr_Restore(type_, value_, traceback_);
        type_ = value_ = traceback_ = nullptr;
        return true;
    }

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

// Gives a new str reference, or null with an exception set. The size is passed along, so NUL
// characters inside the text are kept.
PyObject* text(const std::string& value) {
    return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
}

// Builds the (records, cursor, state) tuple shared by diff_log_read and log_output_read.
PyObject* batch_tuple(const readers::Batch& batch) {
    PyObject* records = py::bytes_list(batch.records);
    if (records == nullptr) {
        return nullptr;
    }
    // N hands over the new references of the list and the state text without adding one, so
    // nothing is dropped here. K takes an unsigned long long, hence the cast of the cursor.
    return Py_BuildValue("(NKN)", records, static_cast<unsigned long long>(batch.cursor), text(batch.state));
}

PyObject* health(PyObject*, PyObject*) { return PyUnicode_FromString("ok"); }

PyObject* version(PyObject*, PyObject*) { return PyUnicode_FromString(qvt::model::core_version); }

PyObject* provenance(PyObject*, PyObject*) { return PyUnicode_FromString(QVT_PROVENANCE_LINE); }

// The row order is the positional order in Python and also the index into `bound`, so a reordered
// row needs the matching indexes changed. The two flags say whether the argument is required and
// whether None is accepted.
constexpr std::array<Param, 4> call_params{{
    {"method", ParamKind::Text, true, false},
    {"request_message", ParamKind::Text, true, false},
    {"response_message", ParamKind::Text, true, false},
    {"request_bytes", ParamKind::Bytes, true, false},
}};

// The shared body of call and submit: bind the arguments, copy them into an input, run Dispatch
// without the lock, then turn the answer into bytes or an exception. Dispatch is a template
// argument, so each of the two gets its own instance.
template <auto Dispatch>
PyObject* call_like(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<Arg, 4> bound;
        if (!py::bind_args(name, call_params, args, nargs, kwnames, bound)) {
            return nullptr;
        }
        dispatch::CallInput input;
        // The caller's directory is fixed now: the core never looks at the process's current
        // directory again, so a later chdir by another thread cannot redirect the request.
        std::string cwd(PATH_MAX + 1, '\0');
        if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
            // errno is saved first, because building the message may allocate and change it.
            const int code = errno;
            return py::raise(error::runtime(std::string("current_dir failed: ") + std::strerror(code)));
        }
        // Cuts the unused NUL padding: for "/tmp" the string shrinks from PATH_MAX + 1 characters
        // to 4.
        cwd.resize(std::strlen(cwd.c_str()));
        input.caller_dir = cwd;
        // `bound` holds C++ copies and is not read again, so its contents can be moved. That also
        // leaves nothing in the input that refers to a Python object once the lock is released.
        input.method = std::move(bound[0].text);
        input.request_message = std::move(bound[1].text);
        input.response_message = std::move(bound[2].text);
        input.request_bytes = std::move(bound[3].bytes);
        // Masking is part of the work done without the lock, so it does not hold up other Python
        // threads. Only a successful answer has bytes to mask; an error passes through this step
        // as it is.
        auto response = without_gil([&] {
            auto answer = Dispatch(input);
            if (answer) {
                *answer = redaction::masked(std::move(*answer));
            }
            return answer;
        });
        if (!response) {
            return py::raise(std::move(response.error()));
        }
        return py::bytes_object(*response);
    });
}

// Differs from submit only in the dispatch function and in the name that argument errors show.
PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_like<&dispatch::call>("call", args, nargs, kwnames);
}

PyObject* submit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_like<&dispatch::submit>("submit", args, nargs, kwnames);
}

// Shared by the four functions that take nothing but an operation identifier.
constexpr std::array<Param, 1> operation_params{{{"operation_id", ParamKind::Text, true, false}}};

// Asks for the events recorded so far and does not wait for more, so the call keeps the
// interpreter lock and needs no SignalWatch.
PyObject* subscribe_events(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<Arg, 1> bound;
        if (!py::bind_args("subscribe_events", operation_params, args, nargs, kwnames, bound)) {
            return nullptr;
        }
        auto events = readers::subscribe_events(bound[0].text);
        if (!events) {
            return py::raise(std::move(events.error()));
        }
        return py::bytes_list(*events);
    });
}

// after_sequence is signed, so -1 can be passed. timeout_ms is unsigned here, so -1 raises
// OverflowError, whereas diff_log_read takes a signed timeout.
constexpr std::array<Param, 3> wait_events_params{{
    {"operation_id", ParamKind::Text, true, false},
    {"after_sequence", ParamKind::Int64, true, false},
    {"timeout_ms", ParamKind::UInt64, true, false},
}};

PyObject* wait_events(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<Arg, 3> bound;
        if (!py::bind_args("wait_events", wait_events_params, args, nargs, kwnames, bound)) {
            return nullptr;
        }
        // Declared before the lock is released, so that it outlives the wait and is destroyed with
        // the lock held.
        SignalWatch signals;
        auto waited = without_gil(
            [&] { return readers::wait_events(bound[0].text, bound[1].i64, bound[2].u64, signals.keep_waiting()); });
        // A kept signal exception has to be looked at before `waited`: the ended wait may also
        // carry an error, and raising that would replace the KeyboardInterrupt or other exception
        // the handler raised.
        if (signals.restore()) {
            return nullptr;
        }
        if (!waited) {
            return py::raise(std::move(waited.error()));
        }
        PyObject* events = py::bytes_list(waited->events);
        if (events == nullptr) {
            return nullptr;
        }
        // N hands over the new list, while O adds a reference to the shared True or False object,
        // which this function does not own.
        return Py_BuildValue("(NO)", events, waited->complete ? Py_True : Py_False);
    });
}

// Has no timeout argument: the wait is left to the reader, and a signal handler that raises is
// what can end it from the Python side.
PyObject* operation_result(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<Arg, 1> bound;
        if (!py::bind_args("operation_result", operation_params, args, nargs, kwnames, bound)) {
            return nullptr;
        }
        SignalWatch signals;
        auto result = without_gil([&] { return readers::operation_result(bound[0].text, signals.keep_waiting()); });
        if (signals.restore()) {
            return nullptr;
        }
        if (!result) {
            return py::raise(std::move(result.error()));
        }
        return py::bytes_object(*result);
    });
}

// Has three outcomes: an error is raised, an empty optional becomes None, and a value becomes
// bytes.
PyObject* try_operation_result(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<Arg, 1> bound;
        if (!py::bind_args("try_operation_result", operation_params, args, nargs, kwnames, bound)) {
            return nullptr;
        }
        auto result = readers::try_operation_result(bound[0].text);
        if (!result) {
            return py::raise(std::move(result.error()));
        }
        // The outer result says whether the lookup worked, the inner optional whether a result is
        // there yet. Both must be checked before the double dereference below.
        if (!*result) {
            Py_RETURN_NONE;
        }
        return py::bytes_object(**result);
    });
}

// Waits in the same way as operation_result, with the same order of signal check and error check.
PyObject* merge_operation_response(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<Arg, 1> bound;
        if (!py::bind_args("merge_operation_response", operation_params, args, nargs, kwnames, bound)) {
            return nullptr;
        }
        SignalWatch signals;
        auto response =
            without_gil([&] { return readers::merge_operation_response(bound[0].text, signals.keep_waiting()); });
        if (signals.restore()) {
            return nullptr;
        }
        if (!response) {
            return py::raise(std::move(response.error()));
        }
        return py::bytes_object(*response);
    });
}

// The last four rows may be left out or given as None. Both reach the reader as an empty optional,
// so a default is chosen there and not in this table.
constexpr std::array<Param, 6> diff_log_read_params{{
    {"log_id", ParamKind::Text, true, false},
    {"stream_id", ParamKind::Text, true, false},
    {"cursor", ParamKind::UInt64, false, true},
    {"max_records", ParamKind::UInt32, false, true},
    {"max_bytes", ParamKind::UInt64, false, true},
    {"timeout_ms", ParamKind::Int64, false, true},
}};

// Tells "not given" from a real zero: timeout_ms=0 yields an optional holding 0, while None yields
// an empty one. The value is evaluated in both cases and dropped when the argument is absent.
template <typename T>
std::optional<T> optional_arg(const Arg& arg, T value) {
    return arg.present ? std::optional<T>(value) : std::nullopt;
}

PyObject* diff_log_read(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<Arg, 6> bound;
        if (!py::bind_args("diff_log_read", diff_log_read_params, args, nargs, kwnames, bound)) {
            return nullptr;
        }
        // The braces fill the request by position, so the order here must follow the field order
        // of DiffLogReadRequest. The narrowing cast of max_records loses nothing, because
        // bind_args has already refused values above 4294967295.
        readers::DiffLogReadRequest request{
            std::move(bound[0].text),
            std::move(bound[1].text),
            optional_arg(bound[2], bound[2].u64),
            optional_arg(bound[3], static_cast<std::uint32_t>(bound[3].u64)),
            optional_arg(bound[4], bound[4].u64),
            optional_arg(bound[5], bound[5].i64),
        };
        // The request owns its strings and numbers, so the read touches no Python object. No
        // SignalWatch is passed, so signal handlers run only after the read has returned.
        auto batch = without_gil([&] { return readers::diff_log_read(request); });
        if (!batch) {
            return py::raise(std::move(batch.error()));
        }
        return batch_tuple(*batch);
    });
}

constexpr std::array<Param, 2> diff_log_end_params{{
    {"log_id", ParamKind::Text, true, false},
    {"stream_id", ParamKind::Text, true, false},
}};

PyObject* diff_log_end_stream(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<Arg, 2> bound;
        if (!py::bind_args("diff_log_end_stream", diff_log_end_params, args, nargs, kwnames, bound)) {
            return nullptr;
        }
        readers::diff_log_end_stream(bound[0].text, bound[1].text);
        Py_RETURN_NONE;
    });
}

// Only log_id is required; a missing cursor or max_records is passed on as an empty optional.
constexpr std::array<Param, 3> log_output_read_params{{
    {"log_id", ParamKind::Text, true, false},
    {"cursor", ParamKind::UInt64, false, true},
    {"max_records", ParamKind::UInt32, false, true},
}};

PyObject* log_output_read(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<Arg, 3> bound;
        if (!py::bind_args("log_output_read", log_output_read_params, args, nargs, kwnames, bound)) {
            return nullptr;
        }
        // Both optionals are built before the lock is released and are captured by reference,
        // which holds because the read finishes before this function returns.
        const auto cursor = optional_arg(bound[1], bound[1].u64);
        const auto max_records = optional_arg(bound[2], static_cast<std::uint32_t>(bound[2].u64));
        auto batch = without_gil([&] { return readers::log_output_read(bound[0].text, cursor, max_records); });
        if (!batch) {
            return py::raise(std::move(batch.error()));
        }
        return batch_tuple(*batch);
    });
}

constexpr std::array<Param, 1> log_release_params{{{"log_id", ParamKind::Text, true, false}}};

PyObject* log_output_release(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<Arg, 1> bound;
        if (!py::bind_args("log_output_release", log_release_params, args, nargs, kwnames, bound)) {
            return nullptr;
        }
        readers::log_output_release(bound[0].text);
        Py_RETURN_NONE;
    });
}

// Method tables store the two-argument PyCFunction type, but these functions take four. Going
// through void (*)() avoids the compiler's warning about mismatched function types. The table
// entry must carry kFast, since the flags tell Python which signature to call.
template <auto F>
PyCFunction fastcall() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// Positional values and keyword values arrive in one C array, with the keyword names in a separate
// tuple; this is the layout bind_args reads.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// Order matters: the functions are added to the module in this order.
PyMethodDef functions[] = {
    {"health", health, METH_NOARGS, "health()\n--\n\nReturn \"ok\" when the core is loaded."},
    {"version", version, METH_NOARGS, "version()\n--\n\nReturn the core's version."},
    {"provenance", provenance, METH_NOARGS,
     "provenance()\n--\n\nReturn the build provenance line: revision, dirty flag, source digest, build tool."},
    {"call", fastcall<call>(), kFast,
     "call(method, request_message, response_message, request_bytes)\n--\n\n"
     "Run a method on a plov-encoded request and return the plov-encoded response."},
    {"submit", fastcall<submit>(), kFast,
     "submit(method, request_message, response_message, request_bytes)\n--\n\n"
     "Start a long operation and return its plov-encoded accepted response at once."},
    {"subscribe_events", fastcall<subscribe_events>(), kFast,
     "subscribe_events(operation_id)\n--\n\nReturn every event recorded so far for an operation."},
    {"wait_events", fastcall<wait_events>(), kFast,
     "wait_events(operation_id, after_sequence, timeout_ms)\n--\n\n"
     "Wait up to timeout_ms for events after a sequence number; return (events, complete)."},
    {"operation_result", fastcall<operation_result>(), kFast,
     "operation_result(operation_id)\n--\n\nWait for an operation to complete and return its result."},
    {"try_operation_result", fastcall<try_operation_result>(), kFast,
     "try_operation_result(operation_id)\n--\n\nReturn an operation's result, or None while it runs."},
    {"merge_operation_response", fastcall<merge_operation_response>(), kFast,
     "merge_operation_response(operation_id)\n--\n\nWait for a merge operation and return its MergeResponse."},
    {"diff_log_read", fastcall<diff_log_read>(), kFast,
     "diff_log_read(log_id, stream_id, cursor=None, max_records=None, max_bytes=None, timeout_ms=None)\n--\n\n"
     "Read records of a diff.output log (the patch stream a diff call made) for one reader stream.\n"
     "Runs without the interpreter lock, since a held read waits until the producer releases data,\n"
     "seals or closes the log. Returns (records, cursor, state): the records are opaque plov-encoded\n"
     "DiffOutputRecord payloads as bytes (they may contain NUL bytes), the cursor is always present\n"
     "and resumes the read, and state is one of \"data\", \"would_block\", \"eof\", \"closed\", \"failed\"\n"
     "or \"expired\". A cursor of None reads from the first record; a timeout_ms of None or a negative\n"
     "value blocks, 0 probes without waiting."},
    {"diff_log_end_stream", fastcall<diff_log_end_stream>(), kFast,
     "diff_log_end_stream(log_id, stream_id)\n--\n\n"
     "End one reader's stream of a diff.output log: drop its held read and, when the last reader\n"
     "stops, let the producer stop and release its render state. Idempotent: an unknown or released\n"
     "log identifier is no error, so cancel and close paths never fail."},
    {"log_output_read", fastcall<log_output_read>(), kFast,
     "log_output_read(log_id, cursor=None, max_records=None)\n--\n\n"
     "Read one bounded batch from the commit-history output spool."},
    {"log_output_release", fastcall<log_output_release>(), kFast,
     "log_output_release(log_id)\n--\n\n"
     "Idempotently release a commit-history output and its anonymous spool."},
};

// Runs when Python executes the module and adds each table entry to it. It returns 0, or -1 with
// an exception set, which makes the import fail.
int exec_module(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "_qvt_core: execution step was not given a module");
        return -1;
    }
    PyObject* name = PyModule_GetNameObject(module);
    if (name == nullptr) {
        return -1;
    }
    for (PyMethodDef& def : functions) {
        // The function object keeps a pointer to `def`, so the table must have static lifetime.
        // The null self is why the functions ignore their first parameter, and `name` becomes
        // their __module__.
        PyObject* function = PyCFunction_NewEx(&def, nullptr, name);
        if (function == nullptr) {
            Py_DECREF(name);
            return -1;
        }
        // PyModule_AddObjectRef adds its own reference and does not take ours, so ours is dropped
        // whether or not the call worked.
        const int rc = PyModule_AddObjectRef(module, def.ml_name, function);
        Py_DECREF(function);
        if (rc < 0) {
            Py_DECREF(name);
            return -1;
        }
    }
    Py_DECREF(name);
    return 0;
}

// The zero entry ends the list; Python reads slots until it meets it.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// The size of 0 declares that the module has no per-module state.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_qvt_core", "", 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

// Returns the definition and not a finished module: Python then creates the module itself and runs
// the exec slot, so no functions are added here.
PyMODINIT_FUNC PyInit__qvt_core() { return PyModuleDef_Init(&module_def); }
