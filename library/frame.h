// What every calculation of the module uses: owned references, the
// module-level objects, argument binding, failure reporting and the object
// operations over the host's objects.
#ifndef LIBRARY_FRAME_H
#define LIBRARY_FRAME_H

#include <initializer_list>
#include <type_traits>
#include <utility>

#include "interpreter.h"

namespace speedup {

// Whether the shortcuts for exact built-in types are built in: a build with
// SPEEDUP_NO_SHORTCUTS leaves every one out (each declines, and the generic
// operations run), to show that the module behaves as the generic
// operations alone make it behave. They are of two kinds:
// - `shortcuts`, those that hold on every interpreter, made of its public
//   API: an exact dict's look-up called directly in place of its bound
//   `get`, native arithmetic on exact floats (numbers.h);
// - `internal_shortcuts`, those that read one interpreter's own tables and
//   layouts (shortcuts.h picks that interpreter's files): known-hash
//   look-ups and stores, attributes read from the records' slots, the
//   prefetchers. A build with SPEEDUP_NO_INTERNAL_SHORTCUTS leaves these
//   out alone.
#if defined(SPEEDUP_NO_SHORTCUTS)
constexpr bool shortcuts = false;
#else
constexpr bool shortcuts = true;
#endif
#if defined(SPEEDUP_NO_SHORTCUTS) || defined(SPEEDUP_NO_INTERNAL_SHORTCUTS)
constexpr bool internal_shortcuts = false;
#else
constexpr bool internal_shortcuts = true;
#endif

// ---------------------------------------------------------------------------
// Ownership

// An owned reference: exactly one reference, released when the Ref goes out
// of scope. It cannot be copied, only moved.
class Ref {
 public:
  Ref() noexcept = default;
  ~Ref() { Py_XDECREF(ptr_); }
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
  Ref(Ref &&other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }

  // Like a Python assignment, the old value is released only after the new
  // one is in place: releasing can run host code, which must never see a
  // half-assigned local.
  Ref &operator=(Ref &&other) noexcept {
    if (this != &other) {
      PyObject *old = ptr_;
      ptr_ = other.ptr_;
      other.ptr_ = nullptr;
      Py_XDECREF(old);
    }
    return *this;
  }

  // Adopts a new reference (what most API calls return), or nullptr.
  static Ref steal(PyObject *p) noexcept {
    Ref r;
    r.ptr_ = p;
    return r;
  }
  // Takes a new reference to a borrowed object.
  static Ref borrow(PyObject *p) noexcept {
    Py_XINCREF(p);
    return steal(p);
  }

  PyObject *get() const noexcept { return ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  // Hands the reference on: to the interpreter, or into a tuple slot.
  PyObject *release() noexcept {
    PyObject *p = ptr_;
    ptr_ = nullptr;
    return p;
  }
  // Releases the reference now rather than at the end of the scope (the
  // Ref is empty before the object is released, as for an assignment).
  void clear() noexcept {
    PyObject *old = ptr_;
    ptr_ = nullptr;
    Py_XDECREF(old);
  }

 private:
  PyObject *ptr_ = nullptr;
};

// Releases the locals of a calculation in the order given: on return, the
// order in which the listing's frame releases its locals (that of their
// first assignment), which finalizers of the host objects they hold can
// tell. Destructors alone would release them in the reverse order of
// their declaration.
template <typename... Locals>
void release_in_order(Locals &...locals) {
  (locals.clear(), ...);
}

// A borrowed object, as the operations below take it: from a Ref or from a
// raw pointer the caller keeps alive (an argument, a module-level object).
class Obj {
 public:
  Obj(PyObject *p) noexcept : ptr_(p) {}         // NOLINT: implicit by design
  Obj(const Ref &r) noexcept : ptr_(r.get()) {}  // NOLINT: implicit by design
  // A temporary Ref would release its object before the Obj is used.
  Obj(const Ref &&) = delete;
  PyObject *get() const noexcept { return ptr_; }

 private:
  PyObject *ptr_;
};

// ---------------------------------------------------------------------------
// Module-level objects, made once by initspeedup and kept until the process
// ends.

struct ModuleObjects {
  PyObject *module;       // the module itself
  PyObject *dict;         // its dictionary
  PyObject *builtins;     // the builtins module
  PyObject *empty_tuple;  // arguments of every call without arguments
  PyObject *empty_bytes;  // code and line table of traceback code objects
  PyObject *math_ceil;    // math.ceil, where it gives an int (else nullptr)
};
extern ModuleObjects module_objects;

// ---------------------------------------------------------------------------
// Failure reporting

// The base name of the file that traceback entries show: the Python
// listing of the module, whose lines the listing lines of the sites are,
// installed beside the module (see listing_path in frame.cpp).
constexpr const char *source_file = "speedup.py";

// A failing site: the line of the listing's statement that fails there,
// and the line of speedup.cpp, where every site sits, at which the failure
// is detected. No two sites share an implementation line: it is the key of
// the site's traceback code object.
struct Site {
  int listing_line;
  int impl_line;
};

// What a helper with several failing steps reports: an enum whose zero is
// success and whose `steps` is its last failing step, or a Steps<N> (for a
// count known to the caller only, as binding's is).
template <int N>
struct Steps {
  static constexpr int steps = N;
  int failed;  // 0, or the step that failed, 1 to N
};

template <typename Result>
constexpr int step_count() {
  if constexpr (std::is_enum_v<Result>)
    return static_cast<int>(Result::steps);
  else
    return Result::steps;
}
template <typename Result>
constexpr int step_of(Result result) {
  if constexpr (std::is_enum_v<Result>)
    return static_cast<int>(result);
  else
    return result.failed;
}
// Whether a helper's result is a failure.
template <typename Result>
constexpr bool failed(Result result) {
  return step_of(result) != 0;
}

// SITE(listing_line), written at the check that detects a failure, is the
// site of that check. Every site is also laid down in a section of the
// binary of its own (import sites in another), which the tests read to know
// all the sites there are: none can be missed, however the source is laid
// out.
#define SPEEDUP_SITE(section_name, listing_line)                                    \
  ([]() -> const ::speedup::Site & {                                                \
    __attribute__((used, section(section_name),                                     \
                   aligned(4))) static constexpr ::speedup::Site site{listing_line, \
                                                                      __LINE__};    \
    return site;                                                                    \
  }())
#define SITE(listing_line) SPEEDUP_SITE("speedup_sites", listing_line)
#define IMPORT_SITE(listing_line) SPEEDUP_SITE("speedup_import_sites", listing_line)

// The site of the step of a helper that failed, from the caller's table of
// one site for each step, in the order of the steps: each row a SITE of its
// own, on a line of its own.
template <typename Result, size_t N>
const Site &step_site(Result result, const Site (&sites)[N]) {
  static_assert(N == step_count<Result>(), "one site for each step of the helper");
  return sites[step_of(result) - 1];
}

// Adds one traceback entry to the pending exception for a failing site:
// "qualified_name (speedup.cpp:impl_line)" at the site's listing line of
// source_file. One code object per site, cached for the life of the
// process. Never fails in a way the caller must handle: when the entry
// cannot be made, the exception of the failed allocation is left pending
// instead.
void add_traceback_entry(const char *qualified_name, const Site &site);

// ---------------------------------------------------------------------------
// Argument binding

// How one function binds its arguments: every parameter required, no
// defaults, nothing collected.
struct Binding {
  const char *short_name;      // the name in binding messages
  PyObject **const *params;    // name table slots, ended by nullptr
  Py_ssize_t count;            // the number of parameters
  const char *qualified_name;  // the name in traceback entries
  int definition_line;         // the source line of every binding failure
};

// What binding N parameters reports: 0 for bound, else the check that
// failed: 1 the count of positional arguments, 2 the keywords, 2 + i the
// missing parameter i, 1 to N-1 (the first missing one is the count
// check's: no positional argument was given). Each is a site of its own in
// the function that binds.
template <int N>
using BindStep = Steps<N + 1>;
constexpr int bind_count_failed = 1, bind_keywords_failed = 2;

// The values bound to a function's parameters. Positional values are
// borrowed from the argument tuple, which the interpreter keeps alive for
// the call. Values found in the keyword dictionary are held here as well:
// the dictionary may be the caller's own (f(**d)), and a key's __eq__ run by
// a lookup could remove entries from it while binding goes on.
template <int N>
struct Arguments {
  PyObject *value[N];
  Ref held[N];
};

int bind_arguments(const Binding &binding, PyObject *args, PyObject *kwds,
                   PyObject **value, Ref *held);
template <int N>
BindStep<N> bind(const Binding &binding, PyObject *args, PyObject *kwds,
                 Arguments<N> &arg) {
  return {bind_arguments(binding, args, kwds, arg.value, arg.held)};
}
void raise_argument_count_error(const char *short_name, bool exact, Py_ssize_t minimum,
                                Py_ssize_t maximum, Py_ssize_t given);
int match_keywords(PyObject *kwds, PyObject **const *params, Py_ssize_t first_keyword,
                   PyObject **value, Ref *held, const char *short_name);

// ---------------------------------------------------------------------------
// Object operations. Every object result is a new reference; a failure
// returns an empty Ref (or the failure value named) with an exception
// pending.

// The value bound to a module global, else to a builtin, looked up afresh.
Ref get_module_global(PyObject *name);

// obj.name, straight through the type's attribute slot.
inline Ref get_attribute(Obj obj, PyObject *name) {
  PyTypeObject *type = Py_TYPE(obj.get());
  if (type->tp_getattro) return Ref::steal(type->tp_getattro(obj.get(), name));
  if (type->tp_getattr)
    return Ref::steal(
        type->tp_getattr(obj.get(), const_cast<char *>(interpreter::string_text(name))));
  return Ref::steal(PyObject_GetAttr(obj.get(), name));
}

// callable(*args, **kwds): every call the module makes of host code (and
// of the float type), as the interpreter's PyObject_Call makes it (see
// interpreter::call_object).
inline Ref call_object(Obj callable, Obj args, PyObject *kwds = nullptr) {
  return Ref::steal(interpreter::call_object(callable.get(), args.get(), kwds));
}

// The interpreter's comparisons and calls each enter its recursion guard,
// a few levels deep for the keys and numbers the shortcuts take. Close to
// the limit, where those guards could fail, the generic operations run
// instead, so that they fail as they would.
inline bool near_recursion_limit() {
  constexpr int levels = 10;  // well above the deepest of those guards
  return interpreter::recursion_headroom() < levels;
}

// The truth value: 1, 0, or -1 with an exception pending.
inline int truth_value(Obj obj) {
  PyObject *o = obj.get();
  if (o == Py_True) return 1;
  if (o == Py_False || o == Py_None) return 0;
  return PyObject_IsTrue(o);
}

// True when a double result of an interpreter call (PyFloat_AsDouble) is
// its failure value: -1.0 with an exception pending.
inline bool failed_double(double value) {
  return value == -1.0 && PyErr_Occurred();
}

// The double of an object, as float() converts it: an exact float read
// directly; a type's float conversion called, its result a float of any
// kind (by the interpreter's rules for it); an exact string parsed; anything
// else through a call of the float type. -1.0 with an exception pending on
// failure (see failed_double).
double object_as_double(Obj obj);

// A walk over the items of an object, as a for statement makes it: exact
// lists and tuples by index (a list's length read again for every item),
// anything else through its iterator.
class Walk {
 public:
  // Starts the walk; false, with an exception pending, when the object
  // cannot be iterated.
  bool start(Obj iterable);
  // Fetches the next item into `item`, which releases the one it held after
  // the new one is in: 1 for an item, 0 at the end, -1 on failure.
  int next(Ref &item);

 private:
  Ref walked_;  // the exact list or tuple, or the iterator
  iternextfunc iternext_ = nullptr;
  Py_ssize_t index_ = 0;
};

// key, value = item: consumes the item. Sets both values, or leaves both as
// they were with an exception pending and tells which check failed.
enum class UnpackStep {
  unpacked,
  wrong_length,     // an exact tuple or list not of length 2
  not_iterable,     // any other item that cannot be iterated
  too_many_values,  // its iterator gave a third value, or failed for it
  too_few_values,   // its iterator ended (or failed) before two values
  steps = too_few_values,
};
UnpackStep unpack_pair(Ref item, Ref &key, Ref &value);

// ---------------------------------------------------------------------------
// The interpreter's generic operations, as owned results.

inline Ref get_item(Obj obj, Obj key) {
  return Ref::steal(PyObject_GetItem(obj.get(), key.get()));
}
inline Ref add(Obj a, Obj b) {
  return Ref::steal(PyNumber_Add(a.get(), b.get()));
}
inline Ref subtract(Obj a, Obj b) {
  return Ref::steal(PyNumber_Subtract(a.get(), b.get()));
}
inline Ref multiply(Obj a, Obj b) {
  return Ref::steal(PyNumber_Multiply(a.get(), b.get()));
}
// Python 2's `/`: floor division for two integers.
inline Ref classic_divide(Obj a, Obj b) {
  return Ref::steal(interpreter::classic_divide(a.get(), b.get()));
}
// The listing's operator.truediv.
inline Ref true_divide(Obj a, Obj b) {
  return Ref::steal(interpreter::true_divide(a.get(), b.get()));
}
// abs(a): the interpreter's absolute value, no name looked up.
inline Ref absolute(Obj a) {
  return Ref::steal(PyNumber_Absolute(a.get()));
}
// True or False for a comparison `op` of two native values, as C compares
// them (which is how the int and float types compare their own).
template <typename Value>
Ref compare_values(Value x, Value y, int op) {
  bool result = false;
  switch (op) {
    case Py_LT: result = x < y; break;
    case Py_LE: result = x <= y; break;
    case Py_EQ: result = x == y; break;
    case Py_NE: result = x != y; break;
    case Py_GT: result = x > y; break;
    case Py_GE: result = x >= y; break;
    default: break;
  }
  return Ref::borrow(result ? Py_True : Py_False);
}

// The interpreter's rich comparison, in its recursion guard.
inline Ref compare(Obj a, Obj b, int op) {
  return Ref::steal(PyObject_RichCompare(a.get(), b.get(), op));
}

// A new tuple of the given objects, each with a new reference.
template <typename... Items>
Ref tuple_of(const Items &...items) {
  PyObject *tuple = PyTuple_New(sizeof...(items));
  if (tuple) {
    Py_ssize_t i = 0;
    for (Obj item : {Obj(items)...}) {
      Py_INCREF(item.get());
      PyTuple_SET_ITEM(tuple, i++, item.get());
    }
  }
  return Ref::steal(tuple);
}

}  // namespace speedup

#endif  // LIBRARY_FRAME_H
