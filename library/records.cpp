// The out-of-line parts of the readers of records: what they learn of a
// type, their generic reads, and the epoch of the interpreter's type tags.
#include "records.h"

#include <structmember.h>

namespace speedup {

PyObject *tag_probe;
unsigned long tag_epoch;

bool make_tag_probe() {
  // Not interned, and handed to no one: only the method cache refers to it.
  tag_probe = PyString_FromString("library.speedup: type tags kept");
  if (!tag_probe) return false;
  renew_tag_epoch();
  return true;
}

unsigned long renew_tag_epoch() {
  ++tag_epoch;
  // The look-up of a name that object's dict (of str keys only) does not
  // hold: it runs no host code, and leaves the probe in the method cache.
  _PyType_Lookup(&PyBaseObject_Type, tag_probe);
  return tag_epoch;
}

namespace {

bool valid_version(PyTypeObject *type) {
  return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
}

}  // namespace

void AttributeReader::learn(PyTypeObject *type) const {
  type_ = nullptr;
  where_ = generic_read;
  if (!internal_shortcuts || !type->tp_dict) return;
  if (type->tp_getattro == PyObject_GenericGetAttr) {
    // The class attribute the generic read would find first; looking it up
    // runs no host code, and gives the type a valid version tag.
    PyObject *descriptor = _PyType_Lookup(type, name_);
    if (!descriptor) {
      if (type->tp_dictoffset > 0) {
        where_ = instance_dict;
        offset_ = type->tp_dictoffset;
      }
    } else if (Py_TYPE(descriptor) == &PyMemberDescr_Type) {
      auto *member_descriptor = reinterpret_cast<PyMemberDescrObject *>(descriptor);
      PyMemberDef *member = member_descriptor->d_member;
      // A slot descriptor applies to instances of its own class only; one
      // copied into an unrelated class is left to the generic read's error.
      if (member->type == T_OBJECT_EX && !(member->flags & READ_RESTRICTED) &&
          PyType_IsSubtype(type, member_descriptor->d_type)) {
        where_ = slot;
        offset_ = member->offset;
      }
    }
  }
  // What was learnt, the generic read included, holds while the version
  // tag does, in this epoch of tags (taken after the type's own look-up,
  // which may have taken the probe's place in the cache).
  if (valid_version(type)) {
    type_ = type;
    version_ = type->tp_version_tag;
    epoch_ = type_tag_epoch();
  } else {
    where_ = generic_read;
  }
}

Ref AttributeReader::read_otherwise(Obj record) const {
  PyObject *o = record.get();
  PyTypeObject *type = Py_TYPE(o);
  if (type != type_ || !current()) learn(type);
  if (type_ != type || where_ == generic_read) return get_attribute(record, name_);
  PyObject *field = field_of(o);
  if (where_ == slot) {
    // An empty slot: the generic read raises its AttributeError.
    return field ? Ref::borrow(field) : get_attribute(record, name_);
  }
  // The generic read's own look-up in the instance dict, which it holds
  // while it looks.
  if (field) {
    Ref dict = Ref::borrow(field);
    PyObject *found = PyDict_GetItem(dict.get(), name_);
    if (found) return Ref::borrow(found);
  }
  PyErr_Format(PyExc_AttributeError, "'%.50s' object has no attribute '%.400s'",
               type->tp_name, interpreter::string_text(name_));
  return Ref();
}

PyObject *str_keyed_probe(PyDictObject *mp, PyObject *name, Py_ssize_t &slot) {
  const long hash = reinterpret_cast<PyStringObject *>(name)->ob_shash;
  if (hash == -1) return nullptr;
  PyDictEntry *entry = probe(
      mp, hash, [name](PyObject *stored) { return pure_equal_element(stored, name); });
  if (!entry || entry == &undecided_entry) return nullptr;
  slot = entry - mp->ma_table;
  return entry->me_value;
}

}  // namespace speedup
