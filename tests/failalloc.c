/* Allocation-failure injection for the tests of library.speedup.
 *
 * A test-only library, preloaded into the interpreter (LD_PRELOAD) by
 * tests/test_alloc_failures.py and never linked into the module. It
 * interposes the interpreter's allocating calls that the module makes and,
 * for the calls made from the module itself (the caller's return address
 * lies in the loaded module: .../speedup.so on 2.7,
 * .../speedup.cpython-3XX-<platform>.so on Python 3), counts them and fails
 * the ones it is armed for, as the real call fails when memory runs out:
 * with MemoryError set where the real call sets one (PyMem_Malloc and
 * PyMem_Realloc set none). Calls from anywhere else pass straight through.
 * Where the interpreter's functions are inside its executable (Debian's
 * python3), the executable comes first in the order of look-up and a
 * preloaded library is never asked: there the tests sweep a build of the
 * module that names this library among its dependencies, loaded with
 * RTLD_DEEPBIND, so that the module's own calls find these functions first.
 * Built against the headers of the interpreter it is preloaded into: the
 * calls interposed are the ones the module makes there (on Python 3 its
 * strings are str, its ints PyLong, its functions made by PyCMethod_New,
 * its module by PyModule_Create2 and its entries' code objects by
 * PyCode_NewEmpty).
 *
 * Controlled from Python through ctypes.PyDLL(None) (the GIL stays held):
 *   failalloc_arm(first, span, name)  count from 0 again; fail the calls
 *                    numbered first .. first+span-1 (from 1; span < 0: all
 *                    from first on; first 0: none); with a name, only the
 *                    calls of that function are counted and failed
 *   failalloc_reset()            stop counting and failing
 *   failalloc_count()            calls counted since the arm
 *   failalloc_failed()           calls failed since the arm
 *   failalloc_call_name(i)       the name of counted call i (from 0)
 *   failalloc_call_size(i)       its size argument (PyMem_Malloc/Realloc)
 *   failalloc_call_text(i)       the start of its text argument (the text
 *                    of a string made, a format), or NULL
 *   failalloc_call_failed(i)     whether it was failed
 *   failalloc_track(on)          keep a reference to every fresh object
 *                    (reference count 1 when made) that a counted
 *                    constructor returns
 *   failalloc_tracked()          how many are kept
 *   failalloc_tracked_address(i) object i's address, as id() gives it
 *   failalloc_tracked_others(i)  the references to it held by others
 *   failalloc_untrack()          release them all
 *   failalloc_python             (a char *) the interpreter it was built
 *                    for, "X.Y"
 *
 * Environment:
 *   FAILALLOC_MODULE   the end of the module's file name (by default
 *                      "/speedup.so", or any "/speedup.<tag>.so")
 *   FAILALLOC_VERSION  what Py_GetVersion returns to the module (to no one
 *                      else), to play an interpreter of another version
 */
#define _GNU_SOURCE
#include <Python.h>
#include <frameobject.h>

#include <dlfcn.h>
#include <link.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

/* ------------------------------------------------------------------------
 * Which calls come from the module */

static uintptr_t module_low, module_high; /* its executable segment */
static uintptr_t module_start, module_end; /* all of its segments */

/* Whether a loaded object's file name is the module's: ending in `suffix`,
 * or without one in "/speedup.so" or "/speedup.<tag>.so" (the tag naming
 * the interpreter, as Python 3 names extension modules). */
static int is_module_file(const char *name, const char *suffix) {
    size_t n = strlen(name), m;
    const char *base = strrchr(name, '/');
    if (suffix) {
        m = strlen(suffix);
        return n >= m && strcmp(name + n - m, suffix) == 0;
    }
    if (!base) return 0;
    ++base;
    m = strlen(base);
    if (strcmp(base, "speedup.so") == 0) return 1;
    return m > strlen("speedup..so") && strncmp(base, "speedup.", 8) == 0 &&
           strcmp(base + m - 3, ".so") == 0 && !strchr(base + 8, '/');
}

static int find_module(struct dl_phdr_info *info, size_t size, void *data) {
    int i;
    (void)size;
    if (!is_module_file(info->dlpi_name, data)) return 0;
    for (i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
        uintptr_t low = info->dlpi_addr + ph->p_vaddr, high = low + ph->p_memsz;
        if (ph->p_type != PT_LOAD) continue;
        if (!module_start || low < module_start) module_start = low;
        if (high > module_end) module_end = high;
        if (ph->p_flags & PF_X) {
            module_low = low;
            module_high = high;
        }
    }
    return 1;
}

/* Whether the call that returns to `caller` is the module's own call of
 * `self`. The return address alone is not enough: an interpreter function
 * that the module calls may end in a tail call of `self` (float_abs ends
 * in a jump to PyFloat_FromDouble), which returns straight into the
 * module. So the instruction before the return address must be a call of
 * `self`: a direct call of a PLT stub that jumps through a GOT slot holding
 * `self`, or a call through such a slot (-fno-plt).
 *
 * Once loaded the module never moves (the interpreter does not unload
 * extension modules), so its range is looked up until found and then
 * kept. */
/* Bytes that merely look like a call could name any address: a slot is
 * read only when it lies in the module. */
static int got_slot_holds(const unsigned char *slot, void *self) {
    if ((uintptr_t)slot < module_start || (uintptr_t)slot + sizeof self > module_end)
        return 0;
    return *(void *const *)slot == self;
}

static int from_module(void *caller, void *self) {
    const unsigned char *ra = caller, *stub;
    if (!module_high) {
        const char *suffix = getenv("FAILALLOC_MODULE");
        dl_iterate_phdr(find_module, (void *)(suffix && *suffix ? suffix : NULL));
        if (!module_high) return 0;
    }
    if ((uintptr_t)ra < module_low + 6 || (uintptr_t)ra > module_high) return 0;
    if (ra[-6] == 0xff && ra[-5] == 0x15) /* call *disp32(%rip) */
        return got_slot_holds(ra + *(const int32_t *)(ra - 4), self);
    if (ra[-5] != 0xe8) return 0; /* call rel32 */
    stub = ra + *(const int32_t *)(ra - 4);
    if ((uintptr_t)stub < module_low || (uintptr_t)stub + 16 > module_high) return 0;
    if (stub[0] == 0xf3 && stub[1] == 0x0f && stub[2] == 0x1e && stub[3] == 0xfa)
        stub += 4; /* endbr64 */
    if (stub[0] == 0xf2) ++stub; /* bnd */
    if (stub[0] != 0xff || stub[1] != 0x25) return 0; /* jmp *disp32(%rip) */
    return got_slot_holds(stub + 6 + *(const int32_t *)(stub + 2), self);
}

/* ------------------------------------------------------------------------
 * Counting and failing */

#define MAX_CALLS 65536
#define MAX_TRACKED 65536

static struct {
    int active;
    long first, span;    /* the calls to fail, numbered from 1 */
    const char *only;    /* count only this function, or all */
    char only_name[64];
    long count, failed;
    int tracking;
} state;

#define CALL_TEXT 256

static struct {
    const char *name;
    size_t size;
    int failed;
    int has_text;
    char text[CALL_TEXT];
} calls[MAX_CALLS];

static PyObject *tracked[MAX_TRACKED];
static long tracked_count;

/* What becomes of one interposed call: */
enum { passed_on, counted, to_fail };

static int judge_text(const char *name, void *caller, void *self, size_t size,
                      const char *text) {
    long n;
    int fail;
    if (!state.active || !from_module(caller, self)) return passed_on;
    if (state.only && strcmp(state.only, name) != 0) return counted;
    n = ++state.count;
    fail = state.first > 0 && n >= state.first &&
           (state.span < 0 || n < state.first + state.span);
    if (n <= MAX_CALLS) {
        calls[n - 1].name = name;
        calls[n - 1].size = size;
        calls[n - 1].failed = fail;
        calls[n - 1].has_text = text != NULL;
        if (text) {
            strncpy(calls[n - 1].text, text, CALL_TEXT - 1);
            calls[n - 1].text[CALL_TEXT - 1] = '\0';
        }
    }
    if (fail) ++state.failed;
    return fail ? to_fail : counted;
}

static int judge(const char *name, void *caller, void *self, size_t size) {
    return judge_text(name, caller, self, size, NULL);
}

/* Keeps a reference to a fresh object that the module made. Shared objects
 * (the empty tuple, small integers, interned strings) come back with other
 * references already and are not kept. */
static PyObject *made(int verdict, PyObject *object) {
    if (verdict == counted && state.tracking && object && Py_REFCNT(object) == 1 &&
        tracked_count < MAX_TRACKED) {
        Py_INCREF(object);
        tracked[tracked_count++] = object;
    }
    return object;
}

/* The interpreter it was built for, "X.Y": the calls interposed are its. */
#define STRING(x) #x
#define VERSION_OF(major, minor) STRING(major) "." STRING(minor)
EXPORT const char *failalloc_python = VERSION_OF(PY_MAJOR_VERSION, PY_MINOR_VERSION);

EXPORT void failalloc_arm(long first, long span, const char *name) {
    state.active = 1;
    state.first = first;
    state.span = span;
    state.count = state.failed = 0;
    state.only = NULL;
    if (name && *name) {
        strncpy(state.only_name, name, sizeof state.only_name - 1);
        state.only_name[sizeof state.only_name - 1] = '\0';
        state.only = state.only_name;
    }
}

EXPORT void failalloc_reset(void) { state.active = 0; }
EXPORT long failalloc_count(void) { return state.count; }
EXPORT long failalloc_failed(void) { return state.failed; }

EXPORT const char *failalloc_call_name(long i) {
    return i >= 0 && i < state.count && i < MAX_CALLS ? calls[i].name : NULL;
}
EXPORT long failalloc_call_size(long i) {
    return i >= 0 && i < state.count && i < MAX_CALLS ? (long)calls[i].size : -1;
}
EXPORT const char *failalloc_call_text(long i) {
    return i >= 0 && i < state.count && i < MAX_CALLS && calls[i].has_text
               ? calls[i].text : NULL;
}
EXPORT int failalloc_call_failed(long i) {
    return i >= 0 && i < state.count && i < MAX_CALLS ? calls[i].failed : 0;
}

EXPORT void failalloc_track(int on) { state.tracking = on; }
EXPORT long failalloc_tracked(void) { return tracked_count; }
EXPORT uintptr_t failalloc_tracked_address(long i) {
    return i >= 0 && i < tracked_count ? (uintptr_t)tracked[i] : 0;
}
EXPORT long failalloc_tracked_others(long i) {
    return i >= 0 && i < tracked_count ? (long)Py_REFCNT(tracked[i]) - 1 : -1;
}
EXPORT void failalloc_untrack(void) {
    /* Releasing can run finalizers that make more objects: take the list
     * first. */
    long n = tracked_count, i;
    static PyObject *releasing[MAX_TRACKED];
    memcpy(releasing, tracked, n * sizeof *releasing);
    tracked_count = 0;
    for (i = 0; i < n; ++i) Py_DECREF(releasing[i]);
}

/* ------------------------------------------------------------------------
 * The interposed calls */

#define CALLER __builtin_return_address(0)
#define SELF(name) ((void *)&name)

/* Whether `function` lies in this library. */
static int in_this_library(void *function) {
    Dl_info mine, theirs;
    return dladdr((void *)&in_this_library, &mine) && dladdr(function, &theirs) &&
           mine.dli_fbase == theirs.dli_fbase;
}

/* The interpreter's own function `name`: the next definition after this
 * library's where the interpreter's functions are in a shared libpython
 * loaded after it, else the program's, which comes first when they are
 * inside the executable (this library is linked -Bsymbolic, so that its own
 * references to the functions it defines stay in it). */
static void *real_function(const char *name) {
    void *found = dlsym(RTLD_NEXT, name);
    if (!found || in_this_library(found)) {
        void *program = dlopen(NULL, RTLD_NOW | RTLD_NOLOAD);
        found = program ? dlsym(program, name) : NULL;
    }
    if (!found || in_this_library(found)) abort();
    return found;
}

#define REAL(type, name, params)                                       \
    static type(*real_##name) params;                                  \
    static type(*get_##name(void)) params {                            \
        if (!real_##name) *(void **)&real_##name = real_function(#name); \
        return real_##name;                                            \
    }

/* A constructor that returns a new object, or NULL with MemoryError set;
 * with a text argument, `text` names it, and its start is kept. */
#define CONSTRUCTOR_OF(name, params, args, text)                       \
    REAL(PyObject *, name, params)                                     \
    EXPORT PyObject *name params {                                     \
        int verdict = judge_text(#name, CALLER, SELF(name), 0, text);  \
        if (verdict == to_fail) return PyErr_NoMemory();               \
        return made(verdict, get_##name() args);                       \
    }
#define CONSTRUCTOR(name, params, args) CONSTRUCTOR_OF(name, params, args, NULL)

/* The calls of every interpreter */

CONSTRUCTOR(PyDict_New, (void), ())
CONSTRUCTOR(PyTuple_New, (Py_ssize_t size), (size))
CONSTRUCTOR(PyList_New, (Py_ssize_t size), (size))
CONSTRUCTOR(PyFloat_FromDouble, (double value), (value))

REAL(PyFrameObject *, PyFrame_New,
     (PyThreadState *, PyCodeObject *, PyObject *, PyObject *))
EXPORT PyFrameObject *PyFrame_New(PyThreadState *thread, PyCodeObject *code,
                                  PyObject *globals, PyObject *locals) {
    int verdict = judge("PyFrame_New", CALLER, SELF(PyFrame_New), 0);
    if (verdict == to_fail) return (PyFrameObject *)PyErr_NoMemory();
    return (PyFrameObject *)made(verdict,
        (PyObject *)get_PyFrame_New()(thread, code, globals, locals));
}

/* The real call takes its arguments up to a NULL: they are passed on as
 * they came, padded with NULLs, which the real call never reads past. */
#define MAX_CALL_ARGS 16
REAL(PyObject *, PyObject_CallFunctionObjArgs, (PyObject *, ...))
EXPORT PyObject *PyObject_CallFunctionObjArgs(PyObject *callable, ...) {
    PyObject *a[MAX_CALL_ARGS] = {NULL};
    va_list args;
    int i;
    if (judge("PyObject_CallFunctionObjArgs", CALLER, SELF(PyObject_CallFunctionObjArgs), 0) == to_fail) return PyErr_NoMemory();
    va_start(args, callable);
    for (i = 0; i < MAX_CALL_ARGS; ++i)
        if (!(a[i] = va_arg(args, PyObject *))) break;
    va_end(args);
    if (i == MAX_CALL_ARGS) abort(); /* more than this library passes on */
    return get_PyObject_CallFunctionObjArgs()(
        callable, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9],
        a[10], a[11], a[12], a[13], a[14], a[15], NULL);
}

REAL(int, PyDict_SetItem, (PyObject *, PyObject *, PyObject *))
EXPORT int PyDict_SetItem(PyObject *dict, PyObject *key, PyObject *value) {
    if (judge("PyDict_SetItem", CALLER, SELF(PyDict_SetItem), 0) == to_fail) {
        PyErr_NoMemory();
        return -1;
    }
    return get_PyDict_SetItem()(dict, key, value);
}

REAL(int, PyObject_SetAttrString, (PyObject *, const char *, PyObject *))
EXPORT int PyObject_SetAttrString(PyObject *object, const char *name, PyObject *value) {
    if (judge("PyObject_SetAttrString", CALLER, SELF(PyObject_SetAttrString), 0) == to_fail) {
        PyErr_NoMemory();
        return -1;
    }
    return get_PyObject_SetAttrString()(object, name, value);
}

/* The interpreter's allocator returns NULL and sets no exception. */
REAL(void *, PyMem_Malloc, (size_t))
EXPORT void *PyMem_Malloc(size_t size) {
    if (judge("PyMem_Malloc", CALLER, SELF(PyMem_Malloc), size) == to_fail) return NULL;
    return get_PyMem_Malloc()(size);
}

REAL(void *, PyMem_Realloc, (void *, size_t))
EXPORT void *PyMem_Realloc(void *block, size_t size) {
    if (judge("PyMem_Realloc", CALLER, SELF(PyMem_Realloc), size) == to_fail) return NULL;
    return get_PyMem_Realloc()(block, size);
}

REAL(const char *, Py_GetVersion, (void))
EXPORT const char *Py_GetVersion(void) {
    const char *version = getenv("FAILALLOC_VERSION");
    if (version && from_module(CALLER, SELF(Py_GetVersion))) return version;
    return get_Py_GetVersion()();
}

#if PY_MAJOR_VERSION < 3
/* The calls of 2.7 */

CONSTRUCTOR(PyFloat_FromString, (PyObject * text, char **end), (text, end))
CONSTRUCTOR(PyInt_FromLong, (long value), (value))
CONSTRUCTOR_OF(PyString_FromString, (const char *text), (text), text)
CONSTRUCTOR(PyString_FromStringAndSize, (const char *text, Py_ssize_t size),
            (text, size))
CONSTRUCTOR_OF(PyString_InternFromString, (const char *text), (text), text)
CONSTRUCTOR(PyCFunction_NewEx, (PyMethodDef * def, PyObject *self, PyObject *module),
            (def, self, module))
CONSTRUCTOR(Py_InitModule4_64,
            (const char *name, PyMethodDef *methods, const char *doc,
             PyObject *self, int api_version),
            (name, methods, doc, self, api_version))

REAL(PyCodeObject *, PyCode_New,
     (int, int, int, int, PyObject *, PyObject *, PyObject *, PyObject *,
      PyObject *, PyObject *, PyObject *, PyObject *, int, PyObject *))
EXPORT PyCodeObject *PyCode_New(int argcount, int nlocals, int stacksize,
                                int flags, PyObject *code, PyObject *consts,
                                PyObject *names, PyObject *varnames,
                                PyObject *freevars, PyObject *cellvars,
                                PyObject *filename, PyObject *name,
                                int firstlineno, PyObject *lnotab) {
    PyCodeObject *result;
    int verdict = judge("PyCode_New", CALLER, SELF(PyCode_New), 0);
    if (verdict == to_fail) return (PyCodeObject *)PyErr_NoMemory();
    result = get_PyCode_New()(argcount, nlocals, stacksize, flags, code, consts,
                              names, varnames, freevars, cellvars, filename,
                              name, firstlineno, lnotab);
    return (PyCodeObject *)made(verdict, (PyObject *)result);
}

REAL(PyObject *, PyString_FromFormatV, (const char *, va_list))
EXPORT PyObject *PyString_FromFormat(const char *format, ...) {
    PyObject *result;
    va_list args;
    int verdict = judge_text("PyString_FromFormat", CALLER, SELF(PyString_FromFormat),
                             0, format);
    if (verdict == to_fail) return PyErr_NoMemory();
    va_start(args, format);
    result = get_PyString_FromFormatV()(format, args);
    va_end(args);
    return made(verdict, result);
}

#else
/* The calls of Python 3 */

CONSTRUCTOR(PyLong_FromLong, (long value), (value))
CONSTRUCTOR_OF(PyUnicode_FromString, (const char *text), (text), text)
CONSTRUCTOR(PyUnicode_FromStringAndSize, (const char *text, Py_ssize_t size),
            (text, size))
CONSTRUCTOR_OF(PyUnicode_InternFromString, (const char *text), (text), text)
/* PyCFunction_NewEx is a macro of PyCMethod_New, PyModule_Create of
 * PyModule_Create2. */
CONSTRUCTOR(PyCMethod_New,
            (PyMethodDef * def, PyObject *self, PyObject *module, PyTypeObject *cls),
            (def, self, module, cls))
CONSTRUCTOR(PyModule_Create2, (PyModuleDef * definition, int api_version),
            (definition, api_version))
/* An import gives a module that others hold, never a fresh object; the
 * module asks for one that is imported already. */
CONSTRUCTOR_OF(PyImport_ImportModule, (const char *name), (name), name)

/* The store of a known hash, which a result dict's store can grow the
 * table for, as PyDict_SetItem's can. */
REAL(int, _PyDict_SetItem_KnownHash, (PyObject *, PyObject *, PyObject *, Py_hash_t))
EXPORT int _PyDict_SetItem_KnownHash(PyObject *dict, PyObject *key, PyObject *value,
                                     Py_hash_t hash) {
    if (judge("_PyDict_SetItem_KnownHash", CALLER, SELF(_PyDict_SetItem_KnownHash), 0) ==
        to_fail) {
        PyErr_NoMemory();
        return -1;
    }
    return get__PyDict_SetItem_KnownHash()(dict, key, value, hash);
}

REAL(PyCodeObject *, PyCode_NewEmpty, (const char *, const char *, int))
EXPORT PyCodeObject *PyCode_NewEmpty(const char *filename, const char *funcname,
                                     int firstlineno) {
    int verdict = judge("PyCode_NewEmpty", CALLER, SELF(PyCode_NewEmpty), 0);
    if (verdict == to_fail) return (PyCodeObject *)PyErr_NoMemory();
    return (PyCodeObject *)made(
        verdict, (PyObject *)get_PyCode_NewEmpty()(filename, funcname, firstlineno));
}

REAL(PyObject *, PyUnicode_FromFormatV, (const char *, va_list))
EXPORT PyObject *PyUnicode_FromFormat(const char *format, ...) {
    PyObject *result;
    va_list args;
    int verdict = judge_text("PyUnicode_FromFormat", CALLER, SELF(PyUnicode_FromFormat),
                             0, format);
    if (verdict == to_fail) return PyErr_NoMemory();
    va_start(args, format);
    result = get_PyUnicode_FromFormatV()(format, args);
    va_end(args);
    return made(verdict, result);
}
#endif
