// The readers of the records' attributes on CPython 3.11 to 3.13.
#ifndef LIBRARY_RECORDS3_H
#define LIBRARY_RECORDS3_H

#include "dict3.h"

namespace speedup {

inline bool make_tag_probe() {
  return true;
}

// Reads one attribute of the records of a walk: get_attribute(record, name).
class AttributeReader {
 public:
  explicit AttributeReader(PyObject *name) noexcept : name_(name) {}
  Ref read(Obj record) const { return get_attribute(record, name_); }
  // The attribute with no effect at all, or nullptr where only read() can
  // tell: the straight lines' reads, which decline here.
  PyObject *peek(PyObject *) const { return nullptr; }

 private:
  PyObject *const name_;
};

}  // namespace speedup

#endif  // LIBRARY_RECORDS3_H
