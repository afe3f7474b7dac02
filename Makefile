# Plain `make` builds library/speedup.so in place; `make test` runs the suite.

# The Python to build with. `make test` and `make asan` with no PYTHON given
# run once under each supported interpreter found (tools/interpreters: 2.7,
# 3.11, 3.12, 3.13) and say which ran and which could not be found. Every
# other target, and every target given PYTHON, is for one interpreter:
# tools/find-python checks PYTHON however it is given (make PYTHON=..., or
# the environment), or finds a 2.7, or where there is none the newest 3.x on
# PATH (make says so in one line), and a rejected or missing one stops make
# with its one-line reason. clean, format and interpreters need none.
EACH_GOALS := test asan
ifeq ($(PYTHON),)
ifneq ($(filter $(EACH_GOALS),$(MAKECMDGOALS)),)
ifneq ($(filter-out $(EACH_GOALS),$(MAKECMDGOALS)),)
$(error make $(filter $(EACH_GOALS),$(MAKECMDGOALS)) without PYTHON runs under every interpreter: give it alone, or with PYTHON=...)
endif
EACH := yes
endif
endif
ifeq ($(EACH),)
ifneq ($(filter-out clean format interpreters,$(or $(MAKECMDGOALS),all)),)
PYTHON_GIVEN := $(PYTHON)
override PYTHON := $(shell PYTHON='$(PYTHON_GIVEN)' tools/find-python 2>/dev/null)
ifeq ($(PYTHON),)
$(error $(shell PYTHON='$(PYTHON_GIVEN)' tools/find-python 2>&1 >/dev/null))
endif
export PYTHON
PYTHON_VERSION := $(shell $(PYTHON) -c 'import sys; print("%d.%d" % sys.version_info[:2])')
PYTHON_INCLUDE := $(shell $(PYTHON) -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
ifeq ($(PYTHON_GIVEN),)
ifneq ($(PYTHON_VERSION),2.7)
$(info no Python 2.7 found: make builds for Python $(PYTHON_VERSION), $(PYTHON) (PYTHON=... for another))
endif
endif
# What names the builds for this interpreter: its version, and a digest of
# its executable, full version and ABI (tools/buildkey.py), so that two
# interpreters of one version never share one.
BUILD_KEY := $(shell $(PYTHON) tools/buildkey.py)
# Whether its C API is inside its executable (Debian's python3), where the
# allocation-failure library cannot be preloaded in front of it.
API_IN_EXECUTABLE := $(shell $(PYTHON) tools/buildkey.py --embedded)
endif
endif

SOURCES := $(wildcard library/*.cpp library/*.c library/*.h) library/sources.txt setup.py
# The C++ sources one interpreter's build compiles (library/sources.txt,
# which setup.py builds from): those of every interpreter and those of
# interpreter $(1), "2.7" or "3".
build_sources = $(addprefix library/,$(shell sed -n 's/\#.*//; s/^\(all\|$(1)\)[[:space:]]//p' library/sources.txt))

.PHONY: all test demo bench screen fuzz asan coverage generic lint format clean interpreters

# For 2.7: library/speedup.so in place, with library/python-listing/speedup.py
# linked to reference/speedup.py, built again when another interpreter asks
# for it (build/in-place.key names the one it was built for). For Python 3
# (3.11 to 3.13) the module is built apart, into build/<key>-lib (the key of
# tools/buildkey.py, e.g. build/py3.11-2e3a4c32-lib), with a copy of the
# listing as Python 3 reads it (reference/speedup3.py) beside it, and every
# target runs against that build (SPEEDUP_BUILD_DIR): the work tree keeps
# 2.7's listing link. setup.py runs through tools/setup-python, which lends it Debian's
# setuptools wheel where the interpreter has none. The builds apart of
# asan, coverage and generic are per interpreter too, each with its own
# shortcuts.
SETUP := tools/setup-python $(PYTHON)
EXT_SUFFIX := $(if $(PYTHON),$(shell $(PYTHON) -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX") or ".so")'))
# The allocation-failure interposer of the tests, one per interpreter.
FAILALLOC := build/failalloc-$(BUILD_KEY).so
ifeq ($(filter-out 2.7,$(PYTHON_VERSION)),)
MODULE := library/speedup.so
BUILD_DIR :=
RUN := $(PYTHON)
LINT_SOURCES := $(call build_sources,2.7)
else
BUILD_DIR := build/$(BUILD_KEY)-lib
MODULE := $(BUILD_DIR)/library/speedup$(EXT_SUFFIX)
RUN := SPEEDUP_BUILD_DIR=$(BUILD_DIR) $(PYTHON)
LINT_SOURCES := $(call build_sources,3)
endif
# A link left naming another listing has the module built again, which
# links it anew.
LISTING_LINK := $(if $(filter-out ../../reference/speedup.py,$(shell readlink library/python-listing/speedup.py 2>/dev/null)),.FORCE)
# So does a module in place built for another interpreter.
IN_PLACE_KEY := $(if $(filter-out $(BUILD_KEY),$(shell cat build/in-place.key 2>/dev/null)),.FORCE)

ifneq ($(EACH),)
# Once under each interpreter found.
$(EACH_GOALS):
	tools/interpreters $@
else
all: $(MODULE)

library/speedup.so: $(SOURCES) $(LISTING_LINK) $(IN_PLACE_KEY)
	$(SETUP) -q build_ext --inplace --force
	@mkdir -p build && echo $(BUILD_KEY) >build/in-place.key

build/%-lib/library/speedup$(EXT_SUFFIX): $(SOURCES)
	$(SETUP) -q build_ext --force --build-temp build/$* --build-lib build/$*-lib
	cp library/__init__.py build/$*-lib/library/__init__.py

# The suite, or the tests TESTS names (as tests/run.py takes them).
# Where the interpreter's C API is inside its executable, the
# allocation-failure sweep runs against a build of its own, linked to the
# allocation-failure library (tests/test_alloc_failures.py).
ifeq ($(API_IN_EXECUTABLE),yes)
SWEEP_LIB := build/$(BUILD_KEY)-sweep-lib
SWEEP_MODULE := $(SWEEP_LIB)/library/speedup$(EXT_SUFFIX)
endif
test: $(MODULE) $(FAILALLOC) $(SWEEP_MODULE)
	$(if $(SWEEP_LIB),SPEEDUP_SWEEP_BUILD_DIR=$(SWEEP_LIB)) $(RUN) tests/run.py $(TESTS)

ifneq ($(SWEEP_MODULE),)
$(SWEEP_MODULE): $(SOURCES) $(FAILALLOC)
	SPEEDUP_LDFLAGS='-Wl,--no-as-needed $(CURDIR)/$(FAILALLOC)' \
	    $(SETUP) -q build_ext --force --build-temp build/$(BUILD_KEY)-sweep --build-lib $(SWEEP_LIB)
	cp library/__init__.py $(SWEEP_LIB)/library/__init__.py
endif

.PHONY: .FORCE

# The example network plan: a small host application using the module.
demo: $(MODULE)
	$(RUN) examples/plan.py $(DEMO_ARGS)

# Timings against the Python listing, written to bench/results.local.md
# (BENCH_ARGS=--update: to the committed bench/results.md; --quick: a short
# run; --instructions: instruction counts with callgrind; --help: the rest).
bench: $(MODULE)
	$(RUN) bench/run.py $(BENCH_ARGS)

# The screening of a queue of access requests timed in each engine: 200
# requests on the 2000-bus case, in this process, in pools of 1, 2 and 4
# workers and on Dask clusters of 1, 2 and 4 workers on the loopback (Python
# 3 with Debian's python3-distributed: make screen PYTHON=/usr/bin/python3.11;
# elsewhere those rows are left out); SCREEN_ARGS=--help for the rest.
screen: $(MODULE)
	$(RUN) bench/screen.py $(SCREEN_ARGS)

# A long differential campaign against the Python listing.
CASES ?= 100000
SEED ?= 1
fuzz: $(MODULE)
	$(RUN) tests/fuzz.py --cases $(CASES) --seed $(SEED)

format:
	clang-format -i library/*.cpp library/*.h

# Static analysis of the module: clang-tidy's default checks (the compiler's
# warnings and the clang static analyzer) over each source file and the
# module's headers, one process per file, against the headers of the
# interpreter built for (for Python 3, the sources its build compiles),
# then cppcheck. Any finding fails
# the target; a finding that is no fault is suppressed at its line, with
# the reason beside it.
lint:
	printf '%s\n' $(LINT_SOURCES) | xargs -P 4 -I{} clang-tidy --quiet \
	    --warnings-as-errors='*' --header-filter='library/' {} -- -std=c++17 \
	    -isystem $(PYTHON_INCLUDE)
	cppcheck --quiet --error-exitcode=1 --inline-suppr \
	    --enable=warning,performance,portability --std=c++17 library/

clean:
	rm -rf build dist library/speedup.so library/speedup.cpython-*.so library/python-listing \
	    *.egg-info library/__pycache__ tests/__pycache__ reference/__pycache__ \
	    library/*.pyc tests/*.pyc reference/*.pyc bench/*.pyc examples/*.pyc

# Allocation-failure injection: a test-only library that the tests preload
# into the interpreter to fail the module's allocations one by one
# (tests/test_alloc_failures.py). It is never part of the module.
.PHONY: failalloc
failalloc: $(FAILALLOC)
$(FAILALLOC): tests/failalloc.c
	@mkdir -p $(dir $@)
	$(CC) -shared -fPIC -O2 -g -Wall -Wextra -Wl,-Bsymbolic -isystem $(PYTHON_INCLUDE) -o $@ $< -ldl

# The whole suite against a build of the module with AddressSanitizer and
# UndefinedBehaviorSanitizer, made apart from library/speedup.so. The
# interpreter is not instrumented, so the sanitizer runtimes are preloaded
# into it; tests/lsan.supp names the interpreter's own leaks at exit and
# tests/ubsan.supp is empty. Any report fails the run.
ASAN_TEMP := build/asan-$(BUILD_KEY)
ASAN_LIB := $(ASAN_TEMP)-lib
ASAN_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g
$(ASAN_LIB)/library/speedup$(EXT_SUFFIX): $(SOURCES)
	SPEEDUP_CXXFLAGS='$(ASAN_FLAGS)' SPEEDUP_LDFLAGS='-fsanitize=address,undefined' \
	    $(SETUP) -q build_ext --force --build-temp $(ASAN_TEMP) --build-lib $(ASAN_LIB)
	cp library/__init__.py $(ASAN_LIB)/library/__init__.py
asan: $(ASAN_LIB)/library/speedup$(EXT_SUFFIX) $(FAILALLOC)
	LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:abort_on_error=0:exitcode=86 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$(CURDIR)/tests/ubsan.supp \
	SPEEDUP_BUILD_DIR=$(ASAN_LIB) $(PYTHON) tests/run.py

# Line and branch coverage of library/ by the whole suite, from a build of
# the module with gcov's counters, at -O0 so that every line keeps its own
# code, made apart from library/speedup.so (which the suite's fresh
# interpreters import, so it is built too). A run counts one run of the
# suite, and fails when the suite fails. tools/coverage-report prints a
# table per file and writes build/coverage-report/: lines.txt (the lines
# never run), branches.txt (the lines with a branch never taken) and each
# source annotated by gcov (speedup.cpp.gcov, ...). Needs gcovr (Debian:
# apt-get install gcovr).
# (Under Python 3 its report goes to build/coverage-report-<key>.)
COVERAGE_TEMP := build/coverage-$(BUILD_KEY)
COVERAGE_LIB := $(COVERAGE_TEMP)-lib
COVERAGE_REPORT := build/coverage-report$(if $(BUILD_DIR),-$(BUILD_KEY))
COVERAGE_FLAGS := -O0 -g --coverage
$(COVERAGE_LIB)/library/speedup$(EXT_SUFFIX): $(SOURCES)
	rm -rf $(COVERAGE_TEMP)
	SPEEDUP_CXXFLAGS='$(COVERAGE_FLAGS)' SPEEDUP_LDFLAGS='--coverage' \
	    $(SETUP) -q build_ext --force --build-temp $(COVERAGE_TEMP) --build-lib $(COVERAGE_LIB)
	cp library/__init__.py $(COVERAGE_LIB)/library/__init__.py
coverage: $(COVERAGE_LIB)/library/speedup$(EXT_SUFFIX) $(MODULE) $(FAILALLOC)
	@command -v "$${GCOVR:-gcovr}" >/dev/null || \
	    { echo 'make coverage needs gcovr (Debian: apt-get install gcovr)' >&2; exit 1; }
	find $(COVERAGE_TEMP) -name '*.gcda' -delete
	rm -rf $(COVERAGE_REPORT)
	SPEEDUP_BUILD_DIR=$(COVERAGE_LIB) $(PYTHON) tests/run.py
	tools/coverage-report $(COVERAGE_TEMP) $(COVERAGE_REPORT)

# The whole suite against a build of the module with every shortcut for
# exact built-in types left out (SPEEDUP_NO_SHORTCUTS: each declines, and
# the generic operations run), made apart from library/speedup.so: the
# module must behave the same without them. SPEEDUP_SHORTCUTS=off tells the
# tests about the shortcuts themselves, which skip there.
GENERIC_LIB := build/generic-$(BUILD_KEY)-lib
$(GENERIC_LIB)/library/speedup$(EXT_SUFFIX): $(SOURCES)
	SPEEDUP_CXXFLAGS='-DSPEEDUP_NO_SHORTCUTS' \
	    $(SETUP) -q build_ext --force --build-temp build/generic-$(BUILD_KEY) --build-lib $(GENERIC_LIB)
	cp library/__init__.py $(GENERIC_LIB)/library/__init__.py
generic: $(GENERIC_LIB)/library/speedup$(EXT_SUFFIX) $(FAILALLOC)
	SPEEDUP_SHORTCUTS=off SPEEDUP_BUILD_DIR=$(GENERIC_LIB) $(PYTHON) tests/run.py

# The smoke check of tests/interpreters.py under each supported interpreter
# found (2.7, 3.11, 3.12, 3.13: the newest pyenv one, else one on PATH),
# each against a build for it made apart (build/<key>-lib); says which
# interpreters it ran and which it could not find, and fails when a build or
# a check failed.
interpreters:
	tools/interpreters

endif  # EACH
