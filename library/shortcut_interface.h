// The interface of the shortcuts, as the calculations call them: declared
// here once, and every interpreter's implementation (dict27.h, records.h
// and prefetch.h for CPython 2.7; dict3.h, records3.h and prefetch3.h for
// 3.11 to 3.13) checked against it as it is built. Each shortcut either
// gives what the interpreter's generic operation gives, with its recursion
// guard, or declines, and the generic operation runs.
//
// Keys
//   struct Key { Ref id; Hash hash; void clear(); }
//       a key and, where hashing it runs no host code and an exact dict
//       will look it up, its hash (-1: unknown)
//   Hash pure_hash(PyObject *key)
//       hash(key) for a key whose hashing runs no host code, else -1
// Look-ups
//   bool exact_look_up(PyObject *mapping, const Key &key)
//       whether a look-up of the key in the mapping takes the shortcuts
//   bool any_exact_dict(LookedUp mappings)
//   PyObject *exact_dict_or_null(PyObject *mapping)
//   PyObject *dict_of_get(PyObject *get)
//       the exact dict whose builtin get `get` is, or nullptr
//   Ref exact_dict_get(PyObject *dict, const Key &key, PyObject *fallback)
//       dict.get(key, fallback) as the builtin method's call makes it,
//       its recursion guard included
//   Ref get_item(Obj mapping, const Key &key)
//       mapping[key]
//   class LineLookUp
//       the look-ups of one line's key in the exact dicts of a straight line,
//       each giving a value, nullptr (absent) or `undecided` (declined)
// The walk over a table
//   struct TableEntry { PyObject *key; Hash hash; PyObject *value;
//                       Py_ssize_t slot; }
//   bool for_each_entry(PyObject *dict, Visit visit)
//       visit(entry) for the live entries in the order of dict.items(), for
//       as long as it returns true; whether every entry was visited (false
//       too where the walk declines)
//   bool finds_itself(PyObject *dict, const TableEntry &entry)
//   PyObject *pure_probe(PyObject *dict, PyObject *key, Hash hash)
//   void renew_dict(PyObject *dict)
// Stores into a result dict
//   Ref presized_result(PyObject *source)
//       a new empty dict for one store of each of source's keys, made at the
//       size those stores grow a new dict to, or empty (none made)
//   int store_hashed(PyObject *dict, PyObject *key, Hash hash, PyObject *value)
//   int store_item(PyObject *dict, const Key &key, PyObject *value)
// The result of a walk over lines
//   class LineResult { bool make(PyObject *lines); PyObject *get();
//                      int store(const Key &key, PyObject *value);
//                      bool settle(); bool finish(); Ref release(); }
//       result = {} and its stores; settle() before anything of a host's
//       may run, finish() at the end of the walk, then release()
// Records
//   class AttributeReader { explicit AttributeReader(PyObject *name);
//                           Ref read(Obj record) const;
//                           PyObject *peek(PyObject *record) const; }
// Prefetching
//   class LinePrefetcher, class SumPrefetcher: ahead(Py_ssize_t)
// Initialisation
//   void find_dict_functions(PyObject *str_keyed); bool make_tag_probe()
#ifndef LIBRARY_SHORTCUT_INTERFACE_H
#define LIBRARY_SHORTCUT_INTERFACE_H

#include <initializer_list>
#include <type_traits>

namespace speedup {
namespace interface_check {

using interpreter::Hash;

template <typename Function, typename Expected>
constexpr bool is = std::is_same_v<Function, Expected>;

static_assert(is<decltype(Key::id), Ref> && is<decltype(Key::hash), Hash> &&
                  is<decltype(&Key::clear), void (Key::*)() noexcept>,
              "Key");
static_assert(is<decltype(&pure_hash), Hash (*)(PyObject *)>, "pure_hash");
static_assert(is<LookedUp, std::initializer_list<PyObject *>>, "LookedUp");
static_assert(is<decltype(&exact_look_up), bool (*)(PyObject *, const Key &)>,
              "exact_look_up");
static_assert(is<decltype(&any_exact_dict), bool (*)(LookedUp)>, "any_exact_dict");
static_assert(is<decltype(&exact_dict_or_null), PyObject *(*)(PyObject *)>,
              "exact_dict_or_null");
static_assert(is<decltype(&dict_of_get), PyObject *(*)(PyObject *)>, "dict_of_get");
static_assert(is<decltype(undecided), PyObject *const>, "undecided");
static_assert(is<decltype(&exact_dict_get), Ref (*)(PyObject *, const Key &, PyObject *)>,
              "exact_dict_get");
static_assert(is<decltype(static_cast<Ref (*)(Obj, const Key &)>(&get_item)),
                 Ref (*)(Obj, const Key &)>,
              "get_item");

static_assert(std::is_constructible_v<LineLookUp, const Key &> &&
                  !std::is_convertible_v<const Key &, LineLookUp>,
              "LineLookUp(const Key &), explicit");
static_assert(is<decltype(&LineLookUp::value), PyObject *(LineLookUp::*)(PyObject *)>,
              "LineLookUp::value");
static_assert(
    is<decltype(&LineLookUp::float_entry), bool (LineLookUp::*)(PyObject *, double &)>,
    "LineLookUp::float_entry");
static_assert(is<decltype(&LineLookUp::float_entry_or_zero),
                 bool (LineLookUp::*)(PyObject *, double &)>,
              "LineLookUp::float_entry_or_zero");

static_assert(is<decltype(TableEntry::key), PyObject *> &&
                  is<decltype(TableEntry::hash), Hash> &&
                  is<decltype(TableEntry::value), PyObject *> &&
                  is<decltype(TableEntry::slot), Py_ssize_t>,
              "TableEntry");
inline bool visit_entry(const TableEntry &) {
  return true;
}
static_assert(is<decltype(for_each_entry(nullptr, visit_entry)), bool>, "for_each_entry");
static_assert(is<decltype(&finds_itself), bool (*)(PyObject *, const TableEntry &)>,
              "finds_itself");
static_assert(is<decltype(&pure_probe), PyObject *(*)(PyObject *, PyObject *, Hash)>,
              "pure_probe");
static_assert(is<decltype(&renew_dict), void (*)(PyObject *)>, "renew_dict");
static_assert(is<decltype(&presized_result), Ref (*)(PyObject *)>, "presized_result");
static_assert(
    is<decltype(&store_hashed), int (*)(PyObject *, PyObject *, Hash, PyObject *)>,
    "store_hashed");
static_assert(is<decltype(&store_item), int (*)(PyObject *, const Key &, PyObject *)>,
              "store_item");

static_assert(
    is<decltype(&LineResult::make), bool (LineResult::*)(PyObject *)> &&
        is<decltype(&LineResult::get), PyObject *(LineResult::*)()> &&
        is<decltype(&LineResult::store), int (LineResult::*)(const Key &, PyObject *)> &&
        is<decltype(&LineResult::settle), bool (LineResult::*)()> &&
        is<decltype(&LineResult::finish), bool (LineResult::*)()> &&
        is<decltype(&LineResult::release), Ref (LineResult::*)()>,
    "LineResult");

static_assert(std::is_constructible_v<AttributeReader, PyObject *> &&
                  !std::is_convertible_v<PyObject *, AttributeReader>,
              "AttributeReader(PyObject *), explicit");
static_assert(is<decltype(&AttributeReader::read), Ref (AttributeReader::*)(Obj) const>,
              "AttributeReader::read");
static_assert(is<decltype(&AttributeReader::peek),
                 PyObject *(AttributeReader::*)(PyObject *) const>,
              "AttributeReader::peek");

static_assert(std::is_constructible_v<LinePrefetcher, PyObject *, const AttributeReader &,
                                      const AttributeReader &, const AttributeReader &,
                                      LookedUp, PyObject *, LinePrefetcher::Lines>,
              "LinePrefetcher");
static_assert(LinePrefetcher::Lines::look_up_all != LinePrefetcher::Lines::compare_first,
              "LinePrefetcher::Lines");
static_assert(is<decltype(&LinePrefetcher::ahead), void (LinePrefetcher::*)(Py_ssize_t)>,
              "LinePrefetcher::ahead");
static_assert(std::is_constructible_v<SumPrefetcher, PyObject *, PyObject *, PyObject *>,
              "SumPrefetcher");
static_assert(is<decltype(&SumPrefetcher::ahead), void (SumPrefetcher::*)(Py_ssize_t)>,
              "SumPrefetcher::ahead");

static_assert(is<decltype(&find_dict_functions), void (*)(PyObject *)>,
              "find_dict_functions");
static_assert(is<decltype(&make_tag_probe), bool (*)()>, "make_tag_probe");

}  // namespace interface_check
}  // namespace speedup

#endif  // LIBRARY_SHORTCUT_INTERFACE_H
