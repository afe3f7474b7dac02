// The readers of the records' attributes on CPython 3.11 to 3.13: an
// attribute read straight from the record's slot (`__slots__`) or from the
// values its class's instances keep beside their shared keys (inline
// values, laid out per version: layout3.h), while the class's version tag
// says the class has not changed since that was learnt. Tags are never
// handed out twice there (sys._clear_type_cache() empties the cache and
// the tags go on), so a class freed and another made at its address is
// told apart by its new tag.
#ifndef LIBRARY_RECORDS3_H
#define LIBRARY_RECORDS3_H

#include "dict3.h"
#include "layout3.h"

namespace speedup {

inline bool make_tag_probe() {
  return true;
}

// Reads one attribute of the records of a walk: get_attribute(record, name),
// remembering for the record type last seen where the attribute lives. Only
// types that read attributes the generic way, and only a plain slot or an
// instance value with no class attribute of that name, are read directly.
// Whether a type's version tag is valid: on 3.11 and 3.12 while the type
// has the flag of a valid tag (a change of the type takes it, and the tag),
// on 3.13 while the tag is not 0 (which a change of the type sets it to;
// the flag is unused there).
inline bool valid_tag(PyTypeObject *type) {
#if PY_MINOR_VERSION < 13
  if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return false;
#endif
  return type->tp_version_tag != 0;
}

class AttributeReader {
 public:
  explicit AttributeReader(PyObject *name) noexcept : name_(name) {}
  Ref read(Obj record) const {
    if (PyObject *found = peek(record.get())) return Ref::borrow(found);
    return read_otherwise(record);
  }
  // The attribute as what was learnt of the record's type finds it, with no
  // effect at all: a borrowed pointer, or nullptr where only read() can tell.
  PyObject *peek(PyObject *record) const {
    PyTypeObject *type = Py_TYPE(record);
    if (type != type_ || where_ == generic_read || !current()) return nullptr;
    if (where_ == slot)
      return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(record) + offset_);
    const SpeedupValues *values = values_of(record);
    return values ? values->values[offset_] : nullptr;
  }

 private:
  enum Where { generic_read, slot, instance_value };
  // Whether what was learnt of type_ still holds, for a record of type_
  // (which is then alive): the type has the tag it had, and the keys its
  // instances share are the ones learnt.
  bool current() const {
    return type_->tp_version_tag == version_ && valid_tag(type_) &&
           (where_ != instance_value ||
            reinterpret_cast<PyHeapTypeObject *>(type_)->ht_cached_keys == keys_);
  }
  // The instance values of a record of a type with shared keys, where its
  // attributes are read from them (no dict of its own has taken them over).
  static const SpeedupValues *values_of(PyObject *record) {
    PyObject **words = reinterpret_cast<PyObject **>(record);
#if PY_MINOR_VERSION == 11
    return reinterpret_cast<const SpeedupValues *>(words[SPEEDUP_VALUES_311]);
#elif PY_MINOR_VERSION == 12
    const auto tagged = reinterpret_cast<uintptr_t>(words[SPEEDUP_MANAGED_DICT]);
    if (!(tagged & 1)) return nullptr;
    return reinterpret_cast<const SpeedupValues *>(tagged + 1);
#else
    const auto *values = reinterpret_cast<const SpeedupValues *>(
        reinterpret_cast<char *>(record) + sizeof(PyObject));
    (void)words;
    return values->valid ? values : nullptr;
#endif
  }
  void learn(PyTypeObject *type) const;
  Ref read_otherwise(Obj record) const;

  // What was learnt of the type last seen: reading learns, and reading is
  // what the interface calls const.
  PyObject *const name_;
  mutable PyTypeObject *type_ = nullptr;
  mutable unsigned int version_ = 0;
  mutable Where where_ = generic_read;
  mutable Py_ssize_t offset_ = 0;  // the slot's offset, or the value's index
  mutable const void *keys_ = nullptr;
};

}  // namespace speedup

#endif  // LIBRARY_RECORDS3_H
