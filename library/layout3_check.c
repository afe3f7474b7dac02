/* Checks the mirror of layout3.h against the interpreter's own internal
 * headers: a build for a layout the module does not know stops here. Only
 * compiled, never linked into the module. */
#define Py_BUILD_CORE 1
#include <Python.h>
#include <stddef.h>

#include "internal/pycore_dict.h"
#include "internal/pycore_object.h"
#include "layout3.h"

/* Both sides must be constant expressions, so a mismatch fails at compile time; #mirror puts the
   mirror's side into the message, which names the failing check. */
#define SAME(mirror, interpreter) \
  _Static_assert((mirror) == (interpreter), \
                 "library.speedup does not know this interpreter's layout: " #mirror)

/* The indices are reached as `keys + 1`, so the mirror's whole size, padding included, must end
   exactly where dk_indices begins. */
SAME(sizeof(SpeedupDictKeys), offsetof(struct _dictkeysobject, dk_indices));
SAME(offsetof(SpeedupDictKeys, log2_size), offsetof(struct _dictkeysobject, dk_log2_size));
SAME(offsetof(SpeedupDictKeys, log2_index_bytes),
     offsetof(struct _dictkeysobject, dk_log2_index_bytes));
SAME(offsetof(SpeedupDictKeys, kind), offsetof(struct _dictkeysobject, dk_kind));
SAME(offsetof(SpeedupDictKeys, nentries), offsetof(struct _dictkeysobject, dk_nentries));
/* Entries are indexed as an array, so the size is checked as well as the offsets: a wrong stride
   would misplace every entry after the first. */
SAME(sizeof(SpeedupUnicodeEntry), sizeof(PyDictUnicodeEntry));
SAME(offsetof(SpeedupUnicodeEntry, key), offsetof(PyDictUnicodeEntry, me_key));
SAME(offsetof(SpeedupUnicodeEntry, value), offsetof(PyDictUnicodeEntry, me_value));
SAME(sizeof(SpeedupKeyEntry), sizeof(PyDictKeyEntry));
SAME(offsetof(SpeedupKeyEntry, hash), offsetof(PyDictKeyEntry, me_hash));
SAME(offsetof(SpeedupKeyEntry, key), offsetof(PyDictKeyEntry, me_key));
SAME(offsetof(SpeedupKeyEntry, value), offsetof(PyDictKeyEntry, me_value));
SAME(SPEEDUP_KEYS_GENERAL, DICT_KEYS_GENERAL);
SAME(SPEEDUP_INDEX_EMPTY, DKIX_EMPTY);
SAME(offsetof(SpeedupValues, values), offsetof(PyDictValues, values));
/* sizeof does not evaluate its operand, so the null pointer is never dereferenced. */
SAME(sizeof(((PyHeapTypeObject *)0)->ht_cached_keys), sizeof(PyDictKeysObject *));
SAME(Py_TPFLAGS_MANAGED_DICT, 1 << 4);
#if PY_MINOR_VERSION == 13
SAME(offsetof(SpeedupValues, valid), offsetof(PyDictValues, valid));
/* The cast keeps the product signed: with 8-byte pointers, -3 * 8 is -24, not a huge unsigned
   number. */
SAME(SPEEDUP_MANAGED_DICT * (Py_ssize_t)sizeof(PyObject *), MANAGED_DICT_OFFSET);
SAME(Py_TPFLAGS_INLINE_VALUES, 1 << 2);
#elif PY_MINOR_VERSION == 12
/* Checks the dict's word through its neighbour, one pointer lower: (-3 - 1) * 8 is -32 with 8-byte
   pointers. */
SAME((SPEEDUP_MANAGED_DICT - 1) * (Py_ssize_t)sizeof(PyObject *), MANAGED_WEAKREF_OFFSET);
SAME(sizeof(PyDictOrValues), sizeof(PyObject *));
#else
SAME(SPEEDUP_MANAGED_DICT * (int)sizeof(PyObject *), MANAGED_DICT_OFFSET);
#endif
