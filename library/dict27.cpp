// The out-of-line parts of what reads the dict internals: hashing, the
// look-ups of exact dicts, and the stores into a result dict with the
// growth of its table.
#include "dict27.h"

namespace speedup {

PyDictEntry undecided_entry;
namespace {
PyObject undecided_marker;
}  // namespace
PyObject *const undecided = &undecided_marker;

PyDictEntry *(*str_keys_lookup)(PyDictObject *, PyObject *, long);

namespace {

// The C function of dict.get: a bound method with it and an exact dict as
// its self is the builtin get of that dict.
PyCFunction dict_get_function;

}  // namespace

void find_dict_functions(PyObject *str_keyed) {
  for (PyMethodDef *method = PyDict_Type.tp_methods; method->ml_name; ++method)
    if (std::strcmp(method->ml_name, "get") == 0) dict_get_function = method->ml_meth;
  str_keys_lookup = reinterpret_cast<PyDictObject *>(str_keyed)->ma_lookup;
}

interpreter::Hash pure_hash(PyObject *key) {
  if (!internal_shortcuts) return -1;
  if (PyTuple_CheckExact(key))
    return pure_tuple_hash(&PyTuple_GET_ITEM(key, 0), PyTuple_GET_SIZE(key));
  return pure_element_hash(key);
}

PyObject *dict_of_get(PyObject *get) {
  if (!internal_shortcuts || !PyCFunction_Check(get) || !dict_get_function ||
      PyCFunction_GET_FUNCTION(get) != dict_get_function)
    return nullptr;
  PyObject *self = PyCFunction_GET_SELF(get);
  return self && PyDict_CheckExact(self) ? self : nullptr;
}

namespace {

// The value (borrowed) of the key, or nullptr for a key absent: true; false
// with an exception pending where the dict's own look-up, for a key the
// probe could not decide, failed. That look-up compares stored keys by
// their own code, which runs at the depth at which the look-up the
// calculation names runs it: `guard` is the recursion guard of the call
// it stands for (a `get`), or nullptr (a subscript, which enters none).
inline bool find_value(PyObject *dict, const Key &key, PyObject *&value,
                       const char *guard) {
  value = pure_probe(dict, key.id.get(), key.hash);
  if (value != undecided) return true;
  if (guard && Py_EnterRecursiveCall(guard)) return false;
  auto *mp = reinterpret_cast<PyDictObject *>(dict);
  PyDictEntry *entry = mp->ma_lookup(mp, key.id.get(), key.hash);
  if (guard) Py_LeaveRecursiveCall();
  if (!entry) return false;
  value = entry->me_value;
  return true;
}

}  // namespace

Ref exact_dict_get(PyObject *dict, const Key &key, PyObject *fallback) {
  PyObject *value;
  if (!find_value(dict, key, value, " while calling a Python object")) return Ref();
  return Ref::borrow(value ? value : fallback);
}

Ref exact_dict_item(PyObject *dict, const Key &key) {
  PyObject *value;
  if (!find_value(dict, key, value, nullptr)) return Ref();
  if (value) return Ref::borrow(value);
  // The dict's own KeyError carries the key in a 1-tuple, so that a tuple
  // key is shown whole.
  Ref args = tuple_of(key.id);
  if (args) PyErr_SetObject(PyExc_KeyError, args.get());
  return Ref();
}

void renew_dict(PyObject *dict) {
  PyDict_Clear(dict);
  reinterpret_cast<PyDictObject *>(dict)->ma_lookup = str_keys_lookup;
  PyObject_GC_UnTrack(dict);
}

// ---------------------------------------------------------------------------
// Stores into a result dict: the interpreter's own insertion and growth of
// a dict's table (insertdict, insertdict_clean and dictresize of
// Objects/dictobject.c, as PyDict_SetItem runs them), step for step, for a
// key whose hash is known.

namespace {

// The general look-up of dicts, which a dict's table switches to at its
// first key that is not an exact str: read off the first result dict that
// PyDict_SetItem switched, so that nothing is made for it at import.
PyDictEntry *(*general_lookup)(PyDictObject *, PyObject *, long);

int store_by_interpreter(PyObject *dict, PyObject *key, PyObject *value) {
  const int stored = PyDict_SetItem(dict, key, value);
  PyDictEntry *(*lookup)(PyDictObject *, PyObject *, long) =
      reinterpret_cast<PyDictObject *>(dict)->ma_lookup;
  if (!general_lookup && str_keys_lookup && lookup != str_keys_lookup)
    general_lookup = lookup;
  return stored;
}

// MAINTAIN_TRACKING: a dict is tracked from the first key or value that
// the collector may track.
inline void maintain_tracking(PyDictObject *mp, PyObject *key, PyObject *value) {
  PyObject *dict = reinterpret_cast<PyObject *>(mp);
  if (!_PyObject_GC_IS_TRACKED(dict) &&
      (_PyObject_GC_MAY_BE_TRACKED(key) || _PyObject_GC_MAY_BE_TRACKED(value))) {
    _PyObject_GC_TRACK(dict);
  }
}

// insertdict_clean: an entry known to be absent, into a table with no
// deleted entries; the references move with it. Its tracking check is left
// out: the one caller moves the entries of the same dict, and that leaves
// the dict as tracked as it was. A tracked dict stays tracked; an untracked
// one holds no key or value that the collector may track, since each was
// checked as it was stored into the untracked dict (or by the collector as
// it untracked the dict), and an object the collector may not track never
// becomes one it may (a tuple, once untracked, is not tracked again).
// Moving a large table is then a walk over two tables, not a read of every
// key and value as well.
void insert_clean(PyDictObject *mp, PyObject *key, long hash, PyObject *value) {
  const size_t mask = static_cast<size_t>(mp->ma_mask);
  PyDictEntry *const table = mp->ma_table;
  size_t i = static_cast<size_t>(hash) & mask;
  PyDictEntry *entry = &table[i];
  for (size_t perturb = static_cast<size_t>(hash); entry->me_key;
       perturb >>= perturb_shift) {
    i = (i << 2) + i + perturb + 1;
    entry = &table[i & mask];
  }
  ++mp->ma_fill;
  entry->me_key = key;
  entry->me_hash = hash;
  entry->me_value = value;
  ++mp->ma_used;
}

// dictresize: a table of the smallest size above `minused` (the small
// table for the smallest), the active entries moved over in the old
// table's order, the deleted ones dropped. 0, or -1 with MemoryError.
int resize(PyDictObject *mp, Py_ssize_t minused) {
  // (The interpreter's loop stops when the size overflows to 0 or below;
  // here the size is unsigned, and stops at PY_SSIZE_T_MAX instead.)
  size_t size = PyDict_MINSIZE;
  while (size <= static_cast<size_t>(PY_SSIZE_T_MAX) &&
         static_cast<Py_ssize_t>(size) <= minused)
    size <<= 1;
  if (size > static_cast<size_t>(PY_SSIZE_T_MAX)) {
    PyErr_NoMemory();
    return -1;
  }
  const Py_ssize_t new_size = static_cast<Py_ssize_t>(size);
  PyDictEntry *old_table = mp->ma_table;
  const bool old_allocated = old_table != mp->ma_smalltable;
  PyDictEntry small_copy[PyDict_MINSIZE];
  PyDictEntry *new_table;
  if (new_size == PyDict_MINSIZE) {
    new_table = mp->ma_smalltable;
    if (new_table == old_table) {
      // The small table is rebuilt in place, to purge deleted entries.
      if (mp->ma_fill == mp->ma_used) return 0;
      std::memcpy(small_copy, old_table, sizeof small_copy);
      old_table = small_copy;
    }
  } else {
    // PyMem_New reaches the allocator that PyMem_NEW does, and that the
    // dict frees the table with.
    new_table = PyMem_New(PyDictEntry, new_size);
    if (!new_table) {
      PyErr_NoMemory();
      return -1;
    }
  }
  mp->ma_table = new_table;
  mp->ma_mask = new_size - 1;
  std::memset(static_cast<void *>(new_table), 0, sizeof(PyDictEntry) * new_size);
  mp->ma_used = 0;
  Py_ssize_t left = mp->ma_fill;
  mp->ma_fill = 0;
  for (PyDictEntry *entry = old_table; left > 0; ++entry) {
    if (entry->me_value) {
      --left;
      insert_clean(mp, entry->me_key, entry->me_hash, entry->me_value);
    } else if (entry->me_key) {
      // a deleted entry: the dict's dummy key, which is never freed
      --left;
      Py_DECREF(entry->me_key);
    }
  }
  if (old_allocated) PyMem_Free(old_table);
  return 0;
}

}  // namespace

int store_hashed(PyObject *dict, PyObject *key, interpreter::Hash hash, PyObject *value) {
  auto *mp = reinterpret_cast<PyDictObject *>(dict);
  if (!internal_shortcuts || !general_lookup || mp->ma_lookup != general_lookup)
    return store_by_interpreter(dict, key, value);
  // The general look-up's probe: the entry holding the key, else the first
  // deleted entry on the way, else the unused one that ends it.
  const size_t mask = static_cast<size_t>(mp->ma_mask);
  PyDictEntry *const table = mp->ma_table;
  size_t i = static_cast<size_t>(hash) & mask;
  PyDictEntry *entry = &table[i];
  PyDictEntry *free_slot = nullptr;
  for (size_t perturb = static_cast<size_t>(hash);; perturb >>= perturb_shift) {
    PyObject *stored = entry->me_key;
    if (!stored) {
      if (free_slot) entry = free_slot;
      break;
    }
    if (stored == key) break;
    if (!entry->me_value) {
      if (!free_slot) free_slot = entry;
    } else if (entry->me_hash == hash) {
      // The interpreter's comparison enters the recursion guard.
      if (near_recursion_limit()) return store_by_interpreter(dict, key, value);
      const int equal = pure_equal(stored, key);
      if (equal < 0) return store_by_interpreter(dict, key, value);
      if (equal) break;
    }
    i = (i << 2) + i + perturb + 1;
    entry = &table[i & mask];
  }
  // insertdict_by_entry, with the references PyDict_SetItem takes.
  const Py_ssize_t used = mp->ma_used;
  Py_INCREF(value);
  Py_INCREF(key);
  maintain_tracking(mp, key, value);
  if (entry->me_value) {
    // The stored key stays; the old value goes after the new is in, and
    // releasing it can run host code.
    PyObject *old_value = entry->me_value;
    entry->me_value = value;
    Py_DECREF(old_value);
    Py_DECREF(key);
  } else {
    if (!entry->me_key)
      ++mp->ma_fill;
    else
      Py_DECREF(entry->me_key);  // the dummy of a deleted entry
    entry->me_key = key;
    entry->me_hash = hash;
    entry->me_value = value;
    ++mp->ma_used;
  }
  // As PyDict_SetItem: a table two thirds full grows when a key was added,
  // to four times the entries (twice above 50,000).
  if (!(mp->ma_used > used && mp->ma_fill * 3 >= (mp->ma_mask + 1) * 2)) return 0;
  return resize(mp, (mp->ma_used > 50000 ? 2 : 4) * mp->ma_used);
}

}  // namespace speedup
