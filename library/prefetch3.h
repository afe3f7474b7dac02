// The prefetchers of CPython 3.11 to 3.13 (the same names as prefetch.h's
// for 2.7): the lines' walks load nothing ahead; the direct sums load the
// tables of large dicts ahead. They only read, with no effect whatever.
#ifndef LIBRARY_PREFETCH3_H
#define LIBRARY_PREFETCH3_H

#include <initializer_list>

#include "dict3.h"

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

// Loads ahead of the direct sums what the unit table's entries lead to, in
// three stages: for the entry `far` ahead, its key and value and the slots
// of the indices its hash selects in unit_flows itself (where the get of
// the key finds it), in base_flows and in total; for the entry `mid`
// ahead, base_flows' entry that slot names; for the entry `near` ahead,
// the key's elements and base_flows' value. Only the live entries of
// unit_flows and the table of base_flows are read, which nothing changes
// meanwhile; total's table, which the stores may replace, is read afresh
// and only its address loaded.
class SumPrefetcher {
 public:
  SumPrefetcher(PyObject *unit, PyObject *base, PyObject *total)
      : unit_(general_table(unit)),
        base_(PyDict_CheckExact(base) ? general_table(base) : nullptr),
        total_(reinterpret_cast<PyDictObject *>(total)),
        active_(internal_shortcuts && unit_ && base_ &&
                PyDict_GET_SIZE(unit) >= from_entries) {}

  // Called as the walk comes to the unit table's entry at `pos`.
  void ahead(Py_ssize_t pos) {
    if (!active_) return;
    const SpeedupKeyEntry *const entries = entries_of(unit_);
    const Py_ssize_t end = unit_->nentries;
    for (; far_ < end && far_ <= pos + far; ++far_) {
      const SpeedupKeyEntry &entry = entries[far_];
      if (!entry.value) continue;
      // both ends of the key, sized as a tuple of three (a line id)
      __builtin_prefetch(entry.key);
      __builtin_prefetch(reinterpret_cast<const char *>(entry.key) +
                         sizeof(PyTupleObject) + 2 * sizeof(PyObject *) - 1);
      __builtin_prefetch(entry.value);
      __builtin_prefetch(index_slot(unit_, entry.hash));  // unit_flows.get(key)'s
      __builtin_prefetch(index_slot(base_, entry.hash));
      const auto *total_keys = reinterpret_cast<const SpeedupDictKeys *>(total_->ma_keys);
      if (total_keys->kind == SPEEDUP_KEYS_GENERAL)
        __builtin_prefetch(index_slot(total_keys, entry.hash), 1);
    }
    for (; mid_ < end && mid_ <= pos + mid; ++mid_) {
      const SpeedupKeyEntry &entry = entries[mid_];
      if (!entry.value) continue;
      if (const SpeedupKeyEntry *base_entry = first_entry(entry.hash))
        __builtin_prefetch(base_entry);
    }
    for (; near_ < end && near_ <= pos + near; ++near_) {
      const SpeedupKeyEntry &entry = entries[near_];
      if (!entry.value) continue;
      if (PyTuple_CheckExact(entry.key))
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(entry.key); ++i)
          __builtin_prefetch(PyTuple_GET_ITEM(entry.key, i));
      if (const SpeedupKeyEntry *base_entry = first_entry(entry.hash))
        if (base_entry->value) __builtin_prefetch(base_entry->value);
    }
  }

 private:
  // From 65,536 entries (below that the tables stay in the cache, where
  // loading ahead costs more than it saves), the three stages 48, 24 and
  // 12 entries ahead. Measured: bench/notes.md.
  static constexpr Py_ssize_t from_entries = 1 << 16, far = 48, mid = 24, near = 12;

  static const void *index_slot(const SpeedupDictKeys *keys, Hash hash) {
    const size_t mask = (size_t{1} << keys->log2_size) - 1;
    return reinterpret_cast<const char *>(keys + 1) +
           ((static_cast<size_t>(hash) & mask)
            << (keys->log2_index_bytes - keys->log2_size));
  }
  // base_flows' entry in the first slot that the hash selects, if any.
  const SpeedupKeyEntry *first_entry(Hash hash) const {
    const size_t mask = (size_t{1} << base_->log2_size) - 1;
    const Py_ssize_t ix = index_at(base_, static_cast<size_t>(hash) & mask);
    return ix >= 0 ? &entries_of(base_)[ix] : nullptr;
  }

  const SpeedupDictKeys *const unit_, *const base_;
  PyDictObject *const total_;
  const bool active_;
  Py_ssize_t far_ = 0, mid_ = 0, near_ = 0;
};

}  // namespace speedup

#endif  // LIBRARY_PREFETCH3_H
