// The walk of a calculation over its lines: `for line in lines:` and
// `line_id = (line.from_node_id, line.to_node_id, line.ckt)`, with what
// makes them fast for the exact types of a host (the identifiers read
// straight from the records, their hash computed once where exact dicts
// will look them up, and the lines ahead prefetched).
#ifndef LIBRARY_WALK_H
#define LIBRARY_WALK_H

#include "shortcuts.h"

namespace speedup {

// The names of the three attributes of a line's identifier.
struct LineIdNames {
  PyObject *from_node_id, *to_node_id, *ckt;
};

// line_id = (...): built, or the step that failed.
enum class LineIdStep {
  built,
  from_failed,
  to_failed,
  ckt_failed,
  tuple_failed,
  steps = tuple_failed
};

class LineWalk {
 public:
  // A walk over `lines` whose line ids are looked up in `looked_up` (the
  // exact dicts among them directly) and stored into `result`.
  // The prefetcher's constructor, in prefetch.cpp, initialises every field
  // the analyzer sees as uninitialised here, where it cannot see that body.
  // NOLINTNEXTLINE(clang-analyzer-optin.cplusplus.UninitializedObject)
  LineWalk(const LineIdNames &names, PyObject *lines, LookedUp looked_up,
           PyObject *result,
           LinePrefetcher::Lines look_ups = LinePrefetcher::Lines::look_up_all)
      : lines_(lines),
        from_node_id_(names.from_node_id),
        to_node_id_(names.to_node_id),
        ckt_(names.ckt),
        hash_once_(any_exact_dict(looked_up)),
        prefetcher_(lines, from_node_id_, to_node_id_, ckt_, looked_up, result,
                    look_ups) {}

  // Starts the walk; false, with an exception pending, when `lines` cannot
  // be iterated.
  bool start() { return walk_.start(lines_); }

  // Fetches the next line into `line`: 1 for a line, 0 at the end, -1 on
  // failure. `result`, which the walk fills, is settled first where the
  // record of the line before is released for good, which may run a host's
  // finalizer, and finished at the end (its failure the walk's).
  int next(Ref &line, LineResult &result) {
    if (line && Py_REFCNT(line.get()) == 1 && !result.settle()) return -1;
    prefetcher_.ahead(index_++);
    const int more = walk_.next(line);
    return more || result.finish() ? more : -1;
  }

  // line_id = (line.from_node_id, line.to_node_id, line.ckt): the new tuple
  // in `line_id`, with its hash where hashing it runs no host code and an
  // exact dict will be looking it up; or the step that failed.
  //
  // Where an attribute is not read straight from the record, which may run
  // a host's code, `result` is settled first (its failure the first read's).
  LineIdStep build_line_id(Obj line, Key &line_id, LineResult &result) {
    PyObject *const record = line.get();
    PyObject *const from_node_id = from_node_id_.peek(record),
                    *const to_node_id = to_node_id_.peek(record),
                    *const ckt = ckt_.peek(record);
    if (from_node_id && to_node_id && ckt)
      return make_line_id(Ref::borrow(from_node_id), Ref::borrow(to_node_id),
                          Ref::borrow(ckt), line_id);
    if (!result.settle()) return LineIdStep::from_failed;
    return read_line_id(line, line_id);
  }

 private:
  // The attributes read as the generic read reads them, for the tuple.
  LineIdStep read_line_id(Obj line, Key &line_id) {
    Ref from_node_id = from_node_id_.read(line);
    if (!from_node_id) return LineIdStep::from_failed;
    Ref to_node_id = to_node_id_.read(line);
    if (!to_node_id) return LineIdStep::to_failed;
    Ref ckt = ckt_.read(line);
    if (!ckt) return LineIdStep::ckt_failed;
    return make_line_id(std::move(from_node_id), std::move(to_node_id), std::move(ckt),
                        line_id);
  }
  // The tuple of the elements, held until it holds them: a collection in
  // its allocation may run a host's finalizer that changes the record.
  LineIdStep make_line_id(Ref from_node_id, Ref to_node_id, Ref ckt, Key &line_id) {
    Ref id = Ref::steal(PyTuple_New(3));
    if (!id) return LineIdStep::tuple_failed;
    PyTuple_SET_ITEM(id.get(), 0, from_node_id.release());
    PyTuple_SET_ITEM(id.get(), 1, to_node_id.release());
    PyTuple_SET_ITEM(id.get(), 2, ckt.release());
    line_id.hash = hash_once_ ? pure_hash(id.get()) : -1;
    line_id.id = std::move(id);
    return LineIdStep::built;
  }

  PyObject *const lines_;
  Walk walk_;
  AttributeReader from_node_id_, to_node_id_, ckt_;
  const bool hash_once_;
  LinePrefetcher prefetcher_;
  Py_ssize_t index_ = 0;
};

}  // namespace speedup

#endif  // LIBRARY_WALK_H
