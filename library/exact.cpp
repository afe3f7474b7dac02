// The out-of-line parts of the exact-type shortcuts.
#include "exact.h"

#include <structmember.h>

#include <cassert>
#include <cmath>
#include <cstring>

namespace speedup {

namespace {

// The C function of dict.get: a bound method with it and an exact dict as
// its self is the builtin get of that dict.
PyCFunction dict_get_function;

// hash(o) for an object whose hashing runs no host code (an exact int,
// long, float, str, unicode or bool, or None), as its type computes it; -1,
// which no hash is, for any other object.
inline long pure_element_hash(PyObject *o) {
  PyTypeObject *type = Py_TYPE(o);
  if (type == &PyInt_Type) {
    const long value = PyInt_AS_LONG(o);
    return value == -1 ? -2 : value;
  }
  if (type == &PyString_Type) {
    const long cached = reinterpret_cast<PyStringObject *>(o)->ob_shash;
    if (cached != -1) return cached;
  } else if (type != &PyFloat_Type && type != &PyLong_Type && type != &PyUnicode_Type &&
             type != &PyBool_Type && o != Py_None) {
    return -1;
  }
  const long hash = PyObject_Hash(o);
  assert(hash != -1);  // hashing these types cannot fail
  return hash;
}

}  // namespace

PyDictEntry *(*str_keys_lookup)(PyDictObject *, PyObject *, long);

PyObject *tag_probe;
unsigned long tag_epoch;

bool find_dict_functions(PyObject *str_keyed) {
  for (PyMethodDef *method = PyDict_Type.tp_methods; method->ml_name; ++method)
    if (std::strcmp(method->ml_name, "get") == 0) dict_get_function = method->ml_meth;
  str_keys_lookup = reinterpret_cast<PyDictObject *>(str_keyed)->ma_lookup;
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

// The tuple type's own hash of a tuple of such objects, step for step,
// over the elements' hashes; -1 when an element is of another type.
long pure_tuple_hash(PyObject *const *items, Py_ssize_t len) {
  long x = 0x345678L;
  long mult = 1000003L;
  for (Py_ssize_t i = 0; --len >= 0; ++i) {
    const long y = pure_element_hash(items[i]);
    if (y == -1) return -1;
    // The interpreter computes this in C long arithmetic, which it builds
    // to wrap (-fwrapv); unsigned arithmetic wraps the same way here.
    x = static_cast<long>(
        (static_cast<unsigned long>(x) ^ static_cast<unsigned long>(y)) *
        static_cast<unsigned long>(mult));
    mult = static_cast<long>(static_cast<unsigned long>(mult) +
                             static_cast<unsigned long>(82520L + len + len));
  }
  x = static_cast<long>(static_cast<unsigned long>(x) + 97531UL);
  if (x == -1) x = -2;
  return x;
}

}  // namespace

Ref float_of(Obj obj) {
  PyObject *o = obj.get();
  if (!near_recursion_limit()) {
    if (PyFloat_CheckExact(o)) return Ref::borrow(o);
    if (PyInt_CheckExact(o))
      return Ref::steal(PyFloat_FromDouble(static_cast<double>(PyInt_AS_LONG(o))));
  }
  Ref args = tuple_of(o);
  if (!args) return Ref();
  return call_object(reinterpret_cast<PyObject *>(&PyFloat_Type), args);
}

long pure_hash(PyObject *key) {
  if (PyTuple_CheckExact(key))
    return pure_tuple_hash(&PyTuple_GET_ITEM(key, 0), PyTuple_GET_SIZE(key));
  return pure_element_hash(key);
}

PyObject *dict_of_get(PyObject *get) {
  if (!PyCFunction_Check(get) || !dict_get_function ||
      PyCFunction_GET_FUNCTION(get) != dict_get_function)
    return nullptr;
  PyObject *self = PyCFunction_GET_SELF(get);
  return self && PyDict_CheckExact(self) ? self : nullptr;
}

namespace {

// Whether two keys whose hashing runs no host code are equal, decided
// without running any: 1 or 0, or -1 where only the keys' own comparison
// can tell (mixed types, longs, unicode).
inline int pure_equal_element(PyObject *a, PyObject *b) {
  if (a == b) return 1;
  PyTypeObject *type = Py_TYPE(a);
  if (type != Py_TYPE(b)) return -1;
  if (type == &PyInt_Type) return PyInt_AS_LONG(a) == PyInt_AS_LONG(b);
  if (type == &PyFloat_Type) return PyFloat_AS_DOUBLE(a) == PyFloat_AS_DOUBLE(b);
  if (type == &PyString_Type)
    return PyString_GET_SIZE(a) == PyString_GET_SIZE(b) &&
           std::memcmp(PyString_AS_STRING(a), PyString_AS_STRING(b),
                       PyString_GET_SIZE(a)) == 0;
  return -1;
}

inline int pure_equal(PyObject *stored, PyObject *key) {
  if (stored == key) return 1;
  if (!PyTuple_CheckExact(stored) || !PyTuple_CheckExact(key))
    return pure_equal_element(stored, key);
  // As the tuple type compares: the elements up to the shorter length
  // first, stopping at the first unequal pair; then the lengths.
  const Py_ssize_t stored_size = PyTuple_GET_SIZE(stored), size = PyTuple_GET_SIZE(key);
  for (Py_ssize_t i = 0; i < stored_size && i < size; ++i) {
    const int equal =
        pure_equal_element(PyTuple_GET_ITEM(stored, i), PyTuple_GET_ITEM(key, i));
    if (equal != 1) return equal;
  }
  return stored_size == size;
}

constexpr int perturb_shift = 5;

// The dict's own probe, step for step as its look-up makes it, with the
// keys compared by equal(stored_key): 1 or 0, or -1 where only the stored
// key's own code can tell, which only the dict's look-up may run. Returns
// the entry found, nullptr for a key absent, or &undecided_entry.
PyDictEntry undecided_entry;  // never an entry of a dict: only its address is used

template <typename Equal>
inline PyDictEntry *probe(PyDictObject *mp, long hash, Equal equal) {
  const size_t mask = static_cast<size_t>(mp->ma_mask);
  PyDictEntry *const table = mp->ma_table;
  size_t i = static_cast<size_t>(hash) & mask;
  for (size_t perturb = static_cast<size_t>(hash);; perturb >>= perturb_shift) {
    PyDictEntry *entry = &table[i & mask];
    if (!entry->me_key) return nullptr;
    // A deleted entry keeps its key slot (the dict's dummy) but no value.
    if (entry->me_value && entry->me_hash == hash) {
      const int same = equal(entry->me_key);
      if (same < 0) return &undecided_entry;
      if (same) return entry;
    }
    i = (i << 2) + i + perturb + 1;
  }
}

// The value (borrowed) of a key whose hashing runs no host code, nullptr for
// a key absent, or `undecided`.
PyObject undecided_marker;  // never an object: only its address is used
PyObject *const undecided = &undecided_marker;

PyObject *pure_probe(PyDictObject *mp, PyObject *key, long hash) {
  PyDictEntry *entry =
      probe(mp, hash, [key](PyObject *stored) { return pure_equal(stored, key); });
  if (entry == &undecided_entry) return undecided;
  return entry ? entry->me_value : nullptr;
}

// The dict's own look-up, for a key the probe could not decide: the entry,
// or nullptr with an exception pending.
PyDictEntry *own_lookup(PyDictObject *mp, const Key &key) {
  return mp->ma_lookup(mp, key.id.get(), key.hash);
}

}  // namespace

Ref exact_dict_get(PyObject *dict, const Key &key, PyObject *fallback) {
  auto *mp = reinterpret_cast<PyDictObject *>(dict);
  PyObject *value = pure_probe(mp, key.id.get(), key.hash);
  if (value == undecided) {
    // The call of the builtin get enters no guard of its own: the stored
    // key's comparison runs at the depth of the caller, as here.
    PyDictEntry *entry = own_lookup(mp, key);
    if (!entry) return Ref();
    value = entry->me_value;
  }
  return Ref::borrow(value ? value : fallback);
}

Ref exact_dict_item(PyObject *dict, const Key &key) {
  auto *mp = reinterpret_cast<PyDictObject *>(dict);
  PyObject *value = pure_probe(mp, key.id.get(), key.hash);
  if (value == undecided) {
    PyDictEntry *entry = own_lookup(mp, key);
    if (!entry) return Ref();
    value = entry->me_value;
  }
  if (value) return Ref::borrow(value);
  // The dict's own KeyError carries the key in a 1-tuple, so that a tuple
  // key is shown whole.
  Ref args = tuple_of(key.id);
  if (args) PyErr_SetObject(PyExc_KeyError, args.get());
  return Ref();
}

namespace {

// Keys and numbers of the direct sums. Unicode keys are left out: comparing
// one with a str can warn, and a warning runs host code.
bool plain_key_element(PyObject *o) {
  PyTypeObject *type = Py_TYPE(o);
  return type == &PyInt_Type || type == &PyString_Type || type == &PyFloat_Type ||
         type == &PyLong_Type || type == &PyBool_Type || o == Py_None;
}

bool plain_key(PyObject *key) {
  if (!PyTuple_CheckExact(key)) return plain_key_element(key);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(key); ++i)
    if (!plain_key_element(PyTuple_GET_ITEM(key, i))) return false;
  return true;
}

// Numbers whose sums cannot fail but for memory: no long, whose conversion
// to a float can overflow.
bool plain_number(PyObject *o) {
  PyTypeObject *type = Py_TYPE(o);
  return type == &PyFloat_Type || type == &PyInt_Type || type == &PyBool_Type;
}

}  // namespace

namespace {

// The entry where a probe for `hash` starts: what the prefetchers load.
inline const PyDictEntry *first_bucket(const PyDictObject *dict, long hash) {
  return &dict->ma_table[static_cast<size_t>(hash) & static_cast<size_t>(dict->ma_mask)];
}

// Starts loading an object's first `size` bytes, in one or two cache lines.
inline void prefetch_span(const void *object, size_t size) {
  __builtin_prefetch(object);
  __builtin_prefetch(static_cast<const char *>(object) + size - 1);
}

// Loads ahead of the direct sums what the unit table's entries point to:
// for the slot `far` ahead, its key, its value and the buckets its hash
// selects in base_flows and in total; for the slot `near` ahead, the key's
// elements and the value in base_flows' bucket. Only live entries of the
// unit table are read, and nothing runs meanwhile that could free them.
class SumPrefetcher {
 public:
  SumPrefetcher(PyDictObject *unit, PyDictObject *base, PyDictObject *total)
      : unit_(unit), base_(base), total_(total), active_(unit->ma_used >= from_entries) {}

  // Called as the walk comes to the unit table's entry at slot `pos`.
  void ahead(Py_ssize_t pos) {
    if (!active_) return;
    const Py_ssize_t mask = unit_->ma_mask;
    for (; far_ <= mask && far_ <= pos + far; ++far_) {
      const PyDictEntry &entry = unit_->ma_table[far_];
      if (!entry.me_value) continue;
      // both ends of the key's items and of the value: either may start
      // near the end of a cache line (the key sized as a tuple of three, as
      // line ids are)
      prefetch_span(entry.me_key, sizeof(PyTupleObject) + 2 * sizeof(PyObject *));
      prefetch_span(entry.me_value, sizeof(PyFloatObject));
      __builtin_prefetch(first_bucket(base_, entry.me_hash));
      __builtin_prefetch(first_bucket(total_, entry.me_hash), 1);
    }
    for (; near_ <= mask && near_ <= pos + near; ++near_) {
      const PyDictEntry &entry = unit_->ma_table[near_];
      if (!entry.me_value) continue;
      PyObject *key = entry.me_key;
      if (PyTuple_CheckExact(key))
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(key); ++i)
          __builtin_prefetch(PyTuple_GET_ITEM(key, i));
      if (PyObject *value = first_bucket(base_, entry.me_hash)->me_value)
        __builtin_prefetch(value);
    }
  }

 private:
  // From 16,384 entries, the two stages 32 and 16 slots ahead. Measured on
  // the benchmark networks, two builds alternating in one process, 15
  // rounds, the collector off: against no prefetching, +13% to +28% at
  // 3,000 to 15,000 entries (where the tables stay in the cache), -32% at
  // 21,000, -27% to -33% at 23,000 to 10^5 and -19% at 10^6; 16 to 64 slots
  // ahead gave the same times.
  static constexpr Py_ssize_t from_entries = 1 << 14, far = 32, near = 16;
  PyDictObject *const unit_, *const base_, *const total_;
  const bool active_;
  Py_ssize_t far_ = 0, near_ = 0;
};

// A sum the float type makes of two exact floats, or of an exact float and
// an exact int: true with `sum` set. The arithmetic of add() on two Numbers,
// read straight off the borrowed values, so that the walk writes to no
// reference count of the host's (2% to 3.5% of the sums' time).
inline bool float_sum(PyObject *a, PyObject *b, double &sum) {
  const bool a_float = PyFloat_CheckExact(a), b_float = PyFloat_CheckExact(b);
  if (a_float && b_float) {
    sum = PyFloat_AS_DOUBLE(a) + PyFloat_AS_DOUBLE(b);
  } else if (a_float && PyInt_CheckExact(b)) {
    sum = PyFloat_AS_DOUBLE(a) + static_cast<double>(PyInt_AS_LONG(b));
  } else if (b_float && PyInt_CheckExact(a)) {
    sum = static_cast<double>(PyInt_AS_LONG(a)) + PyFloat_AS_DOUBLE(b);
  } else {
    return false;
  }
  return true;
}

SumStep sum_entries(PyObject *unit_flows, PyObject *base_flows, PyObject *total,
                    PyObject *zero) {
  // Near the recursion limit, the guards of the calls and comparisons left
  // out here could have failed.
  if (near_recursion_limit()) return SumStep::stopped;
  PyDictObject *unit = reinterpret_cast<PyDictObject *>(unit_flows);
  PyDictObject *base = reinterpret_cast<PyDictObject *>(base_flows);
  SumPrefetcher prefetcher(unit, base, reinterpret_cast<PyDictObject *>(total));
  // The walk of dict.items() over the table, slot by slot: nothing here
  // changes unit_flows.
  const size_t mask = static_cast<size_t>(unit->ma_mask);
  for (size_t pos = 0; pos <= mask; ++pos) {
    const PyDictEntry &entry = unit->ma_table[pos];
    PyObject *const unit_flow = entry.me_value;
    if (!unit_flow) continue;
    prefetcher.ahead(static_cast<Py_ssize_t>(pos));
    PyObject *const key = entry.me_key;
    const long hash = entry.me_hash;
    if (!plain_key(key) || !plain_number(unit_flow)) return SumStep::stopped;
    // unit_flows.get(key) compares the keys its probe passes on the way to
    // this entry: it must find the entry with no comparison of its own. An
    // entry in the first slot of its probe is found by identity at once.
    const bool first_slot = pos == (static_cast<size_t>(hash) & mask);
    if (!first_slot && pure_probe(unit, key, hash) != unit_flow) return SumStep::stopped;
    PyObject *base_flow = pure_probe(base, key, hash);
    if (base_flow == undecided || (base_flow && !plain_number(base_flow)))
      return SumStep::stopped;
    if (!base_flow) base_flow = zero;
    Ref sum;
    double native;
    if (float_sum(unit_flow, base_flow, native) && exact_result(native)) {
      sum = Ref::steal(PyFloat_FromDouble(native));
    } else {
      Number unit_value(Ref::borrow(unit_flow)), base_value(Ref::borrow(base_flow));
      Number generic_sum = add(unit_value, base_value);
      if (generic_sum) sum = Ref::borrow(generic_sum.object());
    }
    if (!sum) return SumStep::failed;
    if (store_hashed(total, key, hash, sum.get()) < 0) return SumStep::failed;
  }
  return SumStep::finished;
}

// Leaves a dict that the module made and no host has seen as a new dict
// is: empty, with the look-up of str keys, not tracked by the collector.
void renew_dict(PyObject *dict) {
  PyDict_Clear(dict);
  reinterpret_cast<PyDictObject *>(dict)->ma_lookup = str_keys_lookup;
  PyObject_GC_UnTrack(dict);
}

}  // namespace

SumStep sum_flows_directly(PyObject *unit_flows, PyObject *base_flows, PyObject *total,
                           PyObject *zero) {
  const SumStep step = sum_entries(unit_flows, base_flows, total, zero);
  if (step == SumStep::stopped) renew_dict(total);
  return step;
}

// ---------------------------------------------------------------------------
// Straight lines

namespace {

// The look-ups of one line's key in the exact dicts of a straight line. A
// stored key found equal to the line's is remembered: hosts key their
// per-line dicts by the same tuples, and the next table that holds it is
// then decided by identity instead of comparing element by element (the
// same answer: the stored key is the one found equal). Nothing runs
// between the look-ups of a straight line, so the key stays alive.
class LineLookUp {
 public:
  explicit LineLookUp(const Key &key) : key_(key.id.get()), hash_(key.hash) {}

  // The value (borrowed), nullptr for a key absent, or `undecided`.
  PyObject *value(PyObject *dict) {
    PyObject *const key = key_, *const known = known_;
    PyDictEntry *entry = probe(reinterpret_cast<PyDictObject *>(dict), hash_,
                               [key, known](PyObject *stored) {
                                 return stored == known ? 1 : pure_equal(stored, key);
                               });
    if (entry == &undecided_entry) return undecided;
    if (!entry) return nullptr;
    known_ = entry->me_key;
    return entry->me_value;
  }

  // The entry's value when it is an exact float: true with `value` set;
  // false where anything else would have to tell (another type, a key
  // compared by its own code, a key absent).
  bool float_entry(PyObject *dict, double &value) {
    if (!dict) return false;
    PyObject *found = this->value(dict);
    if (!found || found == undecided || !PyFloat_CheckExact(found)) return false;
    value = PyFloat_AS_DOUBLE(found);
    return true;
  }

  // The same where an absent key gives the fallback 0 of get(key, 0), which
  // the float arithmetic meets as 0.0.
  bool float_entry_or_zero(PyObject *dict, double &value) {
    if (!dict) return false;
    PyObject *found = this->value(dict);
    if (!found) {
      value = 0.0;
      return true;
    }
    if (found == undecided || !PyFloat_CheckExact(found)) return false;
    value = PyFloat_AS_DOUBLE(found);
    return true;
  }

 private:
  PyObject *const key_;
  const long hash_;
  PyObject *known_ = nullptr;
};

inline bool float_attribute(const AttributeReader &reader, PyObject *record,
                            double &value) {
  PyObject *found = reader.peek(record);
  if (!found || !PyFloat_CheckExact(found)) return false;
  value = PyFloat_AS_DOUBLE(found);
  return true;
}

}  // namespace

int pure_truth(PyObject *o) {
  if (o == Py_True) return 1;
  if (o == Py_False || o == Py_None) return 0;
  if (PyInt_CheckExact(o)) return PyInt_AS_LONG(o) != 0;
  if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o) != 0.0;
  return -1;
}

bool straight_xcap_line(const XcapInputs &in, PyObject *line, const Key &line_id,
                        XcapLine &out) {
  if (line_id.hash == -1 || near_recursion_limit()) return false;
  // 42: last_cap = oldxcap_get(line_id)
  if (!in.oldxcap) return false;
  LineLookUp look_up(line_id);
  PyObject *found = look_up.value(in.oldxcap);
  double last_cap;
  out.kept = nullptr;
  if (found == undecided) return false;
  if (found && found != Py_None) {
    if (!PyFloat_CheckExact(found)) return false;
    last_cap = PyFloat_AS_DOUBLE(found);
    out.kept = found;
  } else {
    // 44-49: the rating times dupe, with `use_st_rating` of a known truth
    if (in.use_st_rating < 0) return false;
    double rating, dupe;
    if (!float_attribute(in.use_st_rating ? in.st_rating : in.cts_rating, line, rating) ||
        !float_attribute(in.dupe, line, dupe))
      return false;
    last_cap = rating * dupe;
  }
  // 51, 52: current_flows = abs(flows_get(line_id, 0)) + security_adjust[line_id]
  double sec_adj, flow;
  if (!look_up.float_entry(in.security_adjust, sec_adj) ||
      !look_up.float_entry_or_zero(in.flows, flow))
    return false;
  const double current_flows = std::fabs(flow) + sec_adj;
  // 53: if last_cap >= current_flows:
  if (last_cap >= current_flows) {
    out.value = last_cap;
    out.raised = false;
    return true;
  }
  // 57-61: lump * math.ceil(overflow / lump) added; a zero lump raises, the
  // generic way.
  double lump;
  if (!look_up.float_entry(in.lumpiness, lump) || lump == 0.0) return false;
  out.kept = nullptr;
  out.value = last_cap + lump * std::ceil((current_flows - last_cap) / lump);
  out.raised = true;
  // A NaN met another on the way, or may have: the float type decides.
  return exact_result(out.value);
}

bool straight_xcount_line(const XcountInputs &in, const Key &line_id, XcountLine &out) {
  if (line_id.hash == -1 || near_recursion_limit()) return false;
  // 14: if xcap[line_id] == oldxcap[line_id]:
  double new_cap, old_cap;
  LineLookUp look_up(line_id);
  if (!look_up.float_entry(in.xcap, new_cap) || !look_up.float_entry(in.oldxcap, old_cap))
    return false;
  if (new_cap == old_cap) {
    out.unchanged = true;
    return true;
  }
  // 18: num_lumps: classic division of floats, which warns under -Qwarnall
  double lump, old_flow, sec_adj, new_flow;
  if (!look_up.float_entry(in.lumpiness, lump) || lump == 0.0 ||
      Py_DivisionWarningFlag >= 2)
    return false;
  // 19, 20: the flows' get(line_id, 0) and security_adjust[line_id]
  if (!look_up.float_entry_or_zero(in.oldflows, old_flow) ||
      !look_up.float_entry(in.security_adjust, sec_adj) ||
      !look_up.float_entry_or_zero(in.flows, new_flow))
    return false;
  const double num_lumps = (new_cap - old_cap) / lump;
  const double increase = old_cap - std::fabs(old_flow) - sec_adj;
  const double flow_diff = std::fabs(new_flow - old_flow);
  // 21-24: lump_cost, 1 (an int, which the product meets as 1.0) for a
  // negligible change of flow
  const double lump_cost = flow_diff < 1e-06 ? 1.0 : 1.0 - in.wacc * increase / flow_diff;
  out.unchanged = false;
  out.count = num_lumps * lump_cost;
  return exact_result(out.count);
}

namespace {

bool valid_version(PyTypeObject *type) {
  return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
}

}  // namespace

void AttributeReader::learn(PyTypeObject *type) {
  type_ = nullptr;
  where_ = generic_read;
  if (!type->tp_dict) return;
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

Ref AttributeReader::read_otherwise(Obj record) {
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
               type->tp_name, PyString_AS_STRING(name_));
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

// hashes_ is filled by the loop at the top of the body, which cppcheck does
// not count as initialising it.
// cppcheck-suppress uninitMemberVar
LinePrefetcher::LinePrefetcher(PyObject *lines, const AttributeReader &from_node_id,
                               const AttributeReader &to_node_id,
                               const AttributeReader &ckt, LookedUp mappings,
                               PyObject *result, Lines look_ups)
    : lines_(lines), from_node_id_(from_node_id), to_node_id_(to_node_id), ckt_(ckt) {
  for (long &hash : hashes_) hash = -1;
  for (bool &rest : rest_) rest = false;
  // Below this many lines the tables stay in the cache, where prefetching
  // only costs. Measured on the benchmark networks (bench/networks.py),
  // calc_xcap and calc_xcount, in a build made for the measurement that
  // read the threshold, the step and what is prefetched of the result from
  // the environment: the settings alternating in one process, 9 to 15
  // interleaved rounds, the median taken, the collector off; callgrind for
  // the cost, 700 to 850 instructions a line. Against no prefetching, step
  // 1 took +37% to +54% at 2,048 lines, -4% to +29% at 4,096, -10% to -26%
  // at 6,144, -8% to -22% at 8,192 to 16,384, -5% to -14% at 10^5 and -8%
  // to -13% at 10^6; steps 2 to 4 did as well or worse nearly everywhere.
  // The result's bucket gave 3 points at 10^6 (its key and value as well
  // cost 5 to 12 points there) and was within the noise below.
  // Loading records' instance dicts and their tables two and one stages
  // ahead of reading their attributes, in two builds alternating in one
  // process, 15 rounds: -11% at 10^4 lines, within the noise at 10^5;
  // the entries where the attributes were last found rather than the
  // table's start: within the noise at 10^4, -14% to -23% at 10^5, -4% to
  // -6% at 10^6 (5 rounds).
  // calc_xcount's other four dicts loaded only for lines whose xcap and
  // oldxcap differ (a quarter of the benchmark's): -10% at 10^4 lines, -7%
  // at 10^5, -4% to -5% at 10^6 (9 rounds); leaving them out altogether
  // did no better.
  // Leaving out the identifiers' and the keys' elements: -15% at 10^4
  // lines, -3% to -7% at 2 x 10^4, +4% to +5% at 10^5; so from 2^15 lines
  // on they are loaded too.
  constexpr Py_ssize_t large = 6144;
  constexpr Py_ssize_t deep = 1 << 15;
  if (!(PyList_CheckExact(lines) || PyTuple_CheckExact(lines)) || Py_SIZE(lines) < large)
    return;
  for (PyObject *mapping : mappings)
    if (mapping && PyDict_CheckExact(mapping) && dict_count_ < max_dicts)
      dicts_[dict_count_++] = reinterpret_cast<PyDictObject *>(mapping);
  // Of the result only the bucket, which the line's store probes and
  // writes: a new line id finds it empty, or holding another line's entry.
  if (result && PyDict_CheckExact(result))
    result_ = reinterpret_cast<PyDictObject *>(result);
  // (The first two are the first two mappings when both are exact dicts.)
  const bool compared = look_ups == Lines::compare_first && dict_count_ > 2 &&
                        mappings.begin()[0] && PyDict_CheckExact(mappings.begin()[0]) &&
                        mappings.begin()[1] && PyDict_CheckExact(mappings.begin()[1]);
  every_line_ = compared ? 2 : dict_count_;
  active_ = dict_count_ > 0;
  deep_ = Py_SIZE(lines) >= deep;
}

PyObject *LinePrefetcher::record(Py_ssize_t index) const {
  // The walk reads the length afresh for every line; so does this.
  if (index >= Py_SIZE(lines_)) return nullptr;
  return PyList_CheckExact(lines_) ? PyList_GET_ITEM(lines_, index)
                                   : PyTuple_GET_ITEM(lines_, index);
}

bool LinePrefetcher::peek_id(PyObject *line, PyObject *(&elements)[3]) const {
  elements[0] = from_node_id_.peek(line);
  elements[1] = to_node_id_.peek(line);
  elements[2] = ckt_.peek(line);
  return elements[0] && elements[1] && elements[2];
}

void LinePrefetcher::prefetch(Py_ssize_t index) {
  PyObject *elements[3];
  // Seven stages, `step` lines apart: the record; its instance dict; the
  // entries of the dict's table where the attributes were last found (those
  // two for records whose attributes live in an instance dict); its id's elements; the
  // id's hash and the buckets it selects; the keys and values in those buckets; the keys'
  // elements, which the key comparison reads. The identifier's elements and the keys'
  // elements, few objects that many lines share, are only worth loading for
  // the largest tables.
  if (PyObject *line = record(index + 7 * step)) __builtin_prefetch(line);
  if (PyObject *line = record(index + 6 * step))
    if (PyObject *dict = from_node_id_.instance_dict_of(line)) __builtin_prefetch(dict);
  if (PyObject *line = record(index + 5 * step))
    if (PyObject *dict = from_node_id_.instance_dict_of(line))
      if (PyDict_CheckExact(dict)) {
        auto *mp = reinterpret_cast<PyDictObject *>(dict);
        from_node_id_.prefetch_entry(mp);
        to_node_id_.prefetch_entry(mp);
        ckt_.prefetch_entry(mp);
      }
  if (PyObject *line = deep_ ? record(index + 4 * step) : nullptr)
    if (peek_id(line, elements))
      for (PyObject *element : elements) __builtin_prefetch(element);
  long &hash = hashes_[(index + 3 * step) & (ring - 1)];
  hash = -1;
  if (PyObject *line = record(index + 3 * step))
    if (peek_id(line, elements)) {
      hash = pure_tuple_hash(elements, 3);
      if (hash != -1) {
        for (int d = 0; d < every_line_; ++d)
          __builtin_prefetch(first_bucket(dicts_[d], hash));
        if (result_) __builtin_prefetch(first_bucket(result_, hash), 1);
      }
    }
  for (int stage = 2; stage >= (deep_ ? 1 : 2); --stage) {
    const long ahead_hash = hashes_[(index + stage * step) & (ring - 1)];
    if (ahead_hash == -1) continue;
    // The dicts of a host often share their key objects: each key once.
    PyObject *last_key = nullptr;
    for (int d = 0; d < every_line_; ++d) {
      const PyDictEntry &entry = *first_bucket(dicts_[d], ahead_hash);
      PyObject *key = entry.me_key;
      if (!key) continue;
      if (stage == 2) {
        if (key != last_key) __builtin_prefetch(key);
        if (entry.me_value) __builtin_prefetch(entry.me_value);
      } else if (key != last_key && PyTuple_CheckExact(key)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(key); ++i)
          __builtin_prefetch(PyTuple_GET_ITEM(key, i));
      }
      last_key = key;
    }
  }
  if (every_line_ == dict_count_) return;
  // The other dicts: their buckets one line ahead, for a line that will
  // look them up; the values there as the line comes.
  bool &rest = rest_[(index + step) & (ring - 1)];
  const long next_hash = hashes_[(index + step) & (ring - 1)];
  rest = next_hash != -1 && !same_float(next_hash);
  if (rest)
    for (int d = every_line_; d < dict_count_; ++d)
      __builtin_prefetch(first_bucket(dicts_[d], next_hash));
  const long this_hash = hashes_[index & (ring - 1)];
  if (this_hash == -1 || !rest_[index & (ring - 1)]) return;
  for (int d = every_line_; d < dict_count_; ++d)
    if (PyObject *value = first_bucket(dicts_[d], this_hash)->me_value)
      __builtin_prefetch(value);
}

// Whether the entries that the hash selects in the first two dicts are the
// same float: a line whose values there are will look up nothing more.
bool LinePrefetcher::same_float(long hash) const {
  double value[2];
  for (int d = 0; d < 2; ++d) {
    const PyDictEntry &entry = *first_bucket(dicts_[d], hash);
    if (entry.me_hash != hash || !entry.me_value || !PyFloat_CheckExact(entry.me_value))
      return false;
    value[d] = PyFloat_AS_DOUBLE(entry.me_value);
  }
  return value[0] == value[1];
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
  if (a.is_float() && b.is_float() && !near_recursion_limit())
    return compare_values(a.value(), b.value(), op);
  PyObject *left = a.object();
  if (!left) return Ref();
  PyObject *right = b.object();
  if (!right) return Ref();
  return compare(Obj(left), Obj(right), op);
}

// ---------------------------------------------------------------------------
// Stores into a result dict: the interpreter's own insertion and growth of
// a dict's table (insertdict, insertdict_clean and dictresize of
// Objects/dictobject.c, as PyDict_SetItem runs them), step for step, for a
// key whose hash is known.

namespace {

// The general look-up of dicts, which a dict's table switches to at its
// first key that is not an exact str: read off the first result dict that
// PyDict_SetItem switched, so that nothing is made for it at import.
PyDictEntry *(*general_lookup)(PyDictObject *, PyObject *, long);

int store_by_interpreter(PyObject *dict, PyObject *key, PyObject *value) {
  const int stored = PyDict_SetItem(dict, key, value);
  PyDictEntry *(*lookup)(PyDictObject *, PyObject *, long) =
      reinterpret_cast<PyDictObject *>(dict)->ma_lookup;
  if (!general_lookup && str_keys_lookup && lookup != str_keys_lookup)
    general_lookup = lookup;
  return stored;
}

// MAINTAIN_TRACKING: a dict is tracked from the first key or value that
// the collector may track.
inline void maintain_tracking(PyDictObject *mp, PyObject *key, PyObject *value) {
  PyObject *dict = reinterpret_cast<PyObject *>(mp);
  if (!_PyObject_GC_IS_TRACKED(dict) &&
      (_PyObject_GC_MAY_BE_TRACKED(key) || _PyObject_GC_MAY_BE_TRACKED(value))) {
    _PyObject_GC_TRACK(dict);
  }
}

// insertdict_clean: an entry known to be absent, into a table with no
// deleted entries; the references move with it. Its tracking check is left
// out: the one caller moves the entries of the same dict, and that leaves
// the dict as tracked as it was. A tracked dict stays tracked; an untracked
// one holds no key or value that the collector may track, since each was
// checked as it was stored into the untracked dict (or by the collector as
// it untracked the dict), and an object the collector may not track never
// becomes one it may (a tuple, once untracked, is not tracked again).
// Moving a large table is then a walk over two tables, not a read of every
// key and value as well.
void insert_clean(PyDictObject *mp, PyObject *key, long hash, PyObject *value) {
  const size_t mask = static_cast<size_t>(mp->ma_mask);
  PyDictEntry *const table = mp->ma_table;
  size_t i = static_cast<size_t>(hash) & mask;
  PyDictEntry *entry = &table[i];
  for (size_t perturb = static_cast<size_t>(hash); entry->me_key;
       perturb >>= perturb_shift) {
    i = (i << 2) + i + perturb + 1;
    entry = &table[i & mask];
  }
  ++mp->ma_fill;
  entry->me_key = key;
  entry->me_hash = hash;
  entry->me_value = value;
  ++mp->ma_used;
}

// dictresize: a table of the smallest size above `minused` (the small
// table for the smallest), the active entries moved over in the old
// table's order, the deleted ones dropped. 0, or -1 with MemoryError.
int resize(PyDictObject *mp, Py_ssize_t minused) {
  // (The interpreter's loop stops when the size overflows to 0 or below;
  // here the size is unsigned, and stops at PY_SSIZE_T_MAX instead.)
  size_t size = PyDict_MINSIZE;
  while (size <= static_cast<size_t>(PY_SSIZE_T_MAX) &&
         static_cast<Py_ssize_t>(size) <= minused)
    size <<= 1;
  if (size > static_cast<size_t>(PY_SSIZE_T_MAX)) {
    PyErr_NoMemory();
    return -1;
  }
  const Py_ssize_t new_size = static_cast<Py_ssize_t>(size);
  PyDictEntry *old_table = mp->ma_table;
  const bool old_allocated = old_table != mp->ma_smalltable;
  PyDictEntry small_copy[PyDict_MINSIZE];
  PyDictEntry *new_table;
  if (new_size == PyDict_MINSIZE) {
    new_table = mp->ma_smalltable;
    if (new_table == old_table) {
      // The small table is rebuilt in place, to purge deleted entries.
      if (mp->ma_fill == mp->ma_used) return 0;
      std::memcpy(small_copy, old_table, sizeof small_copy);
      old_table = small_copy;
    }
  } else {
    // PyMem_New reaches the allocator that PyMem_NEW does, and that the
    // dict frees the table with.
    new_table = PyMem_New(PyDictEntry, new_size);
    if (!new_table) {
      PyErr_NoMemory();
      return -1;
    }
  }
  mp->ma_table = new_table;
  mp->ma_mask = new_size - 1;
  std::memset(static_cast<void *>(new_table), 0, sizeof(PyDictEntry) * new_size);
  mp->ma_used = 0;
  Py_ssize_t left = mp->ma_fill;
  mp->ma_fill = 0;
  for (PyDictEntry *entry = old_table; left > 0; ++entry) {
    if (entry->me_value) {
      --left;
      insert_clean(mp, entry->me_key, entry->me_hash, entry->me_value);
    } else if (entry->me_key) {
      // a deleted entry: the dict's dummy key, which is never freed
      --left;
      Py_DECREF(entry->me_key);
    }
  }
  if (old_allocated) PyMem_Free(old_table);
  return 0;
}

}  // namespace

int store_hashed(PyObject *dict, PyObject *key, long hash, PyObject *value) {
  auto *mp = reinterpret_cast<PyDictObject *>(dict);
  if (!general_lookup || mp->ma_lookup != general_lookup)
    return store_by_interpreter(dict, key, value);
  // The general look-up's probe: the entry holding the key, else the first
  // deleted entry on the way, else the unused one that ends it.
  const size_t mask = static_cast<size_t>(mp->ma_mask);
  PyDictEntry *const table = mp->ma_table;
  size_t i = static_cast<size_t>(hash) & mask;
  PyDictEntry *entry = &table[i];
  PyDictEntry *free_slot = nullptr;
  for (size_t perturb = static_cast<size_t>(hash);; perturb >>= perturb_shift) {
    PyObject *stored = entry->me_key;
    if (!stored) {
      if (free_slot) entry = free_slot;
      break;
    }
    if (stored == key) break;
    if (!entry->me_value) {
      if (!free_slot) free_slot = entry;
    } else if (entry->me_hash == hash) {
      // The interpreter's comparison enters the recursion guard.
      if (near_recursion_limit()) return store_by_interpreter(dict, key, value);
      const int equal = pure_equal(stored, key);
      if (equal < 0) return store_by_interpreter(dict, key, value);
      if (equal) break;
    }
    i = (i << 2) + i + perturb + 1;
    entry = &table[i & mask];
  }
  // insertdict_by_entry, with the references PyDict_SetItem takes.
  const Py_ssize_t used = mp->ma_used;
  Py_INCREF(value);
  Py_INCREF(key);
  maintain_tracking(mp, key, value);
  if (entry->me_value) {
    // The stored key stays; the old value goes after the new is in, and
    // releasing it can run host code.
    PyObject *old_value = entry->me_value;
    entry->me_value = value;
    Py_DECREF(old_value);
    Py_DECREF(key);
  } else {
    if (!entry->me_key)
      ++mp->ma_fill;
    else
      Py_DECREF(entry->me_key);  // the dummy of a deleted entry
    entry->me_key = key;
    entry->me_hash = hash;
    entry->me_value = value;
    ++mp->ma_used;
  }
  // As PyDict_SetItem: a table two thirds full grows when a key was added,
  // to four times the entries (twice above 50,000).
  if (!(mp->ma_used > used && mp->ma_fill * 3 >= (mp->ma_mask + 1) * 2)) return 0;
  return resize(mp, (mp->ma_used > 50000 ? 2 : 4) * mp->ma_used);
}

}  // namespace speedup
