// The out-of-line parts of the shortcuts of the dicts of CPython 3.11 to
// 3.13: hashing, and the look-ups of exact dicts.
#include "dict3.h"

#include <algorithm>
#include <cstring>

namespace speedup {

namespace {
PyObject undecided_marker;

// The C function of dict.get: a builtin method with it and an exact dict as
// its self is the builtin get of that dict.
PyCFunction dict_get_function;
}  // namespace
PyObject *const undecided = &undecided_marker;
const SpeedupKeyEntry undecided_entry = {0, nullptr, nullptr};

void find_dict_functions(PyObject *) {
  for (PyMethodDef *method = PyDict_Type.tp_methods; method->ml_name; ++method)
    if (std::strcmp(method->ml_name, "get") == 0) dict_get_function = method->ml_meth;
}

PyObject *dict_of_get(PyObject *get) {
  if (!shortcuts || !PyCFunction_Check(get) || !dict_get_function ||
      PyCFunction_GET_FUNCTION(get) != dict_get_function)
    return nullptr;
  PyObject *self = PyCFunction_GET_SELF(get);
  return self && PyDict_CheckExact(self) ? self : nullptr;
}

namespace {

// The value (borrowed) of the key, or nullptr: absent, or failed with an
// exception pending. The key hashed as the dict's own methods hash it,
// unless its hash is known.
inline PyObject *find_value(PyObject *dict, const Key &key) {
  Hash hash = internal_shortcuts ? key.hash : -1;
  if (hash == -1) {
    hash = PyObject_Hash(key.id.get());
    if (hash == -1) return nullptr;
  }
  return _PyDict_GetItem_KnownHash(dict, key.id.get(), hash);
}

}  // namespace

namespace {

// The growth of a dict's table (Objects/dictobject.c, the same in 3.11 to
// 3.13): the smallest table of at least `minimum` slots as
// calculate_log2_keysize computes it, and the entries a table takes.
constexpr int min_log2 = 3, max_presize_log2 = 17;
int log2_size_for(Py_ssize_t minimum) {
  const size_t bits = (static_cast<size_t>(minimum) | (size_t{1} << min_log2)) - 1;
  int log2 = 0;
  for (size_t b = bits | ((size_t{1} << min_log2) - 1); b; b >>= 1) ++log2;
  return log2;
}
Py_ssize_t usable(int log2) {
  return (Py_ssize_t{1} << log2) * 2 / 3;
}
// The table that `entries` stores of new keys grow a new dict's to: the
// first store makes the smallest, and a store into a full one grows it to
// three times the entries.
int grown_log2(Py_ssize_t entries) {
  int log2 = min_log2;
  while (usable(log2) < entries) log2 = log2_size_for(usable(log2) * 3);
  return log2;
}
// The table _PyDict_NewPresized(entries) makes (0: none, the new dict's).
int presized_log2(Py_ssize_t entries) {
  if (entries <= usable(min_log2)) return 0;
  if (entries > usable(max_presize_log2)) return max_presize_log2;
  return log2_size_for((entries * 3 + 1) / 2);
}

// A new empty dict whose table is the one `entries` stores of new keys
// grow a new dict's to, or beyond the largest table made at once, that one
// (which the stores then grow as they grow a new dict's from there); or
// empty, with no exception, where none is made (a new dict's table, or no
// memory for it).
Ref grown_dict(Py_ssize_t entries) {
  Py_ssize_t asked = std::min(entries, usable(max_presize_log2));
  const int target = grown_log2(asked);
  while (asked > usable(min_log2) && presized_log2(asked) > target) --asked;
  if (presized_log2(asked) != target) return Ref();
  Ref dict = Ref::steal(_PyDict_NewPresized(asked));
  if (!dict) PyErr_Clear();  // the new dict's table, then, grown by the stores
  return dict;
}

}  // namespace

Ref presized_result(PyObject *source) {
  if (!internal_shortcuts || !PyDict_CheckExact(source)) return Ref();
  const SpeedupDictKeys *keys = general_table(source);
  if (!keys) return Ref();
  const SpeedupKeyEntry *first = entries_of(keys);
  const SpeedupKeyEntry *const end = first + keys->nentries;
  while (first != end && !first->value) ++first;
  if (first == end || PyUnicode_CheckExact(first->key)) return Ref();
  return grown_dict(reinterpret_cast<PyDictObject *>(source)->ma_used);
}

int compare_keys(PyObject *stored, PyObject *key) {
  return pure_equal(stored, key);
}

bool LineResult::make(PyObject *lines) {
  result_ = Ref::steal(PyDict_New());
  if (!result_) return false;
  // (a line id is a tuple: the stores make a table of the general kind)
  if (internal_shortcuts && (PyList_CheckExact(lines) || PyTuple_CheckExact(lines)) &&
      collector_waits())
    staged_ = grown_dict(Py_SIZE(lines));
  return true;
}

bool LineResult::take_staged() {
  // The stores, in their order, of keys whose hashing and comparing run no
  // host code (the straight lines' ids).
  const bool taken = for_each_entry(staged_.get(), [this](const TableEntry &entry) {
    return _PyDict_SetItem_KnownHash(result_.get(), entry.key, entry.value, entry.hash) ==
           0;
  });
  staged_.clear();
  return taken;
}

bool LineResult::finish() {
  if (!staged_) return true;
  const Py_ssize_t stored = PyDict_GET_SIZE(staged_.get());
  const SpeedupDictKeys *keys = general_table(staged_.get());
  if (stored && keys && keys->log2_size == grown_log2(stored)) {
    result_.clear();  // empty and untracked: seen by none
    return true;
  }
  if (!settle()) return false;
  staged_.clear();  // (none stored there)
  return true;
}

Ref exact_dict_get(PyObject *dict, const Key &key, PyObject *fallback) {
  // Clear of the limit, where the guard of the call this stands for passes,
  // a probe of the table that no comparison of the keys' own code could
  // decide otherwise needs no guard: nothing runs in it.
  if (internal_shortcuts && key.hash != -1 && !near_recursion_limit()) {
    PyObject *value = pure_probe(dict, key.id.get(), key.hash);
    if (value != undecided) return Ref::borrow(value ? value : fallback);
  }
  if (!interpreter::enter_recursive_call(" while calling a Python object")) return Ref();
  PyObject *found = find_value(dict, key);
  Ref result = Ref::borrow(found ? found : PyErr_Occurred() ? nullptr : fallback);
  interpreter::leave_recursive_call();
  return result;
}

Ref exact_dict_item(PyObject *dict, const Key &key) {
  PyObject *found = nullptr;
  if (internal_shortcuts && key.hash != -1 && !near_recursion_limit()) {
    found = pure_probe(dict, key.id.get(), key.hash);
    if (found == undecided) found = find_value(dict, key);
  } else {
    found = find_value(dict, key);
  }
  if (found) return Ref::borrow(found);
  if (PyErr_Occurred()) return Ref();
  // The dict's own KeyError carries the key in a 1-tuple, so that a tuple
  // key is shown whole.
  Ref args = tuple_of(key.id);
  if (args) PyErr_SetObject(PyExc_KeyError, args.get());
  return Ref();
}

}  // namespace speedup
