// The seam between the module and the interpreter it runs in: every call
// whose form differs from one interpreter to another, named once. The rest
// of the module calls these, never the interpreter's own spelling, but in
// the files built on the interpreter's dict tables (dict27.h/.cpp, and the
// readers of records and the prefetchers, which read those tables too).
// This is the interpreter the module is built for: CPython 2.7.
#ifndef LIBRARY_INTERPRETER_H
#define LIBRARY_INTERPRETER_H

#include <Python.h>
#include <frameobject.h>

namespace speedup {
namespace interpreter {

// ---------------------------------------------------------------------------
// The module

// The module object, made with the given methods and no docstring: a
// borrowed reference, or nullptr.
inline PyObject *create_module(const char *name, PyMethodDef *methods) {
  return Py_InitModule4(name, methods, nullptr, nullptr, PYTHON_API_VERSION);
}

// The name of the builtins module.
constexpr const char *builtins_name = "__builtin__";

// The level of the listing's `import data`: the interpreter's default for
// an import statement (a relative import first, then an absolute one).
constexpr long import_level = -1;

// Whether the running interpreter is the one the module was built for: the
// major version and the first digit of the minor, "X.Y" as built against
// the start of Py_GetVersion() (a running 2.7.18 is a 2.7). `compiled` and
// `running` get the two versions, for the warning.
inline bool version_matches(char (&compiled)[4], char (&running)[4]) {
  PyOS_snprintf(compiled, sizeof compiled, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
  PyOS_snprintf(running, sizeof running, "%s", Py_GetVersion());
  return compiled[0] == running[0] && compiled[2] == running[2];
}

// ---------------------------------------------------------------------------
// Strings: the interpreter's native str

inline PyObject *new_string(const char *text) {
  return PyString_FromString(text);
}
inline PyObject *new_string(const char *text, Py_ssize_t size) {
  return PyString_FromStringAndSize(text, size);
}
inline PyObject *interned_string(const char *text) {
  return PyString_InternFromString(text);
}
// The name of a traceback entry's code object: "name (file:line)", or
// "name (file:line, step N)" for the step of a helper checked there.
inline PyObject *new_entry_name(const char *name, const char *file, int line, int step) {
  if (step) return PyString_FromFormat("%s (%s:%d, step %d)", name, file, line, step);
  return PyString_FromFormat("%s (%s:%d)", name, file, line);
}
inline bool is_string(PyObject *o) {
  return PyString_Check(o);
}
inline bool is_exact_string(PyObject *o) {
  return PyString_CheckExact(o);
}
inline const char *string_text(PyObject *s) {
  return PyString_AS_STRING(s);
}
inline Py_ssize_t string_size(PyObject *s) {
  return PyString_GET_SIZE(s);
}
// A unicode object as bytes of the default encoding, as messages show it.
inline PyObject *encode_default(PyObject *unicode, const char *errors) {
  return PyUnicode_AsEncodedString(unicode, PyUnicode_GetDefaultEncoding(), errors);
}

// ---------------------------------------------------------------------------
// Ints: the interpreter's native int

inline bool is_exact_int(PyObject *o) {
  return PyInt_CheckExact(o);
}
inline long int_value(PyObject *o) {
  return PyInt_AS_LONG(o);
}
inline PyObject *new_int(long value) {
  return PyInt_FromLong(value);
}

// ---------------------------------------------------------------------------
// Classic division: the listing's operator.div

inline PyObject *classic_divide(PyObject *a, PyObject *b) {
  return PyNumber_Divide(a, b);
}
// Whether classic division of floats warns (-Qwarnall).
inline bool float_division_warns() {
  return Py_DivisionWarningFlag >= 2;
}

// ---------------------------------------------------------------------------
// Code objects

// A code object of no code, for a traceback entry at `first_line` of
// `file_name`, named `name`.
inline PyObject *new_entry_code(PyObject *file_name, PyObject *name, int first_line,
                                PyObject *empty_tuple, PyObject *empty_bytes) {
  return reinterpret_cast<PyObject *>(
      PyCode_New(0, 0, 0, 0, empty_bytes, empty_tuple, empty_tuple, empty_tuple,
                 empty_tuple, empty_tuple, file_name, name, first_line, empty_bytes));
}

// Adds a traceback entry for `code`, at `line`, to the pending exception: a
// frame of the code with the module's globals, in front of the chain. When
// the frame cannot be made, its MemoryError is left pending instead.
inline void add_entry(PyObject *code, PyObject *globals, int line) {
  PyFrameObject *frame = PyFrame_New(
      PyThreadState_GET(), reinterpret_cast<PyCodeObject *>(code), globals, nullptr);
  if (!frame) return;
  // The traceback takes its line from the code object unless a trace
  // function is set, when it takes f_lineno: both say the listing line.
  frame->f_lineno = line;
  PyTraceBack_Here(frame);
  Py_DECREF(frame);
}

// ---------------------------------------------------------------------------
// The recursion guard

inline bool enter_recursive_call(const char *where) {
  return Py_EnterRecursiveCall(where) == 0;
}
inline void leave_recursive_call() {
  Py_LeaveRecursiveCall();
}
// The levels left before the guard fails.
inline int recursion_headroom() {
  return _Py_CheckRecursionLimit - PyThreadState_GET()->recursion_depth;
}

}  // namespace interpreter
}  // namespace speedup

// The module's initialisation function, as the interpreter looks it up.
#define SPEEDUP_MODULE_INIT \
  extern "C" __attribute__((visibility("default"))) void initspeedup(void)

#endif  // LIBRARY_INTERPRETER_H
