// The seam between the module and the interpreter it runs in: every call
// whose form differs from one interpreter to another, named once. The rest
// of the module calls these, never the interpreter's own spelling, but in
// the files built on the interpreter's dict tables (dict27.h/.cpp, and the
// readers of records and the prefetchers, which read those tables too).
// The module builds for CPython 2.7, its first interpreter, and for
// CPython 3.11 to 3.13; each has shortcuts of its own (shortcuts.h).
#ifndef LIBRARY_INTERPRETER_H
#define LIBRARY_INTERPRETER_H

#include <Python.h>
#include <frameobject.h>

#include <cstring>

#if PY_MAJOR_VERSION >= 3 && defined(Py_GIL_DISABLED)
#error "library.speedup does not build for a free-threaded interpreter (Py_GIL_DISABLED)"
#endif
#if PY_MAJOR_VERSION >= 3 && (PY_MINOR_VERSION < 11 || PY_MINOR_VERSION > 13)
#error "library.speedup builds for CPython 2.7 and 3.11 to 3.13"
#endif

namespace speedup {
namespace interpreter {

#if PY_MAJOR_VERSION < 3

// ---------------------------------------------------------------------------
// The module

// The size of a version "X.Y" as the version check writes it.
constexpr int version_size = 8;

// The module object, made with the given methods and no docstring: a new
// reference, or nullptr.
inline PyObject *create_module(const char *name, PyMethodDef *methods) {
  PyObject *module = Py_InitModule4(name, methods, nullptr, nullptr, PYTHON_API_VERSION);
  Py_XINCREF(module);
  return module;
}
// What the initialisation function gives the interpreter: nothing.
inline void init_result(PyObject *) {}

// The name of the builtins module.
constexpr const char *builtins_name = "__builtin__";

// The level of the listing's `import data`: the interpreter's default for
// an import statement (a relative import first, then an absolute one).
constexpr long import_level = -1;

// Whether the running interpreter is the one the module was built for: the
// major version and the first digit of the minor, "X.Y" as built against
// the start of Py_GetVersion() (a running 2.7.18 is a 2.7). `compiled` and
// `running` get the two versions, for the warning.
inline bool version_matches(char (&compiled)[version_size],
                            char (&running)[version_size]) {
  PyOS_snprintf(compiled, 4, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
  PyOS_snprintf(running, 4, "%s", Py_GetVersion());
  return compiled[0] == running[0] && compiled[2] == running[2];
}

// A published function's docstring: its signature "name(params)", the
// listing's docstring as the compiler leaves it before 3.13 and as 3.13's
// leaves it (without the indentation common to its lines). On 2.7, which
// reads no signature, the listing's text alone; with none, no docstring.
#define SPEEDUP_DOCSTRING(signature, text, text_3_13) text
#define SPEEDUP_NO_DOCSTRING(signature) nullptr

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
// The name of a traceback entry's code object: "name (file:line)".
inline PyObject *new_entry_name(const char *name, const char *file, int line) {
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
// The messages of `key, value = item`.
inline void raise_too_many_values() {
  PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)",
               static_cast<Py_ssize_t>(2));
}
inline void raise_need_more_values(Py_ssize_t count) {
  PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", count,
               count == 1 ? "" : "s");
}
// An item that cannot be iterated keeps the error of its iteration.
inline void raise_not_unpackable(PyObject *) {}

// ---------------------------------------------------------------------------
// Keywords of a call, as binding judges and names them

// Whether a keyword that is no parameter's name object is judged by its
// text: a str or a unicode, or an instance of a subclass of either.
inline bool is_keyword_text(PyObject *key) {
  return PyString_Check(key) || PyUnicode_Check(key);
}
// Whether a keyword of text has the text of a parameter's name (a str): a
// str byte for byte, a unicode by PyUnicode_Compare. 1, 0, or -1 with an
// exception pending (a comparison that failed).
inline int same_keyword_text(PyObject *name, PyObject *key) {
  if (PyString_Check(key))
    return PyString_GET_SIZE(name) == PyString_GET_SIZE(key) &&
           std::memcmp(PyString_AS_STRING(name), PyString_AS_STRING(key),
                       PyString_GET_SIZE(name)) == 0;
  int order = PyUnicode_Compare(name, key);
  if (order < 0 && PyErr_Occurred()) return -1;
  return order == 0;
}
// The keyword's text for a message, a new reference (nullptr with an
// exception pending): a str as it is; a unicode in the default encoding,
// with backslash escapes for the characters the encoding lacks, so that the
// call still fails with the TypeError that names it.
inline PyObject *keyword_text(PyObject *key) {
  if (PyString_Check(key)) {
    Py_INCREF(key);
    return key;
  }
  const char *encoding = PyUnicode_GetDefaultEncoding();
  PyObject *text = PyUnicode_AsEncodedString(key, encoding, nullptr);
  if (text || !PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return text;
  PyErr_Clear();
  return PyUnicode_AsEncodedString(key, encoding, "backslashreplace");
}
// The conversion of PyErr_Format that writes keyword_text's result, given
// as keyword_argument gives it: a C string.
#define SPEEDUP_KEYWORD_TEXT "s"
inline const char *keyword_argument(PyObject *text) {
  return PyString_AS_STRING(text);
}

// ---------------------------------------------------------------------------
// Ints: the interpreter's native int

inline bool is_exact_int(PyObject *o) {
  return PyInt_CheckExact(o);
}
inline long int_value(PyObject *o) {
  return PyInt_AS_LONG(o);
}
// An exact int whose value is a C long, read into `value`: every exact int.
inline bool native_int(PyObject *o, long &value) {
  if (!PyInt_CheckExact(o)) return false;
  value = PyInt_AS_LONG(o);
  return true;
}
inline PyObject *new_int(long value) {
  return PyInt_FromLong(value);
}

// A hash, as the interpreter's hash functions give it.
using Hash = long;

// ---------------------------------------------------------------------------
// Calls and conversions

// callable(*args, **kwds), step for step as PyObject_Call makes it: a
// callable with a call slot is called in the recursion guard, whose
// failure is the interpreter's RuntimeError "maximum recursion depth
// exceeded while calling a Python object"; one without goes to
// PyObject_Call, which raises the TypeError of an object that cannot be
// called.
inline PyObject *call_object(PyObject *callable, PyObject *args, PyObject *kwds) {
  ternaryfunc call = Py_TYPE(callable)->tp_call;
  if (!call) return PyObject_Call(callable, args, kwds);
  if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
  PyObject *result = call(callable, args, kwds);
  Py_LeaveRecursiveCall();
  if (!result && !PyErr_Occurred())
    PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
  return result;
}

// The double of the result of a type's float conversion of `o`: a float or
// an instance of a float subclass is read; anything else is refused with
// the TypeError of the conversion. False with the exception pending.
inline bool float_conversion_value(PyObject *, PyObject *result, double &value) {
  if (!PyFloat_Check(result)) {
    PyErr_Format(PyExc_TypeError, "__float__ returned non-float (type %.200s)",
                 Py_TYPE(result)->tp_name);
    return false;
  }
  value = PyFloat_AS_DOUBLE(result);
  return true;
}
// The texts float() parses: exactly a str or a unicode.
inline bool is_exact_text(PyObject *o) {
  return PyString_CheckExact(o) || PyUnicode_CheckExact(o);
}
inline PyObject *float_from_text(PyObject *o) {
  return PyFloat_FromString(o, nullptr);
}

// Whether math.ceil gives an int (and so raises on an infinity or a NaN)
// rather than a float.
constexpr bool ceil_gives_int = false;
// Whether the interpreter releases a call's arguments first to last once
// the call returns: CALL_FUNCTION pops them from the stack, the last first.
constexpr bool arguments_released_first_to_last = false;

// ---------------------------------------------------------------------------
// Classic division: the listing's operator.div

inline PyObject *classic_divide(PyObject *a, PyObject *b) {
  return PyNumber_Divide(a, b);
}
// The listing's operator.truediv.
inline PyObject *true_divide(PyObject *a, PyObject *b) {
  return PyNumber_TrueDivide(a, b);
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

#else  // CPython 3.11 to 3.13
// ---------------------------------------------------------------------------
// The module

// The size of a version "X.Y" as the version check writes it.
constexpr int version_size = 8;

// The module object, made with the given methods and no docstring: a new
// reference, or nullptr. Its definition lives as long as the process.
inline PyObject *create_module(const char *name, PyMethodDef *methods) {
  static PyModuleDef definition = {PyModuleDef_HEAD_INIT,
                                   name,
                                   nullptr,
                                   -1,
                                   methods,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
  return PyModule_Create(&definition);
}
// What the initialisation function gives the interpreter: a new reference
// to the module, or nullptr with the failure pending.
inline PyObject *init_result(PyObject *module) {
  Py_XINCREF(module);
  return module;
}

constexpr const char *builtins_name = "builtins";

// The level of the listing's `import data`: absolute.
constexpr long import_level = 0;

// Whether the running interpreter is the one the module was built for: the
// whole "X.Y" as built against the start of Py_GetVersion(), up to its
// second dot (a running 3.12.1 is a 3.12, and no 3.11).
inline bool version_matches(char (&compiled)[version_size],
                            char (&running)[version_size]) {
  PyOS_snprintf(compiled, sizeof compiled, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
  const char *version = Py_GetVersion();
  int length = 0, dots = 0;
  while (length < version_size - 1 && version[length] &&
         (version[length] != '.' || ++dots < 2) && version[length] != ' ')
    ++length;
  PyOS_snprintf(running, sizeof running, "%.*s", length, version);
  for (int i = 0; i < version_size; ++i) {
    if (compiled[i] != running[i]) return false;
    if (!compiled[i]) break;
  }
  return true;
}

// A published function's docstring (see 2.7's above): on Python 3 its
// signature first, "name(params)\n--\n\n", which the interpreter gives
// inspect.signature and help() and strips from __doc__, which then holds the
// listing's text as this interpreter's compiler leaves it. A signature with
// nothing after it leaves __doc__ None, as the listing's function with no
// docstring has it.
#define SPEEDUP_SIGNATURE(signature) signature "\n--\n\n"
#if PY_VERSION_HEX >= 0x030D0000
#define SPEEDUP_DOCSTRING(signature, text, text_3_13) \
  SPEEDUP_SIGNATURE(signature) text_3_13
#else
#define SPEEDUP_DOCSTRING(signature, text, text_3_13) SPEEDUP_SIGNATURE(signature) text
#endif
#define SPEEDUP_NO_DOCSTRING(signature) SPEEDUP_SIGNATURE(signature)

// ---------------------------------------------------------------------------
// Strings: str, which is unicode

inline PyObject *new_string(const char *text) {
  return PyUnicode_FromString(text);
}
inline PyObject *new_string(const char *text, Py_ssize_t size) {
  return PyUnicode_FromStringAndSize(text, size);
}
inline PyObject *interned_string(const char *text) {
  return PyUnicode_InternFromString(text);
}
inline PyObject *new_entry_name(const char *name, const char *file, int line) {
  return PyUnicode_FromFormat("%s (%s:%d)", name, file, line);
}
inline bool is_string(PyObject *o) {
  return PyUnicode_Check(o);
}
inline bool is_exact_string(PyObject *o) {
  return PyUnicode_CheckExact(o);
}
// The UTF-8 text of one of the module's own names (all ASCII).
inline const char *string_text(PyObject *s) {
  return PyUnicode_AsUTF8(s);
}

// The messages of `key, value = item`, as the interpreter's unpacking
// words them.
inline void raise_too_many_values() {
  PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", 2);
}
inline void raise_need_more_values(Py_ssize_t count) {
  PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %zd)", 2,
               count);
}
// An item that cannot be iterated: the interpreter replaces the TypeError
// of an object that is no iterable and no sequence.
inline void raise_not_unpackable(PyObject *o) {
  if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(o)->tp_iter &&
      !PySequence_Check(o))
    PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                 Py_TYPE(o)->tp_name);
}

// ---------------------------------------------------------------------------
// Keywords of a call, as binding judges and names them

// Whether a keyword that is no parameter's name object is judged by its
// text: a str, or an instance of a subclass of it.
inline bool is_keyword_text(PyObject *key) {
  return PyUnicode_Check(key);
}
// Whether a keyword of text has the text of a parameter's name: the same
// code points (a subclass's own __eq__ plays no part). 1, 0, or -1 with an
// exception pending (a comparison that failed).
inline int same_keyword_text(PyObject *name, PyObject *key) {
  int order = PyUnicode_Compare(name, key);
  if (order == -1 && PyErr_Occurred()) return -1;
  return order == 0;
}
// The keyword's text for a message, a new reference: the str itself, any
// code points it holds (a lone surrogate too, which no encoding takes).
inline PyObject *keyword_text(PyObject *key) {
  Py_INCREF(key);
  return key;
}
// The conversion of PyErr_Format that writes keyword_text's result, given
// as keyword_argument gives it: the str object.
#define SPEEDUP_KEYWORD_TEXT "U"
inline PyObject *keyword_argument(PyObject *text) {
  return text;
}

// ---------------------------------------------------------------------------
// Ints: the one int type

inline bool is_exact_int(PyObject *o) {
  return PyLong_CheckExact(o);
}
// The value of an exact int known to be a C long (read by native_int).
inline long int_value(PyObject *o) {
  int overflow = 0;
  return PyLong_AsLongAndOverflow(o, &overflow);
}
// An exact int whose value is a C long, read into `value`; false for any
// other object, an exact int beyond a long included (whose conversion to a
// double the float type makes, and can fail). Reading it runs no host code.
inline bool native_int(PyObject *o, long &value) {
  if (!PyLong_CheckExact(o)) return false;
    // A compact int (one digit, on 3.11 in its size's sign) read directly.
#if PY_MINOR_VERSION >= 12
  const auto *number = reinterpret_cast<PyLongObject *>(o);
  if (PyUnstable_Long_IsCompact(number)) {
    value = static_cast<long>(PyUnstable_Long_CompactValue(number));
    return true;
  }
#else
  const Py_ssize_t size = Py_SIZE(o);
  if (size >= -1 && size <= 1) {
    value = static_cast<long>(size) *
            static_cast<long>(reinterpret_cast<PyLongObject *>(o)->ob_digit[0]);
    return true;
  }
#endif
  int overflow = 0;
  value = PyLong_AsLongAndOverflow(o, &overflow);
  return !overflow;
}
inline PyObject *new_int(long value) {
  return PyLong_FromLong(value);
}

using Hash = Py_hash_t;

// ---------------------------------------------------------------------------
// The recursion guard

inline bool enter_recursive_call(const char *where) {
  return Py_EnterRecursiveCall(where) == 0;
}
inline void leave_recursive_call() {
  Py_LeaveRecursiveCall();
}

// The levels left before the guard of Py_EnterRecursiveCall fails, as it
// reads them: the count of frames and calls in C on 3.11 (it fails at 0),
// of calls in C alone on 3.12 (at 0) and 3.13 (below 0).
inline int recursion_headroom() {
  PyThreadState *state = PyThreadState_GET();
#if PY_MINOR_VERSION == 11
  return state->recursion_remaining;
#elif PY_MINOR_VERSION == 12
  return state->c_recursion_remaining;
#else
  return state->c_recursion_remaining + 1;
#endif
}

// ---------------------------------------------------------------------------
// Calls and conversions

// callable(*args, **kwds): the interpreter's PyObject_Call, which calls a
// type's plain call slot in the recursion guard and leaves the guards of a
// vectorcall (a builtin's, a Python frame's) to the callee.
inline PyObject *call_object(PyObject *callable, PyObject *args, PyObject *kwds) {
  return PyObject_Call(callable, args, kwds);
}

// The double of the result of a type's float conversion of `o`, by the
// interpreter's rules for it: an exact float is read; an instance of a
// float subclass is read after a DeprecationWarning; anything else is
// refused with the TypeError of the conversion. False with the exception
// pending.
inline bool float_conversion_value(PyObject *o, PyObject *result, double &value) {
  if (!PyFloat_CheckExact(result)) {
    if (!PyFloat_Check(result)) {
      PyErr_Format(PyExc_TypeError, "%.50s.__float__ returned non-float (type %.50s)",
                   Py_TYPE(o)->tp_name, Py_TYPE(result)->tp_name);
      return false;
    }
    if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                         "%.50s.__float__ returned non-float (type %.50s).  "
                         "The ability to return an instance of a strict subclass of "
                         "float is deprecated, and may be removed in a future "
                         "version of Python.",
                         Py_TYPE(o)->tp_name, Py_TYPE(result)->tp_name) < 0)
      return false;
  }
  value = PyFloat_AS_DOUBLE(result);
  return true;
}
// The texts float() parses directly: exactly a str.
inline bool is_exact_text(PyObject *o) {
  return PyUnicode_CheckExact(o);
}
inline PyObject *float_from_text(PyObject *o) {
  return PyFloat_FromString(o);
}

// math.ceil gives an int (an infinity raises OverflowError, a NaN
// ValueError).
constexpr bool ceil_gives_int = true;
// CALL releases a call's arguments first to last once it returns.
constexpr bool arguments_released_first_to_last = true;

// ---------------------------------------------------------------------------
// Division: the listing's operator.truediv, wherever 2.7's listing has
// classic division

inline PyObject *classic_divide(PyObject *a, PyObject *b) {
  return PyNumber_TrueDivide(a, b);
}
inline PyObject *true_divide(PyObject *a, PyObject *b) {
  return PyNumber_TrueDivide(a, b);
}
inline bool float_division_warns() {
  return false;
}

// ---------------------------------------------------------------------------
// Code objects

// A code object of no code, for a traceback entry at `first_line` of
// `file_name`, named `name`: its line table gives the first line.
inline PyObject *new_entry_code(PyObject *file_name, PyObject *name, int first_line,
                                PyObject *, PyObject *) {
  const char *file = PyUnicode_AsUTF8(file_name);
  if (!file) return nullptr;
  const char *text = PyUnicode_AsUTF8(name);
  if (!text) return nullptr;
  return reinterpret_cast<PyObject *>(PyCode_NewEmpty(file, text, first_line));
}

// Adds a traceback entry for `code` to the pending exception: a frame of
// the code with the module's globals, in front of the chain. The frame has
// not run, and reports the code's first line, which is `line`.
inline void add_entry(PyObject *code, PyObject *globals, int) {
  PyFrameObject *frame = PyFrame_New(
      PyThreadState_GET(), reinterpret_cast<PyCodeObject *>(code), globals, nullptr);
  if (!frame) return;
  PyTraceBack_Here(frame);
  Py_DECREF(frame);
}
#endif  // PY_MAJOR_VERSION

}  // namespace interpreter
}  // namespace speedup

// The module's initialisation function, as the interpreter looks it up.
#if PY_MAJOR_VERSION < 3
#define SPEEDUP_MODULE_INIT \
  extern "C" __attribute__((visibility("default"))) void initspeedup(void)
#else
#define SPEEDUP_MODULE_INIT \
  extern "C" __attribute__((visibility("default"))) PyObject *PyInit_speedup(void)
#endif

#endif  // LIBRARY_INTERPRETER_H
