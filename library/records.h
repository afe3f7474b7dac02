// The readers of the records' attributes: an attribute read straight from
// the slot or the instance dict where the record's type keeps it, while the
// type's version tag says the type has not changed since that was learnt.
#ifndef LIBRARY_RECORDS_H
#define LIBRARY_RECORDS_H

#include "dict27.h"

namespace speedup {

// Makes the probe of type_tag_epoch, once at initialisation. False, with
// MemoryError pending, when it cannot be made.
bool make_tag_probe();

// Version tags of types say that a type has not changed since a tag was
// given out, but only while the interpreter's tags have not restarted:
// sys._clear_type_cache() restarts them, so that a type changed since can
// come back with the tag it had, and a new type made at a freed type's
// address can get that type's tag. A restart also empties the
// interpreter's method cache. The module keeps one entry there of its own:
// the look-up of a str that no host can reach (`tag_probe`), whose only
// other reference is that entry. While the probe is referred to from the
// cache, the tags have not restarted since the entry was made. The epoch
// counts the entries made: when the entry is gone (a restart, or another
// look-up that took its place), a new one is made, and the epoch moves on.
extern PyObject *tag_probe;
extern unsigned long tag_epoch;
unsigned long renew_tag_epoch();
// The current epoch, with the probe's entry in the cache.
inline unsigned long type_tag_epoch() {
  return Py_REFCNT(tag_probe) > 1 ? tag_epoch : renew_tag_epoch();
}
// Whether no tag has been given out again since the epoch `epoch`.
inline bool tags_kept_since(unsigned long epoch) {
  return Py_REFCNT(tag_probe) > 1 && tag_epoch == epoch;
}

// The probe of str_keyed_value, where the remembered slot does not hold the
// name.
PyObject *str_keyed_probe(PyDictObject *mp, PyObject *name, Py_ssize_t &slot);

// dict[name] for a dict whose keys are all str, found with no effect at all
// (a borrowed pointer), or nullptr where the dict's own look-up must tell.
// `slot` remembers where the name was found: records of one class lay out
// their instance dicts alike, and a slot holding the very name is the one
// any look-up of it finds, the keys of a dict being unique.
inline PyObject *str_keyed_value(PyObject *dict, PyObject *name, Py_ssize_t &slot) {
  auto *mp = reinterpret_cast<PyDictObject *>(dict);
  if (!str_keys_lookup || mp->ma_lookup != str_keys_lookup) return nullptr;
  if (slot >= 0 && slot <= mp->ma_mask) {
    const PyDictEntry &entry = mp->ma_table[slot];
    if (entry.me_key == name && entry.me_value) return entry.me_value;
  }
  return str_keyed_probe(mp, name, slot);
}

// Reads one attribute of the records of a walk: get_attribute(record, name),
// remembering for the record type last seen where the attribute lives. Only
// types that read attributes the generic way, and only a plain slot or an
// entry of the instance dict with no class attribute of that name, are read
// directly; the memory is kept while the type's version tag says the type
// has not changed since.
class AttributeReader {
 public:
  explicit AttributeReader(PyObject *name) noexcept : name_(name) {}
  Ref read(Obj record) const {
    if (PyObject *found = peek(record.get())) return Ref::borrow(found);
    return read_otherwise(record);
  }
  // The attribute as what was learnt of the record's type finds it, with no
  // effect at all: a borrowed pointer, or nullptr where only read() can tell.
  // The prefetcher reads the records ahead in the walk with it.
  PyObject *peek(PyObject *record) const {
    if (Py_TYPE(record) != type_ || where_ == generic_read || !current()) return nullptr;
    PyObject *field = field_of(record);
    if (where_ == slot || !field) return field;
    return str_keyed_value(field, name_, dict_slot_);
  }
  // Starts loading the entry of an instance dict where the attribute was
  // last found (a record's dict, one stage ahead of reading it).
  void prefetch_entry(PyDictObject *dict) const {
    if (dict_slot_ >= 0 && dict_slot_ <= dict->ma_mask)
      __builtin_prefetch(&dict->ma_table[dict_slot_]);
  }
  // The instance dict a record's attribute is read from, or nullptr: what
  // the prefetcher loads ahead of the attribute.
  PyObject *instance_dict_of(PyObject *record) const {
    if (Py_TYPE(record) != type_ || where_ != instance_dict || !current()) return nullptr;
    return field_of(record);
  }

 private:
  enum Where { generic_read, slot, instance_dict };
  // Whether what was learnt of type_ still holds: the type has the tag it
  // had, and no tag has been given out twice since (which is also what
  // tells a freed type from a new one at its address: a new type gets a
  // new tag). For a record of type_, which is then alive.
  bool current() const {
    return PyType_HasFeature(type_, Py_TPFLAGS_VALID_VERSION_TAG) &&
           type_->tp_version_tag == version_ && tags_kept_since(epoch_);
  }
  // The slot, or the instance dict, at the learnt offset.
  PyObject *field_of(PyObject *record) const {
    return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(record) + offset_);
  }
  void learn(PyTypeObject *type) const;
  Ref read_otherwise(Obj record) const;

  // What was learnt of the type last seen: reading learns, and reading is
  // what the interface calls const (a reader shared by the straight lines
  // and the prefetcher, which only peek).
  PyObject *const name_;
  mutable PyTypeObject *type_ = nullptr;
  mutable unsigned int version_ = 0;
  mutable unsigned long epoch_ = 0;
  mutable Where where_ = generic_read;
  mutable Py_ssize_t offset_ = 0;
  mutable Py_ssize_t dict_slot_ = -1;  // where the name was last found
};

}  // namespace speedup

#endif  // LIBRARY_RECORDS_H
