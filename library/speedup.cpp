// library.speedup: the per-line calculations of the network planning model.
//
// Each calculation reads like its Python listing (reference/speedup.py),
// statement by statement; the comment at each statement gives its listing
// line, which is also the line a failure there reports. Every failing site
// sits in this file, on a line of its own: SITE(listing line) at the check
// that detects the failure, so that each site has a traceback code object
// of its own; a helper of several failing steps (binding, read_settings,
// build_line_id, get_or_zero, call_get, unpack_pair) returns the step that
// failed, and the caller's check of it picks the step's site from a table
// of one SITE a step, one a line. Where a calculation takes a faster road
// for exact inputs (a straight line, the direct sums), it calls one
// function for it, which follows its body.
//
// Some locals and temporaries are released before the end of their block
// (marked "listing order"): there the listing's evaluation releases them,
// and a host can tell the order through the finalizers of its objects.
#include <cmath>

#include "frame.h"
#include "numbers.h"
#include "shortcuts.h"
#include "walk.h"

namespace speedup {
namespace {

// ---------------------------------------------------------------------------
// The name table: every name handed to the interpreter, interned once.

struct Names {
  PyObject *access_amount, *access_request, *b, *base_flows, *bf, *calc_xcap,
      *calc_xcount, *ckt, *cts_rating, *data, *dupe, *first_year, *flows, *from_node_id,
      *get, *get_adjusted_flows, *get_settings, *global_parameters, *import, *items,
      *last_year, *library_speedup, *limit_offset, *lines, *lumpiness, *oldflows,
      *oldxcap, *security_adjust, *settings, *st_rating, *target_node, *test, *to_node_id,
      *wacc, *xcap, *year;
};
Names names;

struct NameRecord {
  PyObject **slot;
  const char *text;
};

const NameRecord name_records[] = {
    {&names.access_amount, "access_amount"},
    {&names.access_request, "access_request"},
    {&names.b, "b"},
    {&names.base_flows, "base_flows"},
    {&names.bf, "bf"},
    {&names.calc_xcap, "calc_xcap"},
    {&names.calc_xcount, "calc_xcount"},
    {&names.ckt, "ckt"},
    {&names.cts_rating, "cts_rating"},
    {&names.data, "data"},
    {&names.dupe, "dupe"},
    {&names.first_year, "first_year"},
    {&names.flows, "flows"},
    {&names.from_node_id, "from_node_id"},
    {&names.get, "get"},
    {&names.get_adjusted_flows, "get_adjusted_flows"},
    {&names.get_settings, "get_settings"},
    {&names.global_parameters, "global_parameters"},
    {&names.import, "__import__"},
    {&names.items, "items"},
    {&names.last_year, "last_year"},
    {&names.library_speedup, "library.speedup"},
    {&names.limit_offset, "limit_offset"},
    {&names.lines, "lines"},
    {&names.lumpiness, "lumpiness"},
    {&names.oldflows, "oldflows"},
    {&names.oldxcap, "oldxcap"},
    {&names.security_adjust, "security_adjust"},
    {&names.settings, "settings"},
    {&names.st_rating, "st_rating"},
    {&names.target_node, "target_node"},
    {&names.test, "__test__"},
    {&names.to_node_id, "to_node_id"},
    {&names.wacc, "wacc"},
    {&names.xcap, "xcap"},
    {&names.year, "year"},
    {nullptr, nullptr},
};

// The shared constants of the listing.
struct Constants {
  PyObject *one_millionth;  // 1e-06
  PyObject *zero;           // 0
  PyObject *one;            // 1
};
Constants constants;

// A call of a calculation. It has no frame and enters no recursion guard
// of its own: only its operations do. A failure adds the call's one
// traceback entry for the failing site; the caller's Ref locals then
// release everything on the way out. (Releasing after the entry is added
// is the same to the host: finalizers save and restore the pending
// exception around themselves.)
class Frame {
 public:
  explicit Frame(const Binding &function) noexcept : function_(function) {}
  Frame(const Frame &) = delete;
  Frame &operator=(const Frame &) = delete;

  const Binding &function() const noexcept { return function_; }
  PyObject *fail(const Site &site) {
    add_traceback_entry(function_.qualified_name, site);
    return nullptr;
  }

 private:
  const Binding &function_;
};

// The attributes of a line's identifier.
LineIdNames line_id_names() {
  return {names.from_node_id, names.to_node_id, names.ckt};
}

// settings = data.get_settings(): which of the three steps failed, or
// read.
enum class SettingsStep {
  read,
  data_failed,
  attribute_failed,
  call_failed,
  steps = call_failed
};

SettingsStep read_settings(Ref &settings) {
  Ref data = get_module_global(names.data);
  if (!data) return SettingsStep::data_failed;
  Ref get_settings = get_attribute(data, names.get_settings);
  if (!get_settings) return SettingsStep::attribute_failed;
  data.clear();  // listing order
  settings = call_object(get_settings, module_objects.empty_tuple);
  return settings ? SettingsStep::read : SettingsStep::call_failed;
}

// A call of a `get` method with the key (and the fallback, when there is
// one): which step failed, or called.
enum class CallStep { called, arguments_failed, call_failed, steps = call_failed };

// `dict` is the exact dict that `get` is the builtin get of, or nullptr.
CallStep call_get(Obj get, PyObject *dict, const Key &key, PyObject *fallback,
                  Ref &result) {
  if (dict && exact_look_up(dict, key)) {
    result = exact_dict_get(dict, key, fallback ? fallback : Py_None);
    return result ? CallStep::called : CallStep::call_failed;
  }
  Ref args = fallback ? tuple_of(key.id, fallback) : tuple_of(key.id);
  if (!args) return CallStep::arguments_failed;
  result = call_object(get, args);
  return result ? CallStep::called : CallStep::call_failed;
}

// mapping.get(key, 0), with the attribute read afresh: which step failed, or
// got. The `get` of an exact dict is its builtin one, so reading it can be
// left out.
enum class GetStep {
  got,
  attribute_failed,
  arguments_failed,
  call_failed,
  steps = call_failed
};

GetStep get_or_zero(Obj mapping, const Key &key, Ref &result) {
  if (exact_look_up(mapping.get(), key)) {
    result = exact_dict_get(mapping.get(), key, constants.zero);
    return result ? GetStep::got : GetStep::call_failed;
  }
  Ref get = get_attribute(mapping, names.get);
  if (!get) return GetStep::attribute_failed;
  switch (call_get(get, nullptr, key, constants.zero, result)) {
    case CallStep::called: return GetStep::got;
    case CallStep::arguments_failed: return GetStep::arguments_failed;
    case CallStep::call_failed: return GetStep::call_failed;
  }
  return GetStep::call_failed;
}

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

// ---------------------------------------------------------------------------
// calc_xcount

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

PyObject **const calc_xcount_params[] = {
    &names.lumpiness, &names.security_adjust, &names.lines, &names.oldxcap,
    &names.xcap,      &names.oldflows,        &names.flows, nullptr};

const Binding calc_xcount_binding = {"calc_xcount", calc_xcount_params, 7,
                                     "library.speedup.calc_xcount", 5};

// The listing's docstrings, before 3.13 and from 3.13 on, and the signature
// Python 3 reads (interpreter.h).
const char calc_xcount_doc[] = SPEEDUP_DOCSTRING(
    "calc_xcount(lumpiness, security_adjust, lines, oldxcap, xcap, oldflows, flows)",
    "\n    Calculates the count of augmentations in any given year.\n    ",
    "\nCalculates the count of augmentations in any given year.\n");

PyObject *calc_xcount(PyObject *, PyObject *args, PyObject *kwds) {
  Frame frame(calc_xcount_binding);
  Arguments<7> arg;
  const auto bound = bind(frame.function(), args, kwds, arg);
  if (failed(bound)) {
    const Site sites[] = {
        SITE(5),  // the count of positional arguments, or `lumpiness` missing
        SITE(5),  // the keywords
        SITE(5),  // `security_adjust` missing
        SITE(5),  // `lines` missing
        SITE(5),  // `oldxcap` missing
        SITE(5),  // `xcap` missing
        SITE(5),  // `oldflows` missing
        SITE(5),  // `flows` missing
    };
    return frame.fail(step_site(bound, sites));
  }
  PyObject *const lumpiness = arg.value[0], *const security_adjust = arg.value[1],
                  *const lines = arg.value[2], *const oldxcap = arg.value[3],
                  *const xcap = arg.value[4], *const oldflows = arg.value[5],
                  *const flows = arg.value[6];

  // 9: settings = data.get_settings()
  Ref settings;
  if (const SettingsStep step = read_settings(settings); failed(step)) {
    const Site sites[] = {
        SITE(9),  // data
        SITE(9),  // data.get_settings
        SITE(9),  // the call
    };
    return frame.fail(step_site(step, sites));
  }

  // 10: wacc = settings['global_parameters']['wacc']
  Number wacc;
  {
    Ref global_parameters = get_item(settings, names.global_parameters);
    if (!global_parameters) return frame.fail(SITE(10));
    wacc = Number(get_item(global_parameters, names.wacc));
    if (!wacc) return frame.fail(SITE(10));
  }

  // 11: xcount = {}
  LineResult xcount;
  if (!xcount.make(lines)) return frame.fail(SITE(11));

  // The listing's constants 1 and 1e-06.
  Number one(Ref::borrow(constants.one));
  Number one_millionth(Ref::borrow(constants.one_millionth));

  // 12: for line in lines:
  LineWalk walk(line_id_names(), lines,
                {xcap, oldxcap, lumpiness, security_adjust, oldflows, flows},
                xcount.get(), LinePrefetcher::Lines::compare_first);
  if (!walk.start()) return frame.fail(SITE(12));
  Ref line;
  Key line_id;
  Number num_lumps, increase, flow_diff, lump_cost;
  const XcountInputs exact_inputs = {exact_dict_or_null(lumpiness),
                                     exact_dict_or_null(security_adjust),
                                     exact_dict_or_null(oldxcap),
                                     exact_dict_or_null(xcap),
                                     exact_dict_or_null(oldflows),
                                     exact_dict_or_null(flows),
                                     wacc.value()};
  const bool straight = wacc.is_native() && exact_inputs.xcap && exact_inputs.oldxcap;
  // Whether the locals are known to release quietly: so far, and after a
  // straight line, which leaves them empty or as they were.
  bool quiet = true;
  for (;;) {
    const int more = walk.next(line, xcount);
    if (more < 0) return frame.fail(SITE(12));
    if (!more) break;

    // 13: line_id = (line.from_node_id, line.to_node_id, line.ckt)
    if (const LineIdStep step = walk.build_line_id(line, line_id, xcount); failed(step)) {
      const Site sites[] = {
          SITE(13),  // line.from_node_id
          SITE(13),  // line.to_node_id
          SITE(13),  // line.ckt
          SITE(13),  // the tuple
      };
      return frame.fail(step_site(step, sites));
    }

    // A line of exact built-in types all through is taken straight; as the
    // listing's assignments would, it releases what the locals held.
    XcountLine exact;
    if (straight &&
        (quiet || release_quietly(num_lumps, increase, flow_diff, lump_cost)) &&
        straight_xcount_line(exact_inputs, line_id, exact)) {
      quiet = true;
      if (exact.unchanged) {
        // 15: xcount[line_id] = 0
        if (xcount.store(line_id, constants.zero) < 0) return frame.fail(SITE(15));
        continue;
      }
      release_in_order(num_lumps, increase, flow_diff, lump_cost);
      Ref count = Ref::steal(PyFloat_FromDouble(exact.count));
      if (!count) return frame.fail(SITE(26));
      // 26: xcount[line_id] = num_lumps * lump_cost
      if (xcount.store(line_id, count.get()) < 0) return frame.fail(SITE(26));
      continue;
    }

    quiet = false;

    // 14: if xcap[line_id] == oldxcap[line_id]:
    // (the result settled first: what follows may run a host's code)
    int unchanged;
    {
      Number new_cap(xcount.settle() ? get_item(xcap, line_id) : Ref());
      if (!new_cap) return frame.fail(SITE(14));
      Number old_cap(get_item(oldxcap, line_id));
      if (!old_cap) return frame.fail(SITE(14));
      Ref equal = compare(new_cap, old_cap, Py_EQ);
      if (!equal) return frame.fail(SITE(14));
      release_in_order(new_cap, old_cap);  // listing order
      unchanged = truth_value(equal);
      if (unchanged < 0) return frame.fail(SITE(14));
    }
    if (unchanged) {
      // 15: xcount[line_id] = 0
      if (xcount.store(line_id, constants.zero) < 0) return frame.fail(SITE(15));
      continue;
    }

    // 18: num_lumps = (xcap[line_id] - oldxcap[line_id]) / lumpiness[line_id]
    {
      Number new_cap(get_item(xcap, line_id));
      if (!new_cap) return frame.fail(SITE(18));
      Number old_cap(get_item(oldxcap, line_id));
      if (!old_cap) return frame.fail(SITE(18));
      Number change = subtract(new_cap, old_cap);
      release_in_order(new_cap, old_cap);  // listing order
      if (!change) return frame.fail(SITE(18));
      Number lump(get_item(lumpiness, line_id));
      if (!lump) return frame.fail(SITE(18));
      Number quotient = classic_divide(change, lump);
      // listing order: the call's arguments
      if constexpr (interpreter::arguments_released_first_to_last)
        release_in_order(change, lump);
      else
        release_in_order(lump, change);
      if (!quotient) return frame.fail(SITE(18));
      num_lumps = std::move(quotient);
    }

    // 19: increase = oldxcap[line_id] - abs(oldflows.get(line_id, 0))
    //                - security_adjust[line_id]
    {
      Number old_cap(get_item(oldxcap, line_id));
      if (!old_cap) return frame.fail(SITE(19));
      Ref old_flow;
      if (const GetStep step = get_or_zero(oldflows, line_id, old_flow); failed(step)) {
        const Site sites[] = {
            SITE(19),  // oldflows.get
            SITE(19),  // its arguments
            SITE(19),  // the call
        };
        return frame.fail(step_site(step, sites));
      }
      Number old_flow_value(std::move(old_flow));
      Number magnitude = absolute(old_flow_value);
      old_flow_value.clear();  // listing order
      if (!magnitude) return frame.fail(SITE(19));
      Number spare = subtract(old_cap, magnitude);
      release_in_order(old_cap, magnitude);  // listing order
      if (!spare) return frame.fail(SITE(19));
      Number sec_adj(get_item(security_adjust, line_id));
      if (!sec_adj) return frame.fail(SITE(19));
      Number difference = subtract(spare, sec_adj);
      release_in_order(spare, sec_adj);  // listing order
      if (!difference) return frame.fail(SITE(19));
      increase = std::move(difference);
    }

    // 20: flow_diff = abs(flows.get(line_id, 0) - oldflows.get(line_id, 0))
    {
      Ref new_flow, old_flow;
      if (const GetStep step = get_or_zero(flows, line_id, new_flow); failed(step)) {
        const Site sites[] = {
            SITE(20),  // flows.get
            SITE(20),  // its arguments
            SITE(20),  // the call
        };
        return frame.fail(step_site(step, sites));
      }
      if (const GetStep step = get_or_zero(oldflows, line_id, old_flow); failed(step)) {
        const Site sites[] = {
            SITE(20),  // oldflows.get
            SITE(20),  // its arguments
            SITE(20),  // the call
        };
        return frame.fail(step_site(step, sites));
      }
      Number new_value(std::move(new_flow)), old_value(std::move(old_flow));
      Number change = subtract(new_value, old_value);
      release_in_order(new_value, old_value);  // listing order
      if (!change) return frame.fail(SITE(20));
      Number magnitude = absolute(change);
      change.clear();  // listing order
      if (!magnitude) return frame.fail(SITE(20));
      flow_diff = std::move(magnitude);
    }

    // 21: if flow_diff < 1e-06:
    int negligible;
    {
      Ref below = compare(flow_diff, one_millionth, Py_LT);
      if (!below) return frame.fail(SITE(21));
      negligible = truth_value(below);
      if (negligible < 0) return frame.fail(SITE(21));
    }
    if (negligible) {
      // 22: lump_cost = 1
      lump_cost = Number(Ref::borrow(constants.one));
    } else {
      // 24: lump_cost = 1 - wacc * increase / flow_diff
      Number weighted = multiply(wacc, increase);
      if (!weighted) return frame.fail(SITE(24));
      Number share = classic_divide(weighted, flow_diff);
      weighted.clear();  // listing order: the call's arguments
      if (!share) return frame.fail(SITE(24));
      Number cost = subtract(one, share);
      share.clear();  // listing order
      if (!cost) return frame.fail(SITE(24));
      lump_cost = std::move(cost);
    }

    // 26: xcount[line_id] = num_lumps * lump_cost
    Number count = multiply(num_lumps, lump_cost);
    if (!count) return frame.fail(SITE(26));
    if (!count.object()) return frame.fail(SITE(26));
    if (xcount.store(line_id, count.object()) < 0) return frame.fail(SITE(26));
  }

  // 27: return xcount
  Ref result = xcount.release();
  release_in_order(settings, wacc, line, line_id, num_lumps, increase, flow_diff,
                   lump_cost);
  return result.release();
}

// A line of calc_xcount straight: lines 14 to 26 with no object made, or
// false with nothing done.
bool straight_xcount_line(const XcountInputs &in, const Key &line_id, XcountLine &out) {
  if (!internal_shortcuts || line_id.hash == -1 || near_recursion_limit()) return false;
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
      interpreter::float_division_warns())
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

// ---------------------------------------------------------------------------
// calc_xcap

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

PyObject **const calc_xcap_params[] = {&names.lumpiness, &names.security_adjust,
                                       &names.lines,     &names.flows,
                                       &names.oldxcap,   nullptr};

const Binding calc_xcap_binding = {"calc_xcap", calc_xcap_params, 5,
                                   "library.speedup.calc_xcap", 29};

PyObject *calc_xcap(PyObject *, PyObject *args, PyObject *kwds) {
  Frame frame(calc_xcap_binding);
  Arguments<5> arg;
  const auto bound = bind(frame.function(), args, kwds, arg);
  if (failed(bound)) {
    const Site sites[] = {
        SITE(29),  // the count of positional arguments, or `lumpiness` missing
        SITE(29),  // the keywords
        SITE(29),  // `security_adjust` missing
        SITE(29),  // `lines` missing
        SITE(29),  // `flows` missing
        SITE(29),  // `oldxcap` missing
    };
    return frame.fail(step_site(bound, sites));
  }
  PyObject *const lumpiness = arg.value[0], *const security_adjust = arg.value[1],
                  *const lines = arg.value[2], *const flows = arg.value[3],
                  *const oldxcap = arg.value[4];

  // 31: xcap = {}
  LineResult xcap;
  if (!xcap.make(lines)) return frame.fail(SITE(31));

  // 33: settings = data.get_settings()
  Ref settings;
  if (const SettingsStep step = read_settings(settings); failed(step)) {
    const Site sites[] = {
        SITE(33),  // data
        SITE(33),  // data.get_settings
        SITE(33),  // the call
    };
    return frame.fail(step_site(step, sites));
  }

  // 34: use_st_rating = settings['global_parameters']['limit_offset']
  Ref use_st_rating;
  {
    Ref global_parameters = get_item(settings, names.global_parameters);
    if (!global_parameters) return frame.fail(SITE(34));
    use_st_rating = get_item(global_parameters, names.limit_offset);
    if (!use_st_rating) return frame.fail(SITE(34));
  }

  // 36: oldxcap_get = oldxcap.get
  Ref oldxcap_get = get_attribute(oldxcap, names.get);
  if (!oldxcap_get) return frame.fail(SITE(36));
  // 37: flows_get = flows.get
  Ref flows_get = get_attribute(flows, names.get);
  if (!flows_get) return frame.fail(SITE(37));
  // The dicts whose builtin get these are, if any.
  PyObject *const oldxcap_dict = dict_of_get(oldxcap_get.get());
  PyObject *const flows_dict = dict_of_get(flows_get.get());

  // 39: for line in lines:
  LineWalk walk(line_id_names(), lines,
                {oldxcap_dict, security_adjust, flows_dict, lumpiness}, xcap.get());
  if (!walk.start()) return frame.fail(SITE(39));
  Ref line;
  Key line_id;
  AttributeReader st_rating_reader(names.st_rating), cts_rating_reader(names.cts_rating),
      dupe_reader(names.dupe);
  Number last_cap, sec_adj, current_flows, lump, overflow, increase;
  const XcapInputs exact_inputs = {exact_dict_or_null(lumpiness),
                                   exact_dict_or_null(security_adjust),
                                   flows_dict,
                                   oldxcap_dict,
                                   pure_truth(use_st_rating.get()),
                                   st_rating_reader,
                                   cts_rating_reader,
                                   dupe_reader};
  const bool straight = oldxcap_dict && flows_dict && exact_inputs.security_adjust;
  // Whether the locals are known to release quietly: so far, and after a
  // straight line, which leaves them empty or as they were.
  bool quiet = true;
  for (;;) {
    const int more = walk.next(line, xcap);
    if (more < 0) return frame.fail(SITE(39));
    if (!more) break;

    // 40: line_id = (line.from_node_id, line.to_node_id, line.ckt)
    if (const LineIdStep step = walk.build_line_id(line, line_id, xcap); failed(step)) {
      const Site sites[] = {
          SITE(40),  // line.from_node_id
          SITE(40),  // line.to_node_id
          SITE(40),  // line.ckt
          SITE(40),  // the tuple
      };
      return frame.fail(step_site(step, sites));
    }

    // A line of exact built-in types all through is taken straight; as the
    // listing's assignments would, it releases what the locals held.
    XcapLine exact;
    if (straight &&
        (quiet ||
         release_quietly(last_cap, sec_adj, current_flows, lump, overflow, increase)) &&
        straight_xcap_line(exact_inputs, line.get(), line_id, exact)) {
      quiet = true;
      // `kept` is borrowed from oldxcap: nothing below runs host code.
      release_in_order(last_cap, sec_adj, current_flows);
      if (exact.raised) release_in_order(lump, overflow, increase);
      if (exact.kept) {
        // 55: xcap[line_id] = last_cap
        if (xcap.store(line_id, exact.kept) < 0) return frame.fail(SITE(55));
        continue;
      }
      Ref capacity = Ref::steal(PyFloat_FromDouble(exact.value));
      if (!capacity) {
        if (exact.raised) return frame.fail(SITE(61));
        return frame.fail(SITE(49));
      }
      // 55 or 61: xcap[line_id] = last_cap, or last_cap + increase
      if (xcap.store(line_id, capacity.get()) < 0) {
        if (exact.raised) return frame.fail(SITE(61));
        return frame.fail(SITE(55));
      }
      continue;
    }

    quiet = false;

    // 42: last_cap = oldxcap_get(line_id)
    // (the result settled first, as a step before the call: what follows
    // may run a host's code)
    {
      Ref found;
      if (const CallStep step =
              xcap.settle() ? call_get(oldxcap_get, oldxcap_dict, line_id, nullptr, found)
                            : CallStep::arguments_failed;
          failed(step)) {
        const Site sites[] = {
            SITE(42),  // the arguments of oldxcap_get
            SITE(42),  // the call
        };
        return frame.fail(step_site(step, sites));
      }
      last_cap = Number(std::move(found));
    }

    // 43: if last_cap is None:
    if (last_cap.object() == Py_None) {
      // 44: if use_st_rating:
      const int use_st = truth_value(use_st_rating);
      if (use_st < 0) return frame.fail(SITE(44));
      // 46 or 48: rating = float(line.st_rating), or float(line.cts_rating):
      // a native double; the attribute is released once converted
      double rating;
      if (use_st) {
        Ref value = st_rating_reader.read(line);
        if (!value) return frame.fail(SITE(46));
        rating = object_as_double(value);
        if (failed_double(rating)) return frame.fail(SITE(46));
      } else {
        Ref value = cts_rating_reader.read(line);
        if (!value) return frame.fail(SITE(48));
        rating = object_as_double(value);
        if (failed_double(rating)) return frame.fail(SITE(48));
      }
      // 49: last_cap = rating * float(line.dupe): the product of the two
      // doubles, boxed
      double dupe;
      {
        Ref value = dupe_reader.read(line);
        if (!value) return frame.fail(SITE(49));
        dupe = object_as_double(value);
        if (failed_double(dupe)) return frame.fail(SITE(49));
      }
      Ref product = float_product(rating, dupe);
      if (!product) return frame.fail(SITE(49));
      last_cap = Number(std::move(product));
    }

    // 51: sec_adj = security_adjust[line_id]
    sec_adj = Number(get_item(security_adjust, line_id));
    if (!sec_adj) return frame.fail(SITE(51));

    // 52: current_flows = abs(flows_get(line_id, 0)) + sec_adj
    {
      Ref found;
      if (const CallStep step =
              call_get(flows_get, flows_dict, line_id, constants.zero, found);
          failed(step)) {
        const Site sites[] = {
            SITE(52),  // the arguments of flows_get
            SITE(52),  // the call
        };
        return frame.fail(step_site(step, sites));
      }
      Number flow(std::move(found));
      Number magnitude = absolute(flow);
      if (!magnitude) return frame.fail(SITE(52));
      flow.clear();  // listing order
      Number sum = add(magnitude, sec_adj);
      magnitude.clear();  // listing order
      if (!sum) return frame.fail(SITE(52));
      current_flows = std::move(sum);
    }

    // 53: if last_cap >= current_flows:
    int covered;
    {
      Ref covers = compare(last_cap, current_flows, Py_GE);
      if (!covers) return frame.fail(SITE(53));
      covered = truth_value(covers);
      if (covered < 0) return frame.fail(SITE(53));
    }
    if (covered) {
      // 55: xcap[line_id] = last_cap
      if (xcap.store(line_id, last_cap.object()) < 0) return frame.fail(SITE(55));
      continue;
    }

    // 57: lump = lumpiness[line_id]
    lump = Number(get_item(lumpiness, line_id));
    if (!lump) return frame.fail(SITE(57));

    // 58: overflow = current_flows - last_cap
    overflow = subtract(current_flows, last_cap);
    if (!overflow) return frame.fail(SITE(58));

    // 59: increase = lump * math.ceil(overflow / lump)   (true division)
    {
      Number quotient = true_divide(overflow, lump);
      if (!quotient) return frame.fail(SITE(59));
      Number whole_lumps = ceil_of(quotient);
      if (!whole_lumps) return frame.fail(SITE(59));
      increase = multiply(lump, whole_lumps);
      if (!increase) return frame.fail(SITE(59));
    }

    // 61: xcap[line_id] = last_cap + increase
    Number raised = add(last_cap, increase);
    if (!raised) return frame.fail(SITE(61));
    if (!raised.object()) return frame.fail(SITE(61));
    if (xcap.store(line_id, raised.object()) < 0) return frame.fail(SITE(61));
  }

  // 63: return xcap
  Ref result = xcap.release();
  release_in_order(settings, use_st_rating, oldxcap_get, flows_get, line, line_id,
                   last_cap, sec_adj, current_flows, lump, overflow, increase);
  return result.release();
}

// A line of calc_xcap straight: lines 42 to 61 with no object made, or
// false with nothing done.
inline bool float_attribute(const AttributeReader &reader, PyObject *record,
                            double &value) {
  PyObject *found = reader.peek(record);
  if (!found || !PyFloat_CheckExact(found)) return false;
  value = PyFloat_AS_DOUBLE(found);
  return true;
}

bool straight_xcap_line(const XcapInputs &in, PyObject *line, const Key &line_id,
                        XcapLine &out) {
  if (!internal_shortcuts || line_id.hash == -1 || near_recursion_limit()) return false;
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
  const double quotient = (current_flows - last_cap) / lump;
  // Where math.ceil gives an int, an infinity or a NaN raises there.
  if (interpreter::ceil_gives_int && !std::isfinite(quotient)) return false;
  out.value = last_cap + lump * std::ceil(quotient);
  out.raised = true;
  // A NaN met another on the way, or may have: the float type decides.
  return exact_result(out.value);
}

// ---------------------------------------------------------------------------
// get_adjusted_flows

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
SumStep sum_flows_directly(PyObject *unit_flows, PyObject *base_flows, Ref &total);

PyObject **const get_adjusted_flows_params[] = {
    &names.b,           &names.base_flows,    &names.settings, &names.year,
    &names.target_node, &names.access_amount, &names.bf,       nullptr};

const Binding get_adjusted_flows_binding = {"get_adjusted_flows",
                                            get_adjusted_flows_params, 7,
                                            "library.speedup.get_adjusted_flows", 65};

const char get_adjusted_flows_doc[] = SPEEDUP_DOCSTRING(
    "get_adjusted_flows(b, base_flows, settings, year, target_node, access_amount, bf)",
    "\n    Adjusted flows are equal to the base flows + the amount resulting "
    "from\n    flows injected at the access node.\n    ",
    "\nAdjusted flows are equal to the base flows + the amount resulting "
    "from\nflows injected at the access node.\n");

PyObject *get_adjusted_flows(PyObject *, PyObject *args, PyObject *kwds) {
  Frame frame(get_adjusted_flows_binding);
  Arguments<7> arg;
  const auto bound = bind(frame.function(), args, kwds, arg);
  if (failed(bound)) {
    const Site sites[] = {
        SITE(65),  // the count of positional arguments, or `b` missing
        SITE(65),  // the keywords
        SITE(65),  // `base_flows` missing
        SITE(65),  // `settings` missing
        SITE(65),  // `year` missing
        SITE(65),  // `target_node` missing
        SITE(65),  // `access_amount` missing
        SITE(65),  // `bf` missing
    };
    return frame.fail(step_site(bound, sites));
  }
  PyObject *const b = arg.value[0], *const base_flows = arg.value[1],
                  *const settings = arg.value[2], *const year = arg.value[3],
                  *const target_node = arg.value[4], *const access_amount = arg.value[5],
                  *const bf = arg.value[6];

  // 71: too_early = year < settings['access_request']['first_year']
  Ref too_early;
  {
    Ref access_request = get_item(settings, names.access_request);
    if (!access_request) return frame.fail(SITE(71));
    Ref first_year = get_item(access_request, names.first_year);
    if (!first_year) return frame.fail(SITE(71));
    access_request.clear();  // listing order
    too_early = compare(year, first_year, Py_LT);
    if (!too_early) return frame.fail(SITE(71));
  }

  // 72: too_late = year > settings['access_request']['last_year']
  Ref too_late;
  {
    Ref access_request = get_item(settings, names.access_request);
    if (!access_request) return frame.fail(SITE(72));
    Ref last_year = get_item(access_request, names.last_year);
    if (!last_year) return frame.fail(SITE(72));
    access_request.clear();  // listing order
    too_late = compare(year, last_year, Py_GT);
    if (!too_late) return frame.fail(SITE(72));
  }

  // 73: if too_early or too_late:
  int outside = truth_value(too_early);
  if (outside < 0) return frame.fail(SITE(73));
  if (!outside) {
    outside = truth_value(too_late);
    if (outside < 0) return frame.fail(SITE(73));
  }
  if (outside) {
    // 74: return base_flows
    release_in_order(too_early, too_late);
    Py_INCREF(base_flows);
    return base_flows;
  }

  // 78: unit_flows = bf(b, target_node - 1, access_amount)
  Ref unit_flows;
  {
    Ref node = subtract(target_node, constants.one);
    if (!node) return frame.fail(SITE(78));
    Ref bf_args = tuple_of(b, node, access_amount);
    if (!bf_args) return frame.fail(SITE(78));
    node.clear();  // listing order: the tuple alone holds it
    unit_flows = call_object(bf, bf_args);
    if (!unit_flows) return frame.fail(SITE(78));
  }

  // 80: total = {}
  Ref total = Ref::steal(PyDict_New());
  if (!total) return frame.fail(SITE(80));

  // 81: for key, value in unit_flows.items():
  Ref item, value;
  Key key;
  // Two exact dicts: the items are summed straight from the dict entries
  // for as long as nothing that runs can tell. Where the sums stop, the
  // walk below starts afresh, total as new: the host saw nothing of the
  // sums, and the items it lists are the ones unit_flows holds by then.
  if (PyDict_CheckExact(unit_flows.get()) && PyDict_CheckExact(base_flows)) {
    switch (sum_flows_directly(unit_flows.get(), base_flows, total)) {
      case SumStep::finished:
        release_in_order(too_early, too_late, unit_flows);
        return total.release();
      case SumStep::failed: return frame.fail(SITE(82));
      case SumStep::stopped: break;
    }
  }
  Walk walk;
  {
    Ref items = get_attribute(unit_flows, names.items);
    if (!items) return frame.fail(SITE(81));
    Ref listed = call_object(items, module_objects.empty_tuple);
    if (!listed) return frame.fail(SITE(81));
    items.clear();  // listing order
    if (!walk.start(listed)) return frame.fail(SITE(81));
  }
  const bool hash_once = any_exact_dict({unit_flows.get(), base_flows});
  for (;;) {
    const int more = walk.next(item);
    if (more < 0) return frame.fail(SITE(81));
    if (!more) break;
    if (const UnpackStep step = unpack_pair(std::move(item), key.id, value);
        failed(step)) {
      const Site sites[] = {
          SITE(81),  // an exact tuple or list not of two items
          SITE(81),  // an item that cannot be iterated
          SITE(81),  // a third value, or the failure of its fetch
          SITE(81),  // fewer than two values, or the failure of a fetch
      };
      return frame.fail(step_site(step, sites));
    }
    key.hash = hash_once ? pure_hash(key.id.get()) : -1;

    // 82: total[key] = unit_flows.get(key, 0) + base_flows.get(key, 0)
    Ref unit_flow, base_flow;
    if (const GetStep step = get_or_zero(unit_flows, key, unit_flow); failed(step)) {
      const Site sites[] = {
          SITE(82),  // unit_flows.get
          SITE(82),  // its arguments
          SITE(82),  // the call
      };
      return frame.fail(step_site(step, sites));
    }
    if (const GetStep step = get_or_zero(base_flows, key, base_flow); failed(step)) {
      const Site sites[] = {
          SITE(82),  // base_flows.get
          SITE(82),  // its arguments
          SITE(82),  // the call
      };
      return frame.fail(step_site(step, sites));
    }
    Number unit_value(std::move(unit_flow)), base_value(std::move(base_flow));
    Number sum = add(unit_value, base_value);
    release_in_order(unit_value, base_value);  // listing order
    if (!sum) return frame.fail(SITE(82));
    if (!sum.object()) return frame.fail(SITE(82));
    if (store_item(total.get(), key, sum.object()) < 0) return frame.fail(SITE(82));
  }

  // 83: return total
  release_in_order(too_early, too_late, unit_flows, key, value);
  return total.release();
}

// Keys and numbers of the direct sums. Unicode keys are left out: comparing
// one with a str can warn, and a warning runs host code. The tests of an
// entry are kept inline in the walk over the table: left to the compiler,
// they cost some 10 instructions an entry more (bench/notes.md).
__attribute__((always_inline)) inline bool plain_key_element(PyObject *o) {
  PyTypeObject *type = Py_TYPE(o);
  return interpreter::is_exact_int(o) || interpreter::is_exact_string(o) ||
         type == &PyFloat_Type || type == &PyLong_Type || type == &PyBool_Type ||
         o == Py_None;
}

__attribute__((always_inline)) inline bool plain_key(PyObject *key) {
  if (!PyTuple_CheckExact(key)) return plain_key_element(key);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(key); ++i)
    if (!plain_key_element(PyTuple_GET_ITEM(key, i))) return false;
  return true;
}

// Numbers whose sums cannot fail but for memory: no int beyond a C long
// (2.7's long), whose conversion to a float can overflow.
__attribute__((always_inline)) inline bool plain_number(PyObject *o) {
  long value;
  return PyFloat_CheckExact(o) || interpreter::native_int(o, value) || PyBool_Check(o);
}

// 82: total[key] = unit_flows.get(key, 0) + base_flows.get(key, 0), for one
// entry of unit_flows, as the walk over its items meets it.
__attribute__((always_inline)) inline SumStep sum_entry(const TableEntry &entry,
                                                        PyObject *unit_flows,
                                                        PyObject *base_flows,
                                                        PyObject *total) {
  PyObject *const key = entry.key, *const unit_flow = entry.value;
  if (!plain_key(key) || !plain_number(unit_flow)) return SumStep::stopped;
  // unit_flows.get(key) must find the entry with no comparison of its own.
  if (!finds_itself(unit_flows, entry)) return SumStep::stopped;
  PyObject *base_flow = pure_probe(base_flows, key, entry.hash);
  if (base_flow == undecided || (base_flow && !plain_number(base_flow)))
    return SumStep::stopped;
  if (!base_flow) base_flow = constants.zero;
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
  if (store_hashed(total, key, entry.hash, sum.get()) < 0) return SumStep::failed;
  return SumStep::finished;
}

SumStep sum_entries(PyObject *unit_flows, PyObject *base_flows, PyObject *total) {
  // Near the recursion limit, the guards of the calls and comparisons left
  // out here could have failed.
  if (near_recursion_limit()) return SumStep::stopped;
  SumPrefetcher prefetcher(unit_flows, base_flows, total);
  // The walk of dict.items() over the table: nothing here changes
  // unit_flows.
  // (A walk that declines visits nothing, and stops the sums.)
  SumStep step = SumStep::stopped;
  const bool walked = for_each_entry(unit_flows, [&](const TableEntry &entry) {
    prefetcher.ahead(entry.slot);
    step = sum_entry(entry, unit_flows, base_flows, total);
    return step == SumStep::finished;
  });
  return walked ? SumStep::finished : step;
}

SumStep sum_flows_directly(PyObject *unit_flows, PyObject *base_flows, Ref &total) {
  if (!internal_shortcuts) return SumStep::stopped;  // total untouched
  // (Where the interpreter's table can be had at its final size, the new
  // dict no host has seen is that one.)
  if (Ref presized = presized_result(unit_flows)) total = std::move(presized);
  const SumStep step = sum_entries(unit_flows, base_flows, total.get());
  if (step == SumStep::stopped) renew_dict(total.get());
  return step;
}

// ---------------------------------------------------------------------------
// The function records, in the order of publication, ended by an empty one.
// The module is created with no methods (the empty record is its method
// table): the functions are made from their records afterwards, with the
// module name of the package.

template <PyObject *(*function)(PyObject *, PyObject *, PyObject *)>
PyCFunction as_method() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

struct FunctionRecord {
  PyMethodDef method;
  PyObject *const *name;
  const Site *site;  // of a failed publication: the function's definition
};

FunctionRecord function_records[] = {
    {{"calc_xcount", as_method<calc_xcount>(), METH_VARARGS | METH_KEYWORDS,
      calc_xcount_doc},
     &names.calc_xcount,
     &IMPORT_SITE(5)},
    // The listing's calc_xcap has no docstring, so neither has this one:
    // only its signature, on Python 3.
    {{"calc_xcap", as_method<calc_xcap>(), METH_VARARGS | METH_KEYWORDS,
      SPEEDUP_NO_DOCSTRING(
          "calc_xcap(lumpiness, security_adjust, lines, flows, oldxcap)")},
     &names.calc_xcap,
     &IMPORT_SITE(29)},
    {{"get_adjusted_flows", as_method<get_adjusted_flows>(), METH_VARARGS | METH_KEYWORDS,
      get_adjusted_flows_doc},
     &names.get_adjusted_flows,
     &IMPORT_SITE(65)},
    {{nullptr, nullptr, 0, nullptr}, nullptr, nullptr},
};
constexpr size_t function_count =
    sizeof function_records / sizeof function_records[0] - 1;

// ---------------------------------------------------------------------------
// Initialisation

constexpr const char *init_name = "init library.speedup";

// Takes the half-made module out of sys.modules, as the interpreter does
// for a Python module whose import failed: otherwise the next import would
// hand out the module without its functions instead of trying again.
void forget_module(PyObject *module) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject *modules = PyImport_GetModuleDict();
  const char *name = PyModule_GetName(module);
  if (name && PyDict_GetItemString(modules, name) == module)
    PyDict_DelItemString(modules, name);
  PyErr_Restore(type, value, traceback);
}

// The failure exit of the initialisation. Once the module exists the
// failure gets its traceback entry and the module is forgotten; before
// that, a failure without an exception of its own becomes an ImportError.
void init_failed(const Site &site) {
  if (module_objects.module) {
    add_traceback_entry(init_name, site);
    forget_module(module_objects.module);
    Py_CLEAR(module_objects.module);
  } else if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_ImportError, init_name);
  }
}

// Makes a function object from its record and stores it under its name.
bool publish(FunctionRecord &record) {
  Ref function =
      Ref::steal(PyCFunction_NewEx(&record.method, nullptr, names.library_speedup));
  if (!function) return false;
  return PyDict_SetItem(module_objects.dict, *record.name, function.get()) == 0;
}

// import data, as the listing's line 3 makes it: through the builtins'
// __import__, with the module's globals, at the import statement's level.
bool import_data() {
  Ref import = get_attribute(module_objects.builtins, names.import);
  if (!import) return false;
  Ref from_list = Ref::steal(PyList_New(0));
  if (!from_list) return false;
  PyObject *globals = PyModule_GetDict(module_objects.module);
  if (!globals) return false;
  Ref locals = Ref::steal(PyDict_New());
  if (!locals) return false;
  Ref level = Ref::steal(interpreter::new_int(interpreter::import_level));
  if (!level) return false;
  Ref data = Ref::steal(PyObject_CallFunctionObjArgs(import.get(), names.data, globals,
                                                     locals.get(), from_list.get(),
                                                     level.get(), nullptr));
  if (!data) return false;
  return PyDict_SetItem(module_objects.dict, names.data, data.get()) == 0;
}

void init() {
  ModuleObjects &m = module_objects;

  // 1: the interpreter must be the 2.7 the module was built for: the major
  // version and the first digit of the minor, "X.Y" as built against the
  // start of Py_GetVersion() (a running 2.7.18 is a 2.7).
  char compiled[interpreter::version_size], running[interpreter::version_size];
  if (!interpreter::version_matches(compiled, running)) {
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match "
                  "runtime version %s",
                  compiled, "library.speedup", running);
    if (PyErr_WarnEx(nullptr, message, 1) < 0) return init_failed(IMPORT_SITE(1));
  }

  // 1: the module-level objects.
  m.empty_tuple = PyTuple_New(0);
  if (!m.empty_tuple) return init_failed(IMPORT_SITE(1));
  m.empty_bytes = interpreter::new_string("", 0);
  if (!m.empty_bytes) return init_failed(IMPORT_SITE(1));
  PyObject *module =
      interpreter::create_module("speedup", &function_records[function_count].method);
  if (!module) return init_failed(IMPORT_SITE(1));
  m.module = module;
  m.dict = PyModule_GetDict(module);
  if (!m.dict) return init_failed(IMPORT_SITE(1));
  Py_INCREF(m.dict);
  m.builtins = PyImport_AddModule(interpreter::builtins_name);
  if (!m.builtins) return init_failed(IMPORT_SITE(1));
  Py_INCREF(m.builtins);
  if (PyObject_SetAttrString(module, "__builtins__", m.builtins) < 0)
    return init_failed(IMPORT_SITE(1));
  for (const NameRecord *record = name_records; record->slot; ++record) {
    *record->slot = interpreter::interned_string(record->text);
    if (!*record->slot) return init_failed(IMPORT_SITE(1));
  }
  constants.one_millionth = PyFloat_FromDouble(1e-06);
  if (!constants.one_millionth) return init_failed(IMPORT_SITE(1));
  constants.zero = interpreter::new_int(0);
  if (!constants.zero) return init_failed(IMPORT_SITE(1));
  constants.one = interpreter::new_int(1);
  if (!constants.one) return init_failed(IMPORT_SITE(1));
  find_dict_functions(m.dict);
  if (!make_tag_probe()) return init_failed(IMPORT_SITE(1));

  // 1: import math, where its ceil gives an int: the listing's math.ceil
  if (interpreter::ceil_gives_int) {
    Ref math = Ref::steal(PyImport_ImportModule("math"));
    if (!math) return init_failed(IMPORT_SITE(1));
    m.math_ceil = PyObject_GetAttrString(math.get(), "ceil");
    if (!m.math_ceil) return init_failed(IMPORT_SITE(1));
  }

  // 3: import data
  if (!import_data()) return init_failed(IMPORT_SITE(3));

  // 5, 29, 65: the function definitions.
  for (FunctionRecord *record = function_records; record->name; ++record)
    if (!publish(*record)) return init_failed(*record->site);

  // 1: __test__ = {}
  Ref test = Ref::steal(PyDict_New());
  if (!test) return init_failed(IMPORT_SITE(1));
  if (PyDict_SetItem(m.dict, names.test, test.get()) < 0)
    return init_failed(IMPORT_SITE(1));
}

}  // namespace
}  // namespace speedup

SPEEDUP_MODULE_INIT {
  speedup::init();
  return speedup::interpreter::init_result(speedup::module_objects.module);
}
