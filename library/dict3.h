// The shortcuts of the dicts of CPython 3.11 to 3.13: an exact dict's own
// look-up called directly in place of its bound `get` (public API, inside
// the recursion guard that the builtin method's call enters), the hash of
// a key whose hashing runs no host code computed once, and the look-ups and
// stores that take a known hash (the interpreter's exported functions).
// Each gives what the generic operation gives; where one does not apply,
// the generic operation of frame.h runs. The straight lines' look-ups, the
// walk over a table and the probes that read a table directly decline
// here.
#ifndef LIBRARY_DICT3_H
#define LIBRARY_DICT3_H

#include <initializer_list>

#include "frame.h"

#if PY_MAJOR_VERSION < 3 || PY_MINOR_VERSION < 11 || PY_MINOR_VERSION > 13
#error "dict3.h is for CPython 3.11 to 3.13"
#endif

// 3.13 declares the known-hash store in its internal headers only (which
// do not compile as C++), and still exports it, with the signature of 3.11
// and 3.12.
#if PY_MINOR_VERSION == 13
extern "C" PyAPI_FUNC(int) _PyDict_SetItem_KnownHash(PyObject *mp, PyObject *key,
                                                     PyObject *item, Py_hash_t hash);
#endif

namespace speedup {

using interpreter::Hash;

// Notes, once at initialisation, the C function of dict.get.
void find_dict_functions(PyObject *str_keyed);

// ---------------------------------------------------------------------------
// Keys

// A key (a line identifier, a flow key) and, when hashing it runs no host
// code, its hash, computed once for the key's many look-ups.
struct Key {
  Ref id;
  Hash hash = -1;  // -1: unknown; look-ups hash the key as usual

  void clear() noexcept {
    id.clear();
    hash = -1;
  }
};

// Whether hashing and comparing an object run no host code: an exact int,
// float, str or bool, or None.
inline bool pure_element(PyObject *o) {
  PyTypeObject *type = Py_TYPE(o);
  return type == &PyLong_Type || type == &PyUnicode_Type || type == &PyFloat_Type ||
         type == &PyBool_Type || o == Py_None;
}

// hash(key) for a key whose hashing runs no host code (such an element, or
// an exact tuple of them), computed by the key's own type; -1, with no
// exception, for any other key.
Hash pure_hash(PyObject *key);

// ---------------------------------------------------------------------------
// Look-ups

using LookedUp = std::initializer_list<PyObject *>;

// Whether a look-up in `mapping` takes the exact-dict shortcuts: it is an
// exact dict. (A look-up of an unknown hash hashes the key as the dict's
// own method does.)
inline bool exact_look_up(PyObject *mapping, const Key &) {
  return shortcuts && PyDict_CheckExact(mapping);
}

// Whether any of the mappings is an exact dict: only then is a key's hash
// worth computing ahead of its look-ups.
inline bool any_exact_dict(LookedUp mappings) {
  if (!internal_shortcuts) return false;
  for (PyObject *mapping : mappings)
    if (mapping && PyDict_CheckExact(mapping)) return true;
  return false;
}

inline PyObject *exact_dict_or_null(PyObject *mapping) {
  return shortcuts && PyDict_CheckExact(mapping) ? mapping : nullptr;
}

// The exact dict that `get` is the builtin get method of, or nullptr.
PyObject *dict_of_get(PyObject *get);

// Never an object: only its address is used.
extern PyObject *const undecided;

// dict.get(key, fallback) on an exact dict, as a call of the builtin method
// makes it: inside the recursion guard that its call enters (" while
// calling a Python object"), where the key is hashed (unless its hash is
// known) and looked up, and a stored key's comparison runs at the depth it
// runs at there.
Ref exact_dict_get(PyObject *dict, const Key &key, PyObject *fallback);

// dict[key] on an exact dict, as its subscript makes it (which enters no
// guard).
Ref exact_dict_item(PyObject *dict, const Key &key);

// mapping[key]: the known-hash look-up when the mapping is an exact dict
// and the hash is known, else the generic subscript.
inline Ref get_item(Obj mapping, const Key &key) {
  if (internal_shortcuts && key.hash != -1 && exact_look_up(mapping.get(), key))
    return exact_dict_item(mapping.get(), key);
  return get_item(mapping, key.id);
}

// The look-ups of a straight line, each declined: the line takes the
// calculation's statements.
class LineLookUp {
 public:
  explicit LineLookUp(const Key &) {}
  PyObject *value(PyObject *) { return undecided; }
  bool float_entry(PyObject *, double &) { return false; }
  bool float_entry_or_zero(PyObject *, double &) { return false; }
};

// ---------------------------------------------------------------------------
// The walk over a table, which declines: the sums take the walk over
// items().

struct TableEntry {
  PyObject *key;
  Hash hash;
  PyObject *value;
  Py_ssize_t slot;
};
template <typename Visit>
inline bool for_each_entry(PyObject *, Visit) {
  return false;
}
inline bool finds_itself(PyObject *, const TableEntry &) {
  return false;
}
inline PyObject *pure_probe(PyObject *, PyObject *, Hash) {
  return undecided;
}
inline void renew_dict(PyObject *dict) {
  PyDict_Clear(dict);
}

// ---------------------------------------------------------------------------
// Stores into a result dict

// dict[key] = value for an exact dict the calculation made, with the key's
// hash already computed by pure_hash: the interpreter's own store of a
// known hash, which is PyDict_SetItem's once it has the hash.
inline int store_hashed(PyObject *dict, PyObject *key, Hash hash, PyObject *value) {
  if (!internal_shortcuts || hash == -1) return PyDict_SetItem(dict, key, value);
  return _PyDict_SetItem_KnownHash(dict, key, value, hash);
}
inline int store_item(PyObject *dict, const Key &key, PyObject *value) {
  return store_hashed(dict, key.id.get(), key.hash, value);
}

}  // namespace speedup

#endif  // LIBRARY_DICT3_H
