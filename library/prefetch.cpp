// The out-of-line parts of the line prefetcher.
#include "prefetch.h"

namespace speedup {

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
  // only costs; from `deep` lines on, the identifiers' and the keys'
  // elements are loaded too. Measured: bench/notes.md.
  constexpr Py_ssize_t large = 6144;
  constexpr Py_ssize_t deep = 1 << 15;
  if (!internal_shortcuts || !(PyList_CheckExact(lines) || PyTuple_CheckExact(lines)) ||
      Py_SIZE(lines) < large)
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

}  // namespace speedup
