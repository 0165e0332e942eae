// Entry point for the package's extension modules.
//
// PYBIND11_MODULE turns every error raised while a module loads into
// ImportError. Some of our modules must fail to import with the package's own
// error (a broken motor configuration raises ConfigFileError), so this
// multi-phase entry point lets the original Python error through unchanged.
// With multi-phase init, __file__ and __spec__ are already set when the body runs.
#pragma once

#include <pybind11/pybind11.h>

#if PY_VERSION_HEX >= 0x030C0000
#define TESVAN_INTERPRETER_SLOT {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define TESVAN_INTERPRETER_SLOT
#endif

#define TESVAN_MODULE(name, variable)                                                  \
    static void tesvan_init_##name(::pybind11::module_ &);                              \
    static int tesvan_exec_##name(PyObject *module_object) {                            \
        try {                                                                           \
            ::pybind11::detail::ensure_internals();                                     \
            auto module = ::pybind11::reinterpret_borrow<::pybind11::module_>(module_object); \
            tesvan_init_##name(module);                                                 \
            return 0;                                                                   \
        } catch (::pybind11::error_already_set & error) {                               \
            error.restore();                                                            \
        } catch (const ::pybind11::builtin_exception &error) {                          \
            error.set_error();                                                          \
        } catch (const std::exception &error) {                                         \
            PyErr_SetString(PyExc_ImportError, error.what());                           \
        }                                                                               \
        return -1;                                                                      \
    }                                                                                   \
    extern "C" PYBIND11_EXPORT PyObject *PyInit_##name() {                              \
        static PyModuleDef_Slot slots[] = {                                             \
            {Py_mod_exec, reinterpret_cast<void *>(&tesvan_exec_##name)},               \
            TESVAN_INTERPRETER_SLOT{0, nullptr}};                                       \
        static PyModuleDef definition{PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, \
                                      slots, nullptr, nullptr, nullptr};                \
        return PyModuleDef_Init(&definition);                                           \
    }                                                                                   \
    void tesvan_init_##name(::pybind11::module_ &variable)
