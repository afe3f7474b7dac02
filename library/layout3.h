/* The internals of CPython 3.11 to 3.13 (builds with the GIL) that the
 * records' readers read, mirrored here for each minor version, since the
 * interpreter's internal headers do not compile as C++. layout3_check.c,
 * compiled as C against those headers by every build for Python 3, checks
 * each field against the interpreter's own and stops the build on a layout
 * the module does not know. C and C++ both read this file. */
#ifndef LIBRARY_LAYOUT3_H
#define LIBRARY_LAYOUT3_H

#include <Python.h>
#include <stdint.h>

#if PY_MAJOR_VERSION != 3 || PY_MINOR_VERSION < 11 || PY_MINOR_VERSION > 13 || \
    defined(Py_GIL_DISABLED)
#error "layout3.h mirrors the layouts of CPython 3.11 to 3.13 with the GIL"
#endif

/* The head of a dict's table of keys (struct _dictkeysobject), up to its
 * indices; the entries follow the indices, 1 << log2_index_bytes bytes. */
typedef struct {
  Py_ssize_t refcnt;
  uint8_t log2_size;
  uint8_t log2_index_bytes;
  uint8_t kind;
  uint32_t version;
  Py_ssize_t usable;
  Py_ssize_t nentries;
} SpeedupDictKeys;

/* An entry of a table of str keys (PyDictUnicodeEntry), which the shared
 * keys of a class's instances are. */
typedef struct {
  PyObject *key;
  PyObject *value;
} SpeedupUnicodeEntry;

/* An entry of a general table (PyDictKeyEntry). */
typedef struct {
  Py_hash_t hash;
  PyObject *key;
  PyObject *value;
} SpeedupKeyEntry;

/* The kind of a general table of keys, the index of an empty slot, and the
 * shift of the probe's perturbation (dictobject.c's PERTURB_SHIFT, the
 * same in 3.11 to 3.13). */
#define SPEEDUP_KEYS_GENERAL 0
#define SPEEDUP_INDEX_EMPTY (-1)
#define SPEEDUP_PERTURB_SHIFT 5

/* The values of an instance whose class shares its keys (PyDictValues):
 * on 3.13 inline, right after the object's head, valid while no dict of
 * the instance's own has taken them over; on 3.11 and 3.12 apart. */
#if PY_MINOR_VERSION == 13
typedef struct {
  uint8_t capacity;
  uint8_t size;
  uint8_t embedded;
  uint8_t valid;
  PyObject *values[1];
} SpeedupValues;
#else
typedef struct {
  PyObject *values[1];
} SpeedupValues;
#endif

/* Where an instance with a managed dict keeps its values, in pointers from
 * the object's start: 3.11 the values pointer (or NULL) at -4, its dict at
 * -3; 3.12 one word at -3, the values pointer less one (odd) or the dict. */
#define SPEEDUP_VALUES_311 (-4)
#define SPEEDUP_MANAGED_DICT (-3)

#endif /* LIBRARY_LAYOUT3_H */
