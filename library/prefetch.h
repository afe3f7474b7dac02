// The prefetchers: memory loads started ahead of a walk, for the tables
// larger than the cache, that the walk's look-ups would otherwise wait for.
// They only read, with no effect whatever. Measured: bench/notes.md.
#ifndef LIBRARY_PREFETCH_H
#define LIBRARY_PREFETCH_H

#include "records.h"

namespace speedup {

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
  SumPrefetcher(PyObject *unit, PyObject *base, PyObject *total)
      : unit_(reinterpret_cast<PyDictObject *>(unit)),
        base_(reinterpret_cast<PyDictObject *>(base)),
        total_(reinterpret_cast<PyDictObject *>(total)),
        active_(internal_shortcuts && unit_->ma_used >= from_entries) {}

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
  // From 16,384 entries (below that the tables stay in the cache, where
  // loading ahead only costs), the two stages 32 and 16 slots ahead.
  // Measured: bench/notes.md.
  static constexpr Py_ssize_t from_entries = 1 << 14, far = 32, near = 16;
  PyDictObject *const unit_, *const base_, *const total_;
  const bool active_;
  Py_ssize_t far_ = 0, near_ = 0;
};

}  // namespace speedup

#endif  // LIBRARY_PREFETCH_H
