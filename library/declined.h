// The shortcuts of dict27.h, records.h and prefetch.h for an interpreter
// whose internals the module does not read: the same names, each declining
// (no hash known, no exact dict looked up directly, no entry walked, no
// attribute read but the generic way, nothing loaded ahead), so that the
// calculations take the generic operations all through.
#ifndef LIBRARY_DECLINED_H
#define LIBRARY_DECLINED_H

#include <initializer_list>

#include "frame.h"

namespace speedup {

inline void find_dict_functions(PyObject *) {}
inline bool make_tag_probe() {
  return true;
}

// A key and its hash, never known here.
struct Key {
  Ref id;
  Py_hash_t hash = -1;

  void clear() noexcept {
    id.clear();
    hash = -1;
  }
};

inline Py_hash_t pure_hash(PyObject *) {
  return -1;
}

using LookedUp = std::initializer_list<PyObject *>;

inline bool exact_look_up(PyObject *, const Key &) {
  return false;
}
inline bool any_exact_dict(LookedUp) {
  return false;
}
inline PyObject *exact_dict_or_null(PyObject *) {
  return nullptr;
}
inline PyObject *dict_of_get(PyObject *) {
  return nullptr;
}

// Never an object: only its address is used.
inline PyObject undecided_marker;
inline PyObject *const undecided = &undecided_marker;

// Reached only where exact_look_up holds, which it never does: the generic
// operations, so that they would still be right.
inline Ref exact_dict_get(PyObject *dict, const Key &key, PyObject *fallback) {
  PyObject *found = PyDict_GetItemWithError(dict, key.id.get());
  if (!found && PyErr_Occurred()) return Ref();
  return Ref::borrow(found ? found : fallback);
}

// mapping[key]: the generic subscript.
inline Ref get_item(Obj mapping, const Key &key) {
  return get_item(mapping, key.id);
}

// The look-ups of a straight line, none of which is taken.
class LineLookUp {
 public:
  explicit LineLookUp(const Key &) {}
  PyObject *value(PyObject *) { return undecided; }
  bool float_entry(PyObject *, double &) { return false; }
  bool float_entry_or_zero(PyObject *, double &) { return false; }
};

// The walk over a table, which visits no entry.
struct TableEntry {
  PyObject *key;
  Py_hash_t hash;
  PyObject *value;
  Py_ssize_t slot;
};
template <typename Visit>
inline bool for_each_entry(PyObject *, Visit) {
  return true;
}
inline bool finds_itself(PyObject *, const TableEntry &) {
  return false;
}
inline PyObject *pure_probe(PyObject *, PyObject *, Py_hash_t) {
  return undecided;
}
inline void renew_dict(PyObject *dict) {
  PyDict_Clear(dict);
}

// Stores into a result dict, all by the interpreter.
inline int store_hashed(PyObject *dict, PyObject *key, Py_hash_t, PyObject *value) {
  return PyDict_SetItem(dict, key, value);
}
inline int store_item(PyObject *dict, const Key &key, PyObject *value) {
  return PyDict_SetItem(dict, key.id.get(), value);
}

// Attributes read the generic way.
class AttributeReader {
 public:
  explicit AttributeReader(PyObject *name) noexcept : name_(name) {}
  Ref read(Obj record) const { return get_attribute(record, name_); }
  PyObject *peek(PyObject *) const { return nullptr; }

 private:
  PyObject *const name_;
};

// Nothing loaded ahead.
class LinePrefetcher {
 public:
  enum class Lines { look_up_all, compare_first };
  LinePrefetcher(PyObject *, const AttributeReader &, const AttributeReader &,
                 const AttributeReader &, LookedUp, PyObject *,
                 Lines = Lines::look_up_all) {}
  void ahead(Py_ssize_t) {}
};
class SumPrefetcher {
 public:
  SumPrefetcher(PyObject *, PyObject *, PyObject *) {}
  void ahead(Py_ssize_t) {}
};

}  // namespace speedup

#endif  // LIBRARY_DECLINED_H
