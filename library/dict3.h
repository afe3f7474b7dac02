// The shortcuts of the dicts of CPython 3.11 to 3.13: an exact dict's own
// look-up called directly in place of its bound `get` (public API, inside
// the recursion guard that the builtin method's call enters), the hash of
// a key whose hashing runs no host code computed once, and the look-ups and
// stores that take a known hash (the interpreter's exported functions).
// Each gives what the generic operation gives; where one does not apply,
// the generic operation of frame.h runs. The straight lines' look-ups, the
// walk over a table and the probes read the tables of exact dicts
// directly (layout3.h), for keys whose comparing runs no host code.
#ifndef LIBRARY_DICT3_H
#define LIBRARY_DICT3_H

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "frame.h"
#include "layout3.h"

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

// The elements whose hashing and comparing run no host code: an exact int,
// float, str or bool, or None.

// hash(o) for such an element, as its type computes it (an int within the
// hash's modulus is its own hash, -1 giving -2; a str's is cached once
// computed); -1, which no hash is, for any other object.
inline Hash pure_element_hash(PyObject *o) {
  PyTypeObject *type = Py_TYPE(o);
  if (type == &PyLong_Type) {
    long value;
    constexpr long modulus = static_cast<long>(_PyHASH_MODULUS);
    if (interpreter::native_int(o, value) && value < modulus && value > -modulus)
      return value == -1 ? -2 : value;
  } else if (type == &PyUnicode_Type) {
    const Hash cached = reinterpret_cast<PyASCIIObject *>(o)->hash;
    if (cached != -1) return cached;
  } else if (type != &PyFloat_Type && type != &PyBool_Type && o != Py_None) {
    return -1;
  }
  return PyObject_Hash(o);  // which for these cannot fail
}

// The tuple type's own hash of a tuple of such elements, step for step
// (the xxHash-based hash of 3.8 and later) over the elements' hashes; -1
// when an element is of another type.
inline Hash pure_tuple_hash(PyObject *const *items, Py_ssize_t len) {
  static_assert(sizeof(Py_uhash_t) == 8, "the 64-bit primes of the tuple hash");
  constexpr Py_uhash_t prime_1 = 11400714785074694791ULL,
                       prime_2 = 14029467366897019727ULL,
                       prime_5 = 2870177450012600261ULL;
  Py_uhash_t acc = prime_5;
  for (Py_ssize_t i = 0; i < len; ++i) {
    const Hash lane = pure_element_hash(items[i]);
    if (lane == -1) return -1;
    acc += static_cast<Py_uhash_t>(lane) * prime_2;
    acc = (acc << 31) | (acc >> 33);
    acc *= prime_1;
  }
  acc += static_cast<Py_uhash_t>(len) ^ (prime_5 ^ 3527539UL);
  if (acc == static_cast<Py_uhash_t>(-1)) return 1546275796;
  return static_cast<Hash>(acc);
}

// hash(key) for a key whose hashing runs no host code (such an element, or
// an exact tuple of them), as the key's own type computes it; -1, with no
// exception, for any other key.
inline Hash pure_hash(PyObject *key) {
  if (!internal_shortcuts) return -1;
  if (PyTuple_CheckExact(key))
    return pure_tuple_hash(&PyTuple_GET_ITEM(key, 0), PyTuple_GET_SIZE(key));
  return pure_element_hash(key);
}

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

// ---------------------------------------------------------------------------
// Probes: the tables of exact dicts read directly (layout3.h), for keys
// whose comparing runs no host code.

// Whether two such keys are equal, decided without running any: 1 or 0, or
// -1 where only the keys' own comparison can tell (mixed types, ints beyond
// a long).
__attribute__((always_inline)) inline int pure_equal_element(PyObject *a, PyObject *b) {
  if (a == b) return 1;
  PyTypeObject *type = Py_TYPE(a);
  if (type != Py_TYPE(b)) return -1;
  if (type == &PyUnicode_Type) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    return length == PyUnicode_GET_LENGTH(b) && PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<size_t>(length) * PyUnicode_KIND(a)) == 0;
  }
  if (type == &PyLong_Type) {
    long x, y;
    if (!interpreter::native_int(a, x) || !interpreter::native_int(b, y)) return -1;
    return x == y;
  }
  if (type == &PyFloat_Type) return PyFloat_AS_DOUBLE(a) == PyFloat_AS_DOUBLE(b);
  return -1;
}

// As the tuple type compares: the elements up to the shorter length first,
// stopping at the first unequal pair; then the lengths.
inline int pure_equal(PyObject *stored, PyObject *key) {
  if (stored == key) return 1;
  if (!PyTuple_CheckExact(stored) || !PyTuple_CheckExact(key))
    return pure_equal_element(stored, key);
  const Py_ssize_t stored_size = PyTuple_GET_SIZE(stored), size = PyTuple_GET_SIZE(key);
  for (Py_ssize_t i = 0; i < stored_size && i < size; ++i) {
    const int equal =
        pure_equal_element(PyTuple_GET_ITEM(stored, i), PyTuple_GET_ITEM(key, i));
    if (equal != 1) return equal;
  }
  return stored_size == size;
}

// Whether a stored key is a tuple of a line id's own three elements: equal
// keys, decided inline. A line's id is made of its record's attribute
// objects, and so are the keys that hosts store for it.
__attribute__((always_inline)) inline bool same_elements(PyObject *stored,
                                                         PyObject *line_id) {
  if (Py_TYPE(stored) != &PyTuple_Type || PyTuple_GET_SIZE(stored) != 3) return false;
  PyObject *const *const a = &PyTuple_GET_ITEM(stored, 0);
  PyObject *const *const b = &PyTuple_GET_ITEM(line_id, 0);
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

// The table of an exact dict as probes read it: a combined table of the
// general kind (not a dict of str keys only, nor one whose values are
// split), or nullptr.
inline const SpeedupDictKeys *general_table(PyObject *dict) {
  auto *mp = reinterpret_cast<PyDictObject *>(dict);
  if (mp->ma_values) return nullptr;
  const auto *keys = reinterpret_cast<const SpeedupDictKeys *>(mp->ma_keys);
  return keys->kind == SPEEDUP_KEYS_GENERAL ? keys : nullptr;
}
inline const SpeedupKeyEntry *entries_of(const SpeedupDictKeys *keys) {
  return reinterpret_cast<const SpeedupKeyEntry *>(
      reinterpret_cast<const char *>(keys + 1) + (size_t{1} << keys->log2_index_bytes));
}
// The index held in slot i of the table's indices, of the width its size
// gives them.
inline Py_ssize_t index_at(const SpeedupDictKeys *keys, size_t i) {
  const char *indices = reinterpret_cast<const char *>(keys + 1);
  switch (keys->log2_index_bytes - keys->log2_size) {
    case 0: return reinterpret_cast<const int8_t *>(indices)[i];
    case 1: return reinterpret_cast<const int16_t *>(indices)[i];
    case 2: return reinterpret_cast<const int32_t *>(indices)[i];
    default:
      return static_cast<Py_ssize_t>(reinterpret_cast<const int64_t *>(indices)[i]);
  }
}

// Never an entry of a dict: only its address is used.
extern const SpeedupKeyEntry undecided_entry;

// The dict's own probe, step for step as its look-up makes it, with the
// keys compared by equal(stored_key): 1 or 0, or -1 where only the stored
// key's own code can tell, which only the dict's look-up may run. The
// entry found, nullptr for a key absent, or &undecided_entry (a table of
// another kind too, but an empty dict, where every key is absent).
template <typename Equal>
__attribute__((always_inline)) inline const SpeedupKeyEntry *probe(PyObject *dict,
                                                                   Hash hash,
                                                                   Equal equal) {
  if (reinterpret_cast<PyDictObject *>(dict)->ma_used == 0) return nullptr;
  const SpeedupDictKeys *keys = general_table(dict);
  if (!keys) return &undecided_entry;
  const SpeedupKeyEntry *const entries = entries_of(keys);
  const size_t mask = (size_t{1} << keys->log2_size) - 1;
  size_t perturb = static_cast<size_t>(hash);
  size_t i = static_cast<size_t>(hash) & mask;
  for (;;) {
    const Py_ssize_t ix = index_at(keys, i);
    if (ix >= 0) {
      const SpeedupKeyEntry *entry = &entries[ix];
      if (entry->hash == hash) {
        const int same = equal(entry->key);
        if (same < 0) return &undecided_entry;
        if (same) return entry;
      }
    } else if (ix == SPEEDUP_INDEX_EMPTY) {
      return nullptr;
    }
    perturb >>= SPEEDUP_PERTURB_SHIFT;
    i = mask & (i * 5 + perturb + 1);
  }
}

// The value (borrowed) of a key whose hashing runs no host code, nullptr for
// a key absent, or `undecided`.
inline PyObject *pure_probe(PyObject *dict, PyObject *key, Hash hash) {
  const SpeedupKeyEntry *entry =
      probe(dict, hash, [key](PyObject *stored) { return pure_equal(stored, key); });
  if (entry == &undecided_entry) return undecided;
  return entry ? entry->value : nullptr;
}

// pure_equal, called out of line where the probes' inline tests met keys
// that only comparing tells apart.
__attribute__((noinline)) int compare_keys(PyObject *stored, PyObject *key);

// The look-ups of one line's id (a tuple of three) in the exact dicts of a
// straight line. A stored key found equal to the line's is remembered:
// hosts key their per-line dicts by the same tuples, and the next table
// that holds it is then decided by identity (the same answer: the stored
// key is the one found equal). Nothing runs between the look-ups of a
// straight line, so the key stays alive.
class LineLookUp {
 public:
  explicit LineLookUp(const Key &key) : key_(key.id.get()), hash_(key.hash) {}

  __attribute__((always_inline)) PyObject *value(PyObject *dict) {
    const SpeedupKeyEntry *entry = probe(dict, hash_, Equal{key_, known_});
    if (entry == &undecided_entry) return undecided;
    if (!entry) return nullptr;
    known_ = entry->key;
    return entry->value;
  }
  __attribute__((always_inline)) bool float_entry(PyObject *dict, double &value) {
    if (!dict) return false;
    PyObject *found = this->value(dict);
    if (!found || found == undecided || !PyFloat_CheckExact(found)) return false;
    value = PyFloat_AS_DOUBLE(found);
    return true;
  }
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
  // A stored key against the line's: the one found before, or one of the
  // same elements, at once; others as pure_equal compares them.
  struct Equal {
    PyObject *key, *known;
    __attribute__((always_inline)) int operator()(PyObject *stored) const {
      if (stored == known || same_elements(stored, key)) return 1;
      return compare_keys(stored, key);
    }
  };

  PyObject *const key_;
  const Hash hash_;
  PyObject *known_ = nullptr;
};

// ---------------------------------------------------------------------------
// The walk over a table

struct TableEntry {
  PyObject *key;
  Hash hash;
  PyObject *value;
  Py_ssize_t slot;
};

// Calls visit(entry) for the live entries of an exact dict in the order of
// dict.items() (the order of the table's entries), for as long as visit
// returns true; whether every entry was visited. A table of another kind is
// not walked (false, nothing visited). Nothing that visit runs may change
// the dict.
template <typename Visit>
inline bool for_each_entry(PyObject *dict, Visit visit) {
  if (!internal_shortcuts) return false;
  const SpeedupDictKeys *keys = general_table(dict);
  if (!keys) return reinterpret_cast<PyDictObject *>(dict)->ma_used == 0;
  const SpeedupKeyEntry *const entries = entries_of(keys);
  for (Py_ssize_t i = 0; i < keys->nentries; ++i) {
    const SpeedupKeyEntry &entry = entries[i];
    if (!entry.key || !entry.value) continue;  // deleted
    if (!visit(TableEntry{entry.key, entry.hash, entry.value, i})) return false;
  }
  return true;
}

// Whether dict.get(entry.key) finds the entry with no comparison of its own
// (it compares the keys its probe passes on the way there): an entry whose
// index is in the first slot of its probe is found by identity at once.
inline bool finds_itself(PyObject *dict, const TableEntry &entry) {
  const SpeedupDictKeys *keys = general_table(dict);
  if (keys) {
    const size_t mask = (size_t{1} << keys->log2_size) - 1;
    if (index_at(keys, static_cast<size_t>(entry.hash) & mask) == entry.slot) return true;
  }
  return pure_probe(dict, entry.key, entry.hash) == entry.value;
}

// Leaves a dict that the module made and no host has seen as a new dict
// is: empty, and not tracked by the collector.
inline void renew_dict(PyObject *dict) {
  PyDict_Clear(dict);
  if (PyObject_GC_IsTracked(dict)) PyObject_GC_UnTrack(dict);
}

// A new empty exact dict for the sums over `source`'s entries (one store of
// each of its keys, in its order), its table made at once at the size those
// stores grow a new dict's table to, so that it comes out as theirs: empty,
// with no exception, where none is made (a source of fewer keys than a
// new table takes, one whose first key is a str, whose stores would start
// a table of str keys only, or no memory for it).
Ref presized_result(PyObject *source);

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

// ---------------------------------------------------------------------------
// The result of a walk over lines

// result = {}, and its stores result[line_id] = value. While no host can
// see the result fill, the stores go into a dict of its own, made at once
// at the size they grow a new dict's table to, so that the table is not
// grown store after store (on case_ACTIVSg2000's 3,206 lines, 52 to 43 ns
// a line of calc_xcount). No host sees it while nothing of a host's runs
// and no collector can: 3.12 and 3.13 collect only at the interpreter's
// own checks, 3.11 in the allocations too unless its collector is off.
// Before anything of a host's may run (settle), the stores so far go into
// the result in their order, which grows its table as theirs would have.
// At the end of the walk (finish), the same; unless they fill the table
// they would have grown, which is then the one the listing's result has,
// entry for entry and slot for slot, and is handed back itself.
class LineResult {
 public:
  // result = {}, for a walk over `lines`; false with an exception pending.
  bool make(PyObject *lines);
  // The dict the stores go into now.
  PyObject *get() {
    if (staged_ && !PyDict_GET_SIZE(staged_.get()) && !collector_waits()) staged_.clear();
    return staged_ ? staged_.get() : result_.get();
  }
  int store(const Key &key, PyObject *value) { return store_item(get(), key, value); }
  // false, with MemoryError pending, where the result cannot take the
  // stores (an empty dict of the stores is seen by none, and waits).
  bool settle() { return !staged_ || !PyDict_GET_SIZE(staged_.get()) || take_staged(); }
  bool finish();
  // The result, once finished.
  Ref release() { return std::move(staged_ ? staged_ : result_); }

 private:
  // Whether no collector runs in the module's own allocations.
  static bool collector_waits() { return PY_MINOR_VERSION >= 12 || !PyGC_IsEnabled(); }
  bool take_staged();

  Ref result_, staged_;
};

}  // namespace speedup

#endif  // LIBRARY_DICT3_H
