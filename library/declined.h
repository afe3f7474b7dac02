// The prefetchers for an interpreter whose tables the module does not load
// ahead (CPython 3.11 to 3.13): the same names as prefetch.h's, loading
// nothing.
#ifndef LIBRARY_DECLINED_H
#define LIBRARY_DECLINED_H

#include <initializer_list>

#include "frame.h"

namespace speedup {

class AttributeReader;

class LinePrefetcher {
 public:
  enum class Lines { look_up_all, compare_first };
  LinePrefetcher(PyObject *, const AttributeReader &, const AttributeReader &,
                 const AttributeReader &, std::initializer_list<PyObject *>, PyObject *,
                 Lines = Lines::look_up_all) {}
  void ahead(Py_ssize_t) {}
};
class SumPrefetcher {
 public:
  SumPrefetcher(PyObject *, PyObject *, PyObject *) {}
  void ahead(Py_ssize_t) {}
};

}  // namespace speedup

#endif  // LIBRARY_DECLINED_H
