// What reads the interpreter's dict internals (CPython 2.7's table of
// entries): the hashing of keys whose hashing runs no host code, the table
// probed directly, the look-ups and stores of exact dicts made as the
// dict's own code makes them, and the walk over a table's entries. Each is
// taken only where no host object can tell it from the interpreter's own
// operation; anything else takes the generic operation of frame.h.
#ifndef LIBRARY_DICT27_H
#define LIBRARY_DICT27_H

#include <cassert>
#include <cstring>
#include <initializer_list>

#include "frame.h"

namespace speedup {

// Notes, once at initialisation, the C functions of dicts that the
// shortcuts recognise: dict.get, and the look-up of a dict of str keys
// (read off `str_keyed`, a dict with only str keys: the new module's own).
void find_dict_functions(PyObject *str_keyed);

// The look-up function of a dict of str keys only (read off the module's
// own dict at initialisation): probing such a dict compares str with str.
extern PyDictEntry *(*str_keys_lookup)(PyDictObject *, PyObject *, long);

// ---------------------------------------------------------------------------
// Keys

// A key (a line identifier, a flow key) and, when hashing it runs no host
// code, its hash, computed once for the key's many look-ups.
struct Key {
  Ref id;
  interpreter::Hash hash = -1;  // -1: unknown; look-ups hash the key as usual

  void clear() noexcept {
    id.clear();
    hash = -1;
  }
};

// hash(o) for an object whose hashing runs no host code (an exact int,
// long, float, str, unicode or bool, or None), as its type computes it; -1,
// which no hash is, for any other object.
inline long pure_element_hash(PyObject *o) {
  PyTypeObject *type = Py_TYPE(o);
  if (type == &PyInt_Type) {
    const long value = PyInt_AS_LONG(o);
    return value == -1 ? -2 : value;
  }
  if (type == &PyString_Type) {
    const long cached = reinterpret_cast<PyStringObject *>(o)->ob_shash;
    if (cached != -1) return cached;
  } else if (type != &PyFloat_Type && type != &PyLong_Type && type != &PyUnicode_Type &&
             type != &PyBool_Type && o != Py_None) {
    return -1;
  }
  const long hash = PyObject_Hash(o);
  assert(hash != -1);  // hashing these types cannot fail
  return hash;
}

// The tuple type's own hash of a tuple of such objects, step for step,
// over the elements' hashes; -1 when an element is of another type.
inline long pure_tuple_hash(PyObject *const *items, Py_ssize_t len) {
  long x = 0x345678L;
  long mult = 1000003L;
  for (Py_ssize_t i = 0; --len >= 0; ++i) {
    const long y = pure_element_hash(items[i]);
    if (y == -1) return -1;
    // The interpreter computes this in C long arithmetic, which it builds
    // to wrap (-fwrapv); unsigned arithmetic wraps the same way here.
    x = static_cast<long>(
        (static_cast<unsigned long>(x) ^ static_cast<unsigned long>(y)) *
        static_cast<unsigned long>(mult));
    mult = static_cast<long>(static_cast<unsigned long>(mult) +
                             static_cast<unsigned long>(82520L + len + len));
  }
  x = static_cast<long>(static_cast<unsigned long>(x) + 97531UL);
  if (x == -1) x = -2;
  return x;
}

// The hash of a key whose hashing runs no host code (an exact int, long,
// float, str, unicode, bool or None, or an exact tuple of those); -1, with no
// exception, for any other key.
interpreter::Hash pure_hash(PyObject *key);

// ---------------------------------------------------------------------------
// Probes

// Whether two keys whose hashing runs no host code are equal, decided
// without running any: 1 or 0, or -1 where only the keys' own comparison
// can tell (mixed types, longs, unicode).
inline int pure_equal_element(PyObject *a, PyObject *b) {
  if (a == b) return 1;
  PyTypeObject *type = Py_TYPE(a);
  if (type != Py_TYPE(b)) return -1;
  if (type == &PyInt_Type) return PyInt_AS_LONG(a) == PyInt_AS_LONG(b);
  if (type == &PyFloat_Type) return PyFloat_AS_DOUBLE(a) == PyFloat_AS_DOUBLE(b);
  if (type == &PyString_Type)
    return PyString_GET_SIZE(a) == PyString_GET_SIZE(b) &&
           std::memcmp(PyString_AS_STRING(a), PyString_AS_STRING(b),
                       PyString_GET_SIZE(a)) == 0;
  return -1;
}

inline int pure_equal(PyObject *stored, PyObject *key) {
  if (stored == key) return 1;
  if (!PyTuple_CheckExact(stored) || !PyTuple_CheckExact(key))
    return pure_equal_element(stored, key);
  // As the tuple type compares: the elements up to the shorter length
  // first, stopping at the first unequal pair; then the lengths.
  const Py_ssize_t stored_size = PyTuple_GET_SIZE(stored), size = PyTuple_GET_SIZE(key);
  for (Py_ssize_t i = 0; i < stored_size && i < size; ++i) {
    const int equal =
        pure_equal_element(PyTuple_GET_ITEM(stored, i), PyTuple_GET_ITEM(key, i));
    if (equal != 1) return equal;
  }
  return stored_size == size;
}

constexpr int perturb_shift = 5;

// Never an entry of a dict: only its address is used.
extern PyDictEntry undecided_entry;

// The dict's own probe, step for step as its look-up makes it, with the
// keys compared by equal(stored_key): 1 or 0, or -1 where only the stored
// key's own code can tell, which only the dict's look-up may run. Returns
// the entry found, nullptr for a key absent, or &undecided_entry.
template <typename Equal>
__attribute__((always_inline)) inline PyDictEntry *probe(PyDictObject *mp, long hash,
                                                         Equal equal) {
  const size_t mask = static_cast<size_t>(mp->ma_mask);
  PyDictEntry *const table = mp->ma_table;
  size_t i = static_cast<size_t>(hash) & mask;
  for (size_t perturb = static_cast<size_t>(hash);; perturb >>= perturb_shift) {
    PyDictEntry *entry = &table[i & mask];
    if (!entry->me_key) return nullptr;
    // A deleted entry keeps its key slot (the dict's dummy) but no value.
    if (entry->me_value && entry->me_hash == hash) {
      const int same = equal(entry->me_key);
      if (same < 0) return &undecided_entry;
      if (same) return entry;
    }
    i = (i << 2) + i + perturb + 1;
  }
}

// Never an object: only its address is used.
extern PyObject *const undecided;

// The value (borrowed) of a key whose hashing runs no host code, nullptr for
// a key absent, or `undecided`.
inline PyObject *pure_probe(PyObject *dict, PyObject *key, interpreter::Hash hash) {
  PyDictEntry *entry = probe(reinterpret_cast<PyDictObject *>(dict), hash,
                             [key](PyObject *stored) { return pure_equal(stored, key); });
  if (entry == &undecided_entry) return undecided;
  return entry ? entry->me_value : nullptr;
}

// The entry where a probe for `hash` starts: what the prefetchers load.
inline const PyDictEntry *first_bucket(const PyDictObject *dict, long hash) {
  return &dict->ma_table[static_cast<size_t>(hash) & static_cast<size_t>(dict->ma_mask)];
}

// ---------------------------------------------------------------------------
// Look-ups

// Whether a look-up of `key` in `mapping` may take the exact-dict
// shortcuts: the key's hash is known, the mapping is an exact dict, and the
// call is clear of the recursion limit.
inline bool exact_look_up(PyObject *mapping, const Key &key) {
  return internal_shortcuts && key.hash != -1 && PyDict_CheckExact(mapping) &&
         !near_recursion_limit();
}

// The mappings a calculation looks its keys up in (nullptr for one that is
// not looked up directly).
using LookedUp = std::initializer_list<PyObject *>;

// Whether any of the mappings is an exact dict: only then is a key's hash
// worth computing ahead of its look-ups.
inline bool any_exact_dict(LookedUp mappings) {
  if (!internal_shortcuts) return false;
  for (PyObject *mapping : mappings)
    if (mapping && PyDict_CheckExact(mapping)) return true;
  return false;
}

// The mapping when it is an exact dict, else nullptr.
inline PyObject *exact_dict_or_null(PyObject *mapping) {
  return internal_shortcuts && PyDict_CheckExact(mapping) ? mapping : nullptr;
}

// The exact dict that `get` is the builtin get method of, or nullptr.
PyObject *dict_of_get(PyObject *get);

// dict.get(key, fallback) on an exact dict whose key hash is known, as the
// call of the builtin method computes it (the same look-up, the same
// errors, stored keys compared by their own code in the guard of the
// call). For callers clear of the recursion limit.
Ref exact_dict_get(PyObject *dict, const Key &key, PyObject *fallback);

// dict[key] on an exact dict whose key hash is known.
Ref exact_dict_item(PyObject *dict, const Key &key);

// mapping[key]: the exact-dict look-up when it applies, else the generic
// subscript.
inline Ref get_item(Obj mapping, const Key &key) {
  if (exact_look_up(mapping.get(), key)) return exact_dict_item(mapping.get(), key);
  return get_item(mapping, key.id);
}

// The look-ups of one line's key in the exact dicts of a straight line
// (always inlined into it: a straight line is a handful of them). A
// stored key found equal to the line's is remembered: hosts key their
// per-line dicts by the same tuples, and the next table that holds it is
// then decided by identity instead of comparing element by element (the
// same answer: the stored key is the one found equal). Nothing runs
// between the look-ups of a straight line, so the key stays alive.
class LineLookUp {
 public:
  explicit LineLookUp(const Key &key) : key_(key.id.get()), hash_(key.hash) {}

  // The value (borrowed), nullptr for a key absent, or `undecided`.
  __attribute__((always_inline)) PyObject *value(PyObject *dict) {
    PyObject *const key = key_, *const known = known_;
    PyDictEntry *entry = probe(reinterpret_cast<PyDictObject *>(dict), hash_,
                               [key, known](PyObject *stored) {
                                 return stored == known ? 1 : pure_equal(stored, key);
                               });
    if (entry == &undecided_entry) return undecided;
    if (!entry) return nullptr;
    known_ = entry->me_key;
    return entry->me_value;
  }

  // The entry's value when it is an exact float: true with `value` set;
  // false where anything else would have to tell (another type, a key
  // compared by its own code, a key absent).
  __attribute__((always_inline)) bool float_entry(PyObject *dict, double &value) {
    if (!dict) return false;
    PyObject *found = this->value(dict);
    if (!found || found == undecided || !PyFloat_CheckExact(found)) return false;
    value = PyFloat_AS_DOUBLE(found);
    return true;
  }

  // The same where an absent key gives the fallback 0 of get(key, 0), which
  // the float arithmetic meets as 0.0.
  __attribute__((always_inline)) bool float_entry_or_zero(PyObject *dict, double &value) {
    if (!dict) return false;
    PyObject *found = this->value(dict);
    if (!found) {
      value = 0.0;
      return true;
    }
    if (found == undecided || !PyFloat_CheckExact(found)) return false;
    value = PyFloat_AS_DOUBLE(found);
    return true;
  }

 private:
  PyObject *const key_;
  const long hash_;
  PyObject *known_ = nullptr;
};

// ---------------------------------------------------------------------------
// The walk over a table

// One live entry of a table, borrowed.
struct TableEntry {
  PyObject *key;
  interpreter::Hash hash;
  PyObject *value;
  Py_ssize_t slot;
};

// Calls visit(entry) for the live entries of an exact dict in the order of
// its table (the order of dict.items()), for as long as visit returns
// true; whether every entry was visited. Nothing that visit runs may
// change the dict.
template <typename Visit>
inline bool for_each_entry(PyObject *dict, Visit visit) {
  auto *mp = reinterpret_cast<PyDictObject *>(dict);
  const size_t mask = static_cast<size_t>(mp->ma_mask);
  for (size_t pos = 0; pos <= mask; ++pos) {
    const PyDictEntry &entry = mp->ma_table[pos];
    if (!entry.me_value) continue;
    if (!visit(TableEntry{entry.me_key, entry.me_hash, entry.me_value,
                          static_cast<Py_ssize_t>(pos)}))
      return false;
  }
  return true;
}

// Whether dict.get(entry.key) finds the entry with no comparison of its own
// (it compares the keys its probe passes on the way there): an entry in
// the first slot of its probe is found by identity at once.
inline bool finds_itself(PyObject *dict, const TableEntry &entry) {
  const size_t mask =
      static_cast<size_t>(reinterpret_cast<PyDictObject *>(dict)->ma_mask);
  if (static_cast<size_t>(entry.slot) == (static_cast<size_t>(entry.hash) & mask))
    return true;
  return pure_probe(dict, entry.key, entry.hash) == entry.value;
}

// Leaves a dict that the module made and no host has seen as a new dict
// is: empty, with the look-up of str keys, not tracked by the collector.
void renew_dict(PyObject *dict);

// A result dict made at the size its stores will grow it to: none here,
// where store_hashed grows the table as the interpreter would.
inline Ref presized_result(PyObject *) {
  return Ref();
}

// ---------------------------------------------------------------------------
// Stores into a result dict

// dict[key] = value, for an exact dict the calculation made, with the key's
// hash `hash` already computed by pure_hash (or taken from the table of an
// exact dict it came from): the key's hashing and comparing run no host
// code. The entry is stored as PyDict_SetItem stores it, without hashing the
// key again: the same probe, the same slot (the first unused or deleted one
// on the way when the key is new), the same counts, the same growth of the
// table (the same new size, the entries moved over in the old table's
// order), the same look-up function and the same gc tracking, so that the
// table comes out slot for slot as PyDict_SetItem builds it. Where a stored
// key could only be compared by the interpreter (mixed types, near the
// recursion limit), and while the dict still has the look-up of str keys,
// PyDict_SetItem stores it. 0, or -1 with an exception pending (MemoryError
// when a larger table cannot be had).
int store_hashed(PyObject *dict, PyObject *key, interpreter::Hash hash, PyObject *value);

// dict[key.id] = value: the hashed store when the key's hash is known.
inline int store_item(PyObject *dict, const Key &key, PyObject *value) {
  if (key.hash == -1) return PyDict_SetItem(dict, key.id.get(), value);
  return store_hashed(dict, key.id.get(), key.hash, value);
}

// ---------------------------------------------------------------------------
// The result of a walk over lines

// result = {}, and its stores result[line_id] = value, straight into it:
// store_hashed grows the table as the interpreter would, at its cost.
class LineResult {
 public:
  bool make(PyObject *) {
    result_ = Ref::steal(PyDict_New());
    return static_cast<bool>(result_);
  }
  PyObject *get() { return result_.get(); }
  int store(const Key &key, PyObject *value) {
    return store_item(result_.get(), key, value);
  }
  bool settle() { return true; }
  bool finish() { return true; }
  Ref release() { return std::move(result_); }

 private:
  Ref result_;
};

}  // namespace speedup

#endif  // LIBRARY_DICT27_H
