// The native numbers of the calculations: a number local that holds an
// exact float (or an exact int beside one) as a native value, and the
// float type's own arithmetic done natively on such values, bit for bit.
// Anything else takes the generic operation of frame.h.
#ifndef LIBRARY_NUMBERS_H
#define LIBRARY_NUMBERS_H

#include <cmath>
#include <utility>

#include "frame.h"

namespace speedup {

// The truth of a setting, where testing it runs no host code; else -1.
inline int pure_truth(PyObject *o) {
  if (!shortcuts) return -1;
  if (o == Py_True) return 1;
  if (o == Py_False || o == Py_None) return 0;
  long value;
  if (interpreter::native_int(o, value)) return value != 0;
  if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o) != 0.0;
  return -1;
}

// A number local of a calculation: the host's object, or a float computed
// here and not boxed until something needs it as an object. Exact floats
// (and exact ints beside them) are also read as native values, so that
// arithmetic among them is done natively, as the float type does it.
class Number {
 public:
  Number() = default;
  // The host's object (an empty Ref makes an empty Number).
  explicit Number(Ref object) noexcept : object_(std::move(object)) {
    if (!shortcuts) return;
    PyObject *o = object_.get();
    if (!o) return;
    if (PyFloat_CheckExact(o)) {
      kind_ = exact_float;
      value_ = PyFloat_AS_DOUBLE(o);
    } else if (long value; interpreter::native_int(o, value)) {
      kind_ = exact_int;
      value_ = static_cast<double>(value);
    }
  }
  // A float computed natively.
  explicit Number(double value) noexcept : kind_(exact_float), value_(value) {}

  explicit operator bool() const noexcept { return object_ || kind_ == exact_float; }
  void clear() noexcept {
    kind_ = other;
    object_.clear();
  }
  bool is_float() const noexcept { return kind_ == exact_float; }
  // Whether releasing it runs no host code: nothing, a native value, or an
  // exact float or int, whose deallocation is the interpreter's own.
  bool releases_quietly() const noexcept { return !object_ || kind_ != other; }
  // Whether a float operation with it as one operand runs natively.
  bool is_native() const noexcept { return kind_ != other; }
  double value() const noexcept { return value_; }

  // The object: the host's own, or the value boxed now. nullptr, with
  // MemoryError pending, when boxing fails.
  PyObject *object() noexcept {
    if (!object_) object_ = Ref::steal(PyFloat_FromDouble(value_));
    return object_.get();
  }

 private:
  enum Kind { other, exact_float, exact_int };
  Ref object_;
  Kind kind_ = other;
  double value_ = 0.0;
};

// Whether all the locals release quietly: a straight line, which does a
// line's look-ups first and releases the locals that the line's listing
// assigns afterwards, is taken only then. The listing releases each old
// value at its own statement, between the look-ups, where releasing a
// host's object could run its code (a finalizer, or another thread let in
// by it) and change what the next look-up finds.
template <typename... Numbers>
bool release_quietly(const Numbers &...locals) {
  return (locals.releases_quietly() && ...);
}

// The float type's own arithmetic applies when both operands are exact
// floats, or an exact float and an exact int (which the float type
// converts, as here, with a plain cast).
inline bool float_operation(const Number &a, const Number &b) {
  return a.is_native() && b.is_native() && (a.is_float() || b.is_float());
}

// Whether a native result is the float type's own, bit for bit. Where two
// NaNs meet, the result is one of them, and which one depends on how the
// interpreter's float operations were compiled (the same instruction
// with its operands the other way round gives the other): a NaN result
// is left to the float type's operation.
inline bool exact_result(double value) {
  return value == value;
}

// The generic operation on the two objects, boxing a native value first.
using BinaryOperation = Ref (*)(Obj, Obj);
inline Number generic(BinaryOperation operation, Number &a, Number &b) {
  PyObject *left = a.object();
  if (!left) return Number();
  PyObject *right = b.object();
  if (!right) return Number();
  return Number(operation(left, right));
}

inline Number add(Number &a, Number &b) {
  if (float_operation(a, b)) {
    const double sum = a.value() + b.value();
    if (exact_result(sum)) return Number(sum);
  }
  return generic(add, a, b);
}
inline Number subtract(Number &a, Number &b) {
  if (float_operation(a, b)) {
    const double difference = a.value() - b.value();
    if (exact_result(difference)) return Number(difference);
  }
  return generic(subtract, a, b);
}
inline Number multiply(Number &a, Number &b) {
  if (float_operation(a, b)) {
    const double product = a.value() * b.value();
    if (exact_result(product)) return Number(product);
  }
  return generic(multiply, a, b);
}
// A zero divisor takes the generic way, which raises the float type's
// ZeroDivisionError.
inline Number true_divide(Number &a, Number &b) {
  if (float_operation(a, b) && b.value() != 0.0) {
    const double quotient = a.value() / b.value();
    if (exact_result(quotient)) return Number(quotient);
  }
  return generic(true_divide, a, b);
}
// Classic division of floats warns under -Qwarnall: then it takes the
// generic way, which issues the warning.
inline Number classic_divide(Number &a, Number &b) {
  if (float_operation(a, b) && b.value() != 0.0 && !interpreter::float_division_warns()) {
    const double quotient = a.value() / b.value();
    if (exact_result(quotient)) return Number(quotient);
  }
  return generic(classic_divide, a, b);
}
inline Number absolute(Number &a) {
  if (a.is_float()) return Number(std::fabs(a.value()));
  PyObject *object = a.object();
  if (!object) return Number();
  return Number(absolute(Obj(object)));
}

// math.ceil(quotient), which releases the quotient as the call's argument
// is released. Where math.ceil gives a float, natively from the quotient's
// value; where it gives an int, by the builtin itself (its call guarded, an
// infinity raising OverflowError). Empty, with an exception pending, on
// failure.
inline Number ceil_of(Number &quotient) {
  if constexpr (interpreter::ceil_gives_int) {
    PyObject *q = quotient.object();
    if (!q) return Number();
    Ref args = tuple_of(q);
    if (!args) return Number();
    quotient.clear();  // the tuple alone holds it
    return Number(call_object(module_objects.math_ceil, args));
  } else {
    const double lumps =
        quotient.is_float() ? quotient.value() : PyFloat_AsDouble(quotient.object());
    if (failed_double(lumps)) return Number();
    quotient.clear();  // listing order
    return Number(std::ceil(lumps));
  }
}

// The comparison's result object; True or False without a call for two
// floats.
inline Ref compare(Number &a, Number &b, int op) {
  if (a.is_float() && b.is_float() && !near_recursion_limit())
    return compare_values(a.value(), b.value(), op);
  PyObject *left = a.object();
  if (!left) return Ref();
  PyObject *right = b.object();
  if (!right) return Ref();
  return compare(Obj(left), Obj(right), op);
}

// The product of two doubles, natively, as a new float. A NaN product is
// the float type's own: which NaN comes out (whose payload, whose sign)
// depends on how the interpreter's float type was compiled, there as
// elsewhere (exact_result).
inline Ref float_product(double a, double b) {
  const double product = a * b;
  if (exact_result(product)) return Ref::steal(PyFloat_FromDouble(product));
  Ref left = Ref::steal(PyFloat_FromDouble(a));
  if (!left) return Ref();
  Ref right = Ref::steal(PyFloat_FromDouble(b));
  if (!right) return Ref();
  return Ref::steal(PyFloat_Type.tp_as_number->nb_multiply(left.get(), right.get()));
}

// A sum the float type makes of two exact floats, or of an exact float and
// an exact int: true with `sum` set. The arithmetic of add() on two Numbers,
// read straight off the borrowed values, so that the walk writes to no
// reference count of the host's (measured: bench/notes.md).
inline bool float_sum(PyObject *a, PyObject *b, double &sum) {
  if (!shortcuts) return false;
  const bool a_float = PyFloat_CheckExact(a), b_float = PyFloat_CheckExact(b);
  long value;
  if (a_float && b_float) {
    sum = PyFloat_AS_DOUBLE(a) + PyFloat_AS_DOUBLE(b);
  } else if (a_float && interpreter::native_int(b, value)) {
    sum = PyFloat_AS_DOUBLE(a) + static_cast<double>(value);
  } else if (b_float && interpreter::native_int(a, value)) {
    sum = static_cast<double>(value) + PyFloat_AS_DOUBLE(b);
  } else {
    return false;
  }
  return true;
}

}  // namespace speedup

#endif  // LIBRARY_NUMBERS_H
