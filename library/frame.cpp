// The out-of-line parts of the module frame: traceback entries and their
// code-object cache, argument binding and its messages, and the object
// operations too long to inline.
#include "frame.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace speedup {

ModuleObjects module_objects;

// ---------------------------------------------------------------------------
// Failure reporting

namespace {

// The file every failing site sits in, which the entries' names show.
constexpr const char *implementation_file = "speedup.cpp";
constexpr Py_ssize_t cache_step = 64;

// One code object per failing site that has failed, keyed by the site's
// implementation line and sorted by it. It only grows; its storage is
// never freed.
struct CodeEntry {
  int key;
  PyObject *code;
};
struct CodeCache {
  CodeEntry *entries;
  Py_ssize_t count;
  Py_ssize_t capacity;
};
CodeCache code_cache;

// The position of the first entry whose key is not below `key`, or the
// count.
Py_ssize_t find_code_position(const CodeEntry *entries, Py_ssize_t count, int key) {
  if (count > 0 && entries[count - 1].key < key) return count;
  Py_ssize_t low = 0, high = count - 1, middle = 0;
  while (low < high) {
    middle = (low + high) / 2;
    if (key < entries[middle].key)
      high = middle;
    else if (key > entries[middle].key)
      low = middle + 1;
    else
      return middle;
  }
  return key > entries[middle].key ? middle + 1 : middle;
}

// The code object cached for the implementation line, if any (borrowed).
PyObject *cached_code(int key) {
  if (!code_cache.entries) return nullptr;
  const Py_ssize_t pos = find_code_position(code_cache.entries, code_cache.count, key);
  if (pos < code_cache.count && code_cache.entries[pos].key == key)
    return code_cache.entries[pos].code;
  return nullptr;
}

// Keeps `code` for the implementation line. When the storage cannot be
// had, the code object simply stays uncached: the entry it serves is still
// added.
void cache_code(int key, PyObject *code) {
  CodeCache &cache = code_cache;
  if (!cache.entries) {
    cache.entries =
        static_cast<CodeEntry *>(PyMem_Malloc(cache_step * sizeof(CodeEntry)));
    if (!cache.entries) return;
    cache.capacity = cache_step;
    cache.entries[0] = CodeEntry{key, code};
    cache.count = 1;
    Py_INCREF(code);
    return;
  }
  const Py_ssize_t pos = find_code_position(cache.entries, cache.count, key);
  if (cache.count == cache.capacity) {
    auto *grown = static_cast<CodeEntry *>(
        PyMem_Realloc(cache.entries, (cache.capacity + cache_step) * sizeof(CodeEntry)));
    if (!grown) return;
    cache.entries = grown;
    cache.capacity += cache_step;
  }
  std::memmove(cache.entries + pos + 1, cache.entries + pos,
               (cache.count - pos) * sizeof(CodeEntry));
  cache.entries[pos] = CodeEntry{key, code};
  ++cache.count;
  Py_INCREF(code);
}

// The directory holding the module's file, made absolute when the module is
// loaded: the import may have found it through a relative entry of sys.path
// ('' for the working directory), which a later chdir of the host would
// make mean another place. Empty when it cannot be told. Only the C library
// is used, so the import gains no step that can fail.
char module_directory[PATH_MAX];

bool find_module_directory() {
  Dl_info info;
  char resolved[PATH_MAX];
  if (!dladdr(static_cast<void *>(module_directory), &info) || !info.dli_fname ||
      !realpath(info.dli_fname, resolved))
    return false;
  char *slash = std::strrchr(resolved, '/');
  if (!slash) return false;
  slash[1] = '\0';
  std::memcpy(module_directory, resolved, slash - resolved + 2);
  return true;
}
const bool module_directory_found = find_module_directory();

// The file name of the traceback code objects: the full path of the listing
// `base_name` installed beside the module, in python-listing/ (a directory
// no import can name), with symbolic links resolved (the source tree's
// python-listing/speedup.py links to reference/speedup.py). A traceback
// printer that cannot open the name looks it up on sys.path (the
// interpreter's own printer by its last component), where a host's file of
// the same name would be shown as the listing's; so when the listing is not
// there the name is "<speedup.py>", which no printer takes for a file.
const char *listing_path(const char *base_name) {
  static char path[PATH_MAX];
  char candidate[PATH_MAX];
  int length = std::snprintf(candidate, sizeof candidate, "%spython-listing/%s",
                             module_directory, base_name);
  if (module_directory_found && length > 0 &&
      static_cast<size_t>(length) < sizeof candidate && access(candidate, R_OK) == 0 &&
      realpath(candidate, path))
    return path;
  std::snprintf(path, sizeof path, "<%s>", base_name);
  return path;
}

PyObject *new_site_code(const char *qualified_name, const Site &site) {
  Ref file_name = Ref::steal(interpreter::new_string(listing_path(source_file)));
  if (!file_name) return nullptr;
  Ref decorated = Ref::steal(
      interpreter::new_entry_name(qualified_name, implementation_file, site.impl_line));
  if (!decorated) return nullptr;
  return interpreter::new_entry_code(file_name.get(), decorated.get(), site.listing_line,
                                     module_objects.empty_tuple,
                                     module_objects.empty_bytes);
}

}  // namespace

void add_traceback_entry(const char *qualified_name, const Site &site) {
  // Without the module (a failed initialisation forgot it) there are no
  // globals for the entry's frame.
  if (!module_objects.module) return;
  Ref code = Ref::borrow(cached_code(site.impl_line));
  if (!code) {
    code = Ref::steal(new_site_code(qualified_name, site));
    if (!code) return;
    cache_code(site.impl_line, code.get());
  }
  PyObject *globals = PyModule_GetDict(module_objects.module);
  if (!globals) return;
  interpreter::add_entry(code.get(), globals, site.listing_line);
}

// ---------------------------------------------------------------------------
// Argument binding

// The module's own rules, on every interpreter (the README's Arguments):
// without keywords, exactly as many positional arguments as parameters;
// with keywords, no surplus of positional arguments, then each parameter
// after them looked up by its name, then, when some keyword was not placed
// so, every keyword walked, judged by identity with a name and else by its
// text (interpreter.h says what text is, and how a message shows it).
namespace {

// Whether a keyword is this parameter's name: 1, 0, or -1 with an exception
// pending (a comparison that failed).
int names_parameter(PyObject *name, PyObject *key) {
  if (name == key) return 1;
  return interpreter::same_keyword_text(name, key);
}

// The position among params[first, last) that `key` names, -1 for none, or
// -2 with an exception pending.
Py_ssize_t find_parameter(PyObject **const *params, Py_ssize_t first, Py_ssize_t last,
                          PyObject *key) {
  for (Py_ssize_t i = first; i < last; ++i) {
    // Callers pass a `last` no greater than the table's length, and every
    // slot before the table's ending nullptr holds a name: the null slot
    // the analyzer supposes here cannot occur.
    // NOLINTNEXTLINE(clang-analyzer-core.NullDereference)
    int named = names_parameter(*params[i], key);
    if (named < 0) return -2;
    if (named) return i;
  }
  return -1;
}

// `format` names the function with %s, then the keyword with the
// conversion SPEEDUP_KEYWORD_TEXT, which writes keyword_text's result.
int raise_keyword_error(const char *format, const char *short_name, PyObject *key) {
  Ref text = Ref::steal(interpreter::keyword_text(key));
  if (text)
    PyErr_Format(PyExc_TypeError, format, short_name,
                 interpreter::keyword_argument(text.get()));
  return -1;
}

constexpr const char *multiple_values_format =
    "%s() got multiple values for keyword argument '%" SPEEDUP_KEYWORD_TEXT "'";
constexpr const char *unexpected_keyword_format =
    "%.200s() got an unexpected keyword argument '%.200" SPEEDUP_KEYWORD_TEXT "'";

}  // namespace

void raise_argument_count_error(const char *short_name, bool exact, Py_ssize_t minimum,
                                Py_ssize_t maximum, Py_ssize_t given) {
  Py_ssize_t expected = maximum;
  const char *qualifier = "at most";
  if (given < minimum) {
    expected = minimum;
    qualifier = "at least";
  }
  if (exact) qualifier = "exactly";
  PyErr_Format(PyExc_TypeError,
               "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", short_name,
               qualifier, expected, expected == 1 ? "" : "s", given);
}

int match_keywords(PyObject *kwds, PyObject **const *params, Py_ssize_t first_keyword,
                   PyObject **value, Ref *held, const char *short_name) {
  Py_ssize_t count = 0;
  while (params[count]) ++count;
  Py_ssize_t pos = 0;
  PyObject *key, *entry;
  // The parameters a keyword has named so far: two keywords that name one
  // parameter (a str subclass equal to its name but hashed otherwise, beside
  // the name itself) give it two values.
  unsigned long named = 0;
  while (PyDict_Next(kwds, &pos, &key, &entry)) {
    Py_ssize_t found = -1;
    for (Py_ssize_t i = first_keyword; i < count && found < 0; ++i)
      if (*params[i] == key) found = i;
    if (found < 0) {
      if (!interpreter::is_keyword_text(key)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", short_name);
        return -1;
      }
      found = find_parameter(params, first_keyword, count, key);
      if (found == -2) return -1;
    }
    if (found >= 0) {
      if (named & (1ul << found))
        return raise_keyword_error(multiple_values_format, short_name, key);
      named |= 1ul << found;
      value[found] = entry;
      held[found] = Ref::borrow(entry);
      continue;
    }
    Py_ssize_t positional = find_parameter(params, 0, first_keyword, key);
    if (positional == -2) return -1;
    if (positional >= 0)
      return raise_keyword_error(multiple_values_format, short_name, key);
    return raise_keyword_error(unexpected_keyword_format, short_name, key);
  }
  return 0;
}

int bind_arguments(const Binding &binding, PyObject *args, PyObject *kwds,
                   PyObject **value, Ref *held) {
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  const Py_ssize_t count = binding.count;
  if (n > count || (!kwds && n != count)) {
    raise_argument_count_error(binding.short_name, true, count, count, n);
    return bind_count_failed;
  }
  for (Py_ssize_t i = 0; i < n; ++i) value[i] = PyTuple_GET_ITEM(args, i);
  if (!kwds) return 0;
  Py_ssize_t unplaced = PyDict_Size(kwds);
  for (Py_ssize_t i = n; i < count; ++i) {
    PyObject *found = PyDict_GetItem(kwds, *binding.params[i]);
    if (!found) {
      raise_argument_count_error(binding.short_name, true, count, count, i);
      return i == 0 ? bind_count_failed : bind_keywords_failed + static_cast<int>(i);
    }
    value[i] = found;
    held[i] = Ref::borrow(found);
    --unplaced;
  }
  if (unplaced > 0 &&
      match_keywords(kwds, binding.params, n, value, held, binding.short_name) < 0)
    return bind_keywords_failed;
  return 0;
}

// ---------------------------------------------------------------------------
// Object operations

Ref get_module_global(PyObject *name) {
  PyObject *found = PyDict_GetItem(module_objects.dict, name);
  if (found) return Ref::borrow(found);
  Ref builtin = get_attribute(module_objects.builtins, name);
  if (!builtin)
    PyErr_Format(PyExc_NameError, "name '%.200s' is not defined",
                 interpreter::string_text(name));
  return builtin;
}

double object_as_double(Obj obj) {
  PyObject *o = obj.get();
  if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
  PyNumberMethods *number = Py_TYPE(o)->tp_as_number;
  if (number && number->nb_float) {
    Ref converted = Ref::steal(number->nb_float(o));
    if (!converted) return -1.0;
    double value;
    if (!interpreter::float_conversion_value(o, converted.get(), value)) return -1.0;
    return value;
  }
  Ref converted;
  if (interpreter::is_exact_text(o)) {
    converted = Ref::steal(interpreter::float_from_text(o));
  } else {
    Ref args = tuple_of(o);
    if (!args) return -1.0;
    converted = call_object(reinterpret_cast<PyObject *>(&PyFloat_Type), args);
  }
  if (!converted) return -1.0;
  return PyFloat_AsDouble(converted.get());
}

bool Walk::start(Obj iterable) {
  PyObject *o = iterable.get();
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    walked_ = Ref::borrow(o);
    iternext_ = nullptr;  // walked by index
    index_ = 0;
    return true;
  }
  walked_ = Ref::steal(PyObject_GetIter(o));
  if (!walked_) return false;
  // PyObject_GetIter only hands out iterators with a next function.
  iternext_ = Py_TYPE(walked_.get())->tp_iternext;
  return true;
}

int Walk::next(Ref &item) {
  PyObject *walked = walked_.get();
  if (!walked) return 0;
  if (!iternext_) {
    const bool is_list = PyList_CheckExact(walked);
    const Py_ssize_t size = is_list ? PyList_GET_SIZE(walked) : PyTuple_GET_SIZE(walked);
    if (index_ >= size) {
      walked_.clear();
      return 0;
    }
    PyObject *next =
        is_list ? PyList_GET_ITEM(walked, index_) : PyTuple_GET_ITEM(walked, index_);
    ++index_;
    item = Ref::borrow(next);
    return 1;
  }
  PyObject *next = iternext_(walked);
  if (next) {
    item = Ref::steal(next);
    return 1;
  }
  if (PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return -1;
    PyErr_Clear();
  }
  walked_.clear();
  return 0;
}

namespace {

using interpreter::raise_need_more_values;
using interpreter::raise_too_many_values;

// The iterator of an item ended, or failed, after `count` values.
UnpackStep short_unpack(Ref iterator, Py_ssize_t count) {
  iterator.clear();
  if (PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return UnpackStep::too_few_values;
    PyErr_Clear();
  }
  raise_need_more_values(count);
  return UnpackStep::too_few_values;
}

}  // namespace

UnpackStep unpack_pair(Ref item, Ref &key, Ref &value) {
  PyObject *o = item.get();
  if (PyTuple_CheckExact(o) || PyList_CheckExact(o)) {
    const bool is_tuple = PyTuple_CheckExact(o);
    const Py_ssize_t size = Py_SIZE(o);
    if (size != 2) {
      if (size > 2)
        raise_too_many_values();
      else
        raise_need_more_values(size);
      return UnpackStep::wrong_length;
    }
    Ref first = Ref::borrow(is_tuple ? PyTuple_GET_ITEM(o, 0) : PyList_GET_ITEM(o, 0));
    Ref second = Ref::borrow(is_tuple ? PyTuple_GET_ITEM(o, 1) : PyList_GET_ITEM(o, 1));
    item.clear();
    key = std::move(first);
    value = std::move(second);
    return UnpackStep::unpacked;
  }
  Ref iterator = Ref::steal(PyObject_GetIter(o));
  if (!iterator) {
    interpreter::raise_not_unpackable(o);
    return UnpackStep::not_iterable;
  }
  item.clear();
  iternextfunc next = Py_TYPE(iterator.get())->tp_iternext;
  Ref first = Ref::steal(next(iterator.get()));
  if (!first) return short_unpack(std::move(iterator), 0);
  Ref second = Ref::steal(next(iterator.get()));
  if (!second) return short_unpack(std::move(iterator), 1);
  Ref extra = Ref::steal(next(iterator.get()));
  if (extra) {
    extra.clear();
    raise_too_many_values();
    return UnpackStep::too_many_values;
  }
  if (PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return UnpackStep::too_many_values;
    PyErr_Clear();
  }
  iterator.clear();
  key = std::move(first);
  value = std::move(second);
  return UnpackStep::unpacked;
}

}  // namespace speedup
