// Shortcuts for exact built-in types. Each one is taken only where no host
// object can tell it from the interpreter's own operation: the objects
// involved are of exact built-in types, whose operations run no host code,
// and the results are bit for bit the ones the interpreter computes.
// Anything else takes the generic operation of frame.h.
#ifndef LIBRARY_EXACT_H
#define LIBRARY_EXACT_H

#include <initializer_list>

#include "frame.h"

namespace speedup {

// Notes, once at initialisation, the C functions of dicts that the
// shortcuts recognise: dict.get, and the look-up of a dict of str keys
// (read off `str_keyed`, a dict with only str keys: the new module's own);
// and makes the probe of type_tag_epoch. False, with MemoryError pending,
// when the probe cannot be made.
bool find_dict_functions(PyObject *str_keyed);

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

// The interpreter's comparisons and calls each enter its recursion guard,
// a few levels deep for the keys and numbers the shortcuts take. Close to
// the limit, where those guards could fail, the generic operations run
// instead, so that they fail as they would.
inline bool near_recursion_limit() {
  constexpr int levels = 10;  // well above the deepest of those guards
  return PyThreadState_GET()->recursion_depth + levels > _Py_CheckRecursionLimit;
}

// float(obj), as the listing's call of the float type makes it: the
// guarded call of the type, which for an object whose __float__ gives an
// instance of a float subclass gives that instance, once its __init__ has
// run. An exact float (which the call gives back) and an exact int (which
// it converts) take no call, clear of the recursion limit, where the
// call's guard could fail.
Ref float_of(Obj obj);

// ---------------------------------------------------------------------------
// Keys

// A key (a line identifier, a flow key) and, when hashing it runs no host
// code, its hash, computed once for the key's many look-ups.
struct Key {
  Ref id;
  long hash = -1;  // -1: unknown; look-ups hash the key as usual

  void clear() noexcept {
    id.clear();
    hash = -1;
  }
};

// The hash of a key whose hashing runs no host code (an exact int, long,
// float, str, unicode, bool or None, or an exact tuple of those); -1, with no
// exception, for any other key.
long pure_hash(PyObject *key);

// Whether a look-up of `key` in `mapping` may take the exact-dict
// shortcuts: the key's hash is known, the mapping is an exact dict, and the
// call is clear of the recursion limit.
inline bool exact_look_up(PyObject *mapping, const Key &key) {
  return key.hash != -1 && PyDict_CheckExact(mapping) && !near_recursion_limit();
}

// The mappings a calculation looks its keys up in (nullptr for one that is
// not looked up directly).
using LookedUp = std::initializer_list<PyObject *>;

// Whether any of the mappings is an exact dict: only then is a key's hash
// worth computing ahead of its look-ups.
inline bool any_exact_dict(LookedUp mappings) {
  for (PyObject *mapping : mappings)
    if (mapping && PyDict_CheckExact(mapping)) return true;
  return false;
}

// The exact dict that `get` is the builtin get method of, or nullptr.
PyObject *dict_of_get(PyObject *get);

// dict.get(key, fallback) on an exact dict whose key hash is known, as the
// builtin method computes it (the same look-up, the same errors). For
// callers clear of the recursion limit.
Ref exact_dict_get(PyObject *dict, const Key &key, PyObject *fallback);

// dict[key] on an exact dict whose key hash is known.
Ref exact_dict_item(PyObject *dict, const Key &key);

// mapping[key]: the exact-dict look-up when it applies, else the generic
// subscript.
inline Ref get_item(Obj mapping, const Key &key) {
  if (exact_look_up(mapping.get(), key)) return exact_dict_item(mapping.get(), key);
  return get_item(mapping, key.id);
}

// The adjusted flows of an exact dict of unit flows over an exact dict of
// base flows, summed straight from the entries of the unit flows: for each
// entry, in the dict's own order, total[key] = value + base_flows.get(key, 0),
// as the walk over unit_flows.items() computes it. That walk cannot tell the
// difference while nothing it runs can change the unit flows: so each entry
// is taken only when its key and both values are of exact built-in types
// whose hashing, comparing and adding run no host code, and the sums make no
// object the collector tracks (which could start a collection, and so run a
// finalizer). `stopped` at the first entry it cannot take, with `total` as
// it was new: the items that the walk lists afterwards need not begin with
// the entries summed, and the walk starts afresh.
enum class SumStep { finished, stopped, failed };
SumStep sum_flows_directly(PyObject *unit_flows, PyObject *base_flows, PyObject *total,
                           PyObject *zero);

class AttributeReader;

// ---------------------------------------------------------------------------
// Straight lines: one line of calc_xcap or calc_xcount computed in native
// float arithmetic from the entries of exact dicts and the plain attributes
// of the line's record, where every value it meets is an exact float (an
// absent key of a get(line_id, 0) counting as 0.0). Nothing of the kind runs
// host code or makes an object, so the host cannot tell the line from the
// listing's; and where anything else is met (another type, a missing key, a
// zero lump, a key compared by its own code, the recursion limit near), the
// line is declined before anything was done, and takes the calculation's
// statements from the start of its look-ups.

// The mapping when it is an exact dict, else nullptr.
inline PyObject *exact_dict_or_null(PyObject *mapping) {
  return PyDict_CheckExact(mapping) ? mapping : nullptr;
}

// The truth of a setting, where testing it runs no host code; else -1.
int pure_truth(PyObject *o);

// calc_xcap's inputs: the exact dicts it looks up directly (nullptr for
// any other mapping), the truth of `use_st_rating`, and the readers of the
// ratings.
struct XcapInputs {
  PyObject *lumpiness, *security_adjust, *flows, *oldxcap;
  int use_st_rating;
  const AttributeReader &st_rating, &cts_rating, &dupe;
};

// The capacity a line gets: the existing capacity's own object when it
// covers the flow, else a new float of `value`; `raised` when lumps were
// added.
struct XcapLine {
  PyObject *kept;  // borrowed from oldxcap, or nullptr
  double value;
  bool raised;
};

bool straight_xcap_line(const XcapInputs &in, PyObject *line, const Key &line_id,
                        XcapLine &out);

// calc_xcount's inputs: its exact dicts (nullptr for any other mapping) and
// `wacc`, an exact float or int, as the float type converts it.
struct XcountInputs {
  PyObject *lumpiness, *security_adjust, *oldxcap, *xcap, *oldflows, *flows;
  double wacc;
};

// The count of a line: the int 0 when unchanged, else the float `count`.
struct XcountLine {
  bool unchanged;
  double count;
};

bool straight_xcount_line(const XcountInputs &in, const Key &line_id, XcountLine &out);

// ---------------------------------------------------------------------------
// Attributes of records

// The look-up function of a dict of str keys only (read off the module's
// own dict at initialisation): probing such a dict compares str with str.
extern PyDictEntry *(*str_keys_lookup)(PyDictObject *, PyObject *, long);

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
  Ref read(Obj record) {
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
  void learn(PyTypeObject *type);
  Ref read_otherwise(Obj record);

  PyObject *const name_;
  PyTypeObject *type_ = nullptr;
  unsigned int version_ = 0;
  unsigned long epoch_ = 0;
  Where where_ = generic_read;
  Py_ssize_t offset_ = 0;
  mutable Py_ssize_t dict_slot_ = -1;  // where the name was last found
};

// Starts, some lines ahead of a walk over an exact list or tuple of line
// records, the memory loads that the lines' look-ups will wait for: the
// record, the elements of its identifier, the buckets of the exact dicts
// the line looks up, and the keys stored there; and the bucket of the
// result dict that the line's store will probe. It matters for tables
// larger than the cache, and is only switched on for those. It only reads,
// with no effect whatever: records whose attributes the readers read
// directly, identifiers of exact types; other lines are not prefetched.
//
// With `Lines::compare_first`, as for calc_xcount, only the first two dicts
// are looked up by every line, and the others only where the line's values
// in those two differ: the others are then loaded one line ahead, for the
// lines whose two values, read by then, are not the same float.
class LinePrefetcher {
 public:
  enum class Lines { look_up_all, compare_first };
  LinePrefetcher(PyObject *lines, const AttributeReader &from_node_id,
                 const AttributeReader &to_node_id, const AttributeReader &ckt,
                 LookedUp mappings, PyObject *result,
                 Lines look_ups = Lines::look_up_all);
  // Called as the walk comes to the line at `index`.
  void ahead(Py_ssize_t index) {
    if (active_) prefetch(index);
  }

 private:
  static constexpr int max_dicts = 6;
  static constexpr Py_ssize_t step = 1;  // lines between two stages
  static constexpr int ring = 16;        // hashes kept, a power of two

  void prefetch(Py_ssize_t index);
  bool same_float(long hash) const;
  PyObject *record(Py_ssize_t index) const;
  bool peek_id(PyObject *record, PyObject *(&elements)[3]) const;

  PyObject *const lines_;
  const AttributeReader &from_node_id_, &to_node_id_, &ckt_;
  PyDictObject *dicts_[max_dicts];
  int dict_count_ = 0;
  int every_line_ = 0;  // the dicts that every line looks up, the first ones
  PyDictObject *result_ = nullptr;
  bool active_ = false;
  bool deep_ = false;  // whether the elements are loaded too
  long hashes_[ring];
  bool rest_[ring];  // whether the line looks up the other dicts too
};

// ---------------------------------------------------------------------------
// Numbers

// A number local of a calculation: the host's object, or a float computed
// here and not boxed until something needs it as an object. Exact floats
// (and exact ints beside them) are also read as native values, so that
// arithmetic among them is done natively, as the float type does it.
class Number {
 public:
  Number() = default;
  // The host's object (an empty Ref makes an empty Number).
  explicit Number(Ref object) noexcept : object_(std::move(object)) {
    PyObject *o = object_.get();
    if (!o) return;
    if (PyFloat_CheckExact(o)) {
      kind_ = exact_float;
      value_ = PyFloat_AS_DOUBLE(o);
    } else if (PyInt_CheckExact(o)) {
      kind_ = exact_int;
      value_ = static_cast<double>(PyInt_AS_LONG(o));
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
Number generic(BinaryOperation operation, Number &a, Number &b);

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
  if (float_operation(a, b) && b.value() != 0.0 && Py_DivisionWarningFlag < 2) {
    const double quotient = a.value() / b.value();
    if (exact_result(quotient)) return Number(quotient);
  }
  return generic(classic_divide, a, b);
}
Number absolute(Number &a);

// The comparison's result object; True or False without a call for two
// floats.
Ref compare(Number &a, Number &b, int op);

// ---------------------------------------------------------------------------
// Stores into a result dict

// dict[key] = value, for an exact dict the calculation made, with the key's
// hash `hash` already computed by pure_hash (or taken from the table of an
// exact dict it came from): the key's hashing and comparing run no host
// code. The entry is stored as PyDict_SetItem stores it, without hashing the
// key again: the same probe, the same slot (the first unused or deleted one
// on the way when the key is new), the same counts, the same growth of the
// table (the same new size, the entries moved over in the old table's
// order), the same look-up function and the same gc tracking, so that the
// table comes out slot for slot as PyDict_SetItem builds it. Where a stored
// key could only be compared by the interpreter (mixed types, near the
// recursion limit), and while the dict still has the look-up of str keys,
// PyDict_SetItem stores it. 0, or -1 with an exception pending (MemoryError
// when a larger table cannot be had).
int store_hashed(PyObject *dict, PyObject *key, long hash, PyObject *value);

// dict[key.id] = value: the hashed store when the key's hash is known.
inline int store_item(PyObject *dict, const Key &key, PyObject *value) {
  if (key.hash == -1) return PyDict_SetItem(dict, key.id.get(), value);
  return store_hashed(dict, key.id.get(), key.hash, value);
}

}  // namespace speedup

#endif  // LIBRARY_EXACT_H
