// The out-of-line parts of the exact-type shortcuts.
#include "exact.h"

#include <cmath>
#include <cstring>

namespace speedup {

namespace {

// The C function of dict.get: a bound method with it and an exact dict as
// its self is the builtin get of that dict.
PyCFunction dict_get_function;

bool pure_hash_element(PyObject *o) {
  PyTypeObject *type = Py_TYPE(o);
  return type == &PyInt_Type || type == &PyString_Type ||
         type == &PyFloat_Type || type == &PyLong_Type ||
         type == &PyUnicode_Type || type == &PyBool_Type || o == Py_None;
}

}  // namespace

void find_dict_get() {
  for (PyMethodDef *method = PyDict_Type.tp_methods; method->ml_name; ++method)
    if (std::strcmp(method->ml_name, "get") == 0)
      dict_get_function = method->ml_meth;
}

long pure_hash(PyObject *key) {
  if (PyTuple_CheckExact(key)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(key); ++i)
      if (!pure_hash_element(PyTuple_GET_ITEM(key, i))) return -1;
  } else if (!pure_hash_element(key)) {
    return -1;
  }
  long hash = PyObject_Hash(key);
  if (hash == -1) PyErr_Clear();  // cannot happen for these types
  return hash;
}

PyObject *dict_of_get(PyObject *get) {
  if (!PyCFunction_Check(get) || !dict_get_function ||
      PyCFunction_GET_FUNCTION(get) != dict_get_function)
    return nullptr;
  PyObject *self = PyCFunction_GET_SELF(get);
  return self && PyDict_CheckExact(self) ? self : nullptr;
}

Ref exact_dict_get(PyObject *dict, const Key &key, PyObject *fallback) {
  if (Py_EnterRecursiveCall(" while calling a Python object")) return Ref();
  PyDictObject *mp = reinterpret_cast<PyDictObject *>(dict);
  PyDictEntry *entry = mp->ma_lookup(mp, key.id.get(), key.hash);
  Py_LeaveRecursiveCall();
  if (!entry) return Ref();
  return Ref::borrow(entry->me_value ? entry->me_value : fallback);
}

Ref exact_dict_item(PyObject *dict, const Key &key) {
  PyDictObject *mp = reinterpret_cast<PyDictObject *>(dict);
  PyDictEntry *entry = mp->ma_lookup(mp, key.id.get(), key.hash);
  if (!entry) return Ref();
  if (entry->me_value) return Ref::borrow(entry->me_value);
  // The dict's own KeyError carries the key in a 1-tuple, so that a tuple
  // key is shown whole.
  Ref args = tuple_of(key.id);
  if (args) PyErr_SetObject(PyExc_KeyError, args.get());
  return Ref();
}

Number generic(BinaryOperation operation, Number &a, Number &b) {
  PyObject *left = a.object();
  if (!left) return Number();
  PyObject *right = b.object();
  if (!right) return Number();
  return Number(operation(left, right));
}

Number absolute(Number &a) {
  if (a.is_float()) return Number(std::fabs(a.value()));
  PyObject *object = a.object();
  if (!object) return Number();
  return Number(absolute(Obj(object)));
}

Ref compare(Number &a, Number &b, int op) {
  if (a.is_float() && b.is_float()) {
    const double x = a.value(), y = b.value();
    bool result = false;
    switch (op) {
      case Py_LT: result = x < y; break;
      case Py_LE: result = x <= y; break;
      case Py_EQ: result = x == y; break;
      case Py_NE: result = x != y; break;
      case Py_GT: result = x > y; break;
      case Py_GE: result = x >= y; break;
      default: break;
    }
    return Ref::borrow(result ? Py_True : Py_False);
  }
  PyObject *left = a.object();
  if (!left) return Ref();
  PyObject *right = b.object();
  if (!right) return Ref();
  return compare(Obj(left), Obj(right), op);
}

}  // namespace speedup
