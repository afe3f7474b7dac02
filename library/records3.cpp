// The out-of-line parts of the readers of records on CPython 3.11 to 3.13:
// what they learn of a type.
#include "records3.h"

#include <structmember.h>

namespace speedup {

namespace {

#if PY_MINOR_VERSION >= 12
constexpr int object_member = Py_T_OBJECT_EX, audited = Py_AUDIT_READ;
#else
constexpr int object_member = T_OBJECT_EX, audited = READ_RESTRICTED;
#endif

// The index of `name` among the keys a type's instances share, found by
// identity (the keys of a dict being unique, an identical key is the
// name's), or -1.
Py_ssize_t shared_index(const void *keys, PyObject *name) {
  const auto *head = static_cast<const SpeedupDictKeys *>(keys);
  const auto *entries = reinterpret_cast<const SpeedupUnicodeEntry *>(
      reinterpret_cast<const char *>(head + 1) + (size_t{1} << head->log2_index_bytes));
  for (Py_ssize_t i = 0; i < head->nentries; ++i)
    if (entries[i].key == name) return i;
  return -1;
}

// Whether the instances of `type` keep their attributes as values beside
// the keys their class shares, where values_of reads them.
bool keeps_values(PyTypeObject *type) {
  if (!PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) ||
      !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) ||
      !reinterpret_cast<PyHeapTypeObject *>(type)->ht_cached_keys)
    return false;
#if PY_MINOR_VERSION == 13
  return PyType_HasFeature(type, Py_TPFLAGS_INLINE_VALUES) &&
         type->tp_basicsize == sizeof(PyObject);
#else
  return true;
#endif
}

}  // namespace

void AttributeReader::learn(PyTypeObject *type) const {
  type_ = nullptr;
  where_ = generic_read;
  if (!internal_shortcuts || !PyUnicode_CheckExact(name_)) return;
  if (type->tp_getattro == PyObject_GenericGetAttr) {
    // The class attribute the generic read would find first; looking it up
    // gives the type a valid version tag.
    PyObject *descriptor = _PyType_Lookup(type, name_);
    if (!descriptor) {
      if (keeps_values(type)) {
        keys_ = reinterpret_cast<PyHeapTypeObject *>(type)->ht_cached_keys;
        offset_ = shared_index(keys_, name_);
        if (offset_ >= 0) where_ = instance_value;
      }
    } else if (Py_TYPE(descriptor) == &PyMemberDescr_Type) {
      auto *member_descriptor = reinterpret_cast<PyMemberDescrObject *>(descriptor);
      PyMemberDef *member = member_descriptor->d_member;
      // A slot descriptor applies to instances of its own class only; one
      // copied into an unrelated class is left to the generic read's error.
      if (member->type == object_member && !(member->flags & audited) &&
          PyType_IsSubtype(type, member_descriptor->d_common.d_type)) {
        where_ = slot;
        offset_ = member->offset;
      }
    }
  }
  // What was learnt, the generic read included, holds while the version
  // tag does.
  if (valid_tag(type)) {
    type_ = type;
    version_ = type->tp_version_tag;
  } else {
    where_ = generic_read;
  }
}

Ref AttributeReader::read_otherwise(Obj record) const {
  PyTypeObject *type = Py_TYPE(record.get());
  if (type != type_ || !current()) learn(type);
  // An empty slot, a value not set, a dict of the record's own: the generic
  // read, which finds it there or raises its AttributeError.
  if (PyObject *found = peek(record.get())) return Ref::borrow(found);
  return get_attribute(record, name_);
}

}  // namespace speedup
