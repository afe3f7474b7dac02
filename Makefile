# Plain `make` builds library/speedup.so in place; `make test` runs the suite.
PYTHON := $(shell tools/find-python 2>/dev/null)
ifeq ($(PYTHON),)
$(error no Python 2.7 found ($$PYTHON unset or not 2.7, no python2.7 on PATH, none under ~/.pyenv/versions): run make with PYTHON=/path/to/python2.7)
endif
export PYTHON

SOURCES := $(wildcard library/*.cpp library/*.h) setup.py

.PHONY: all test demo bench fuzz asan lint format clean

all: library/speedup.so

library/speedup.so: $(SOURCES)
	$(PYTHON) setup.py -q build_ext --inplace --force

test: library/speedup.so
	$(PYTHON) tests/run.py

# The example network plan: a small host application using the module.
demo: library/speedup.so
	$(PYTHON) examples/plan.py $(DEMO_ARGS)

# Timings against the Python listing; writes bench/results.md.
bench: library/speedup.so
	$(PYTHON) bench/run.py $(BENCH_ARGS)

# A long differential campaign against the Python listing.
CASES ?= 100000
SEED ?= 1
fuzz: library/speedup.so
	$(PYTHON) tests/fuzz.py --cases $(CASES) --seed $(SEED)

format:
	clang-format -i library/*.cpp library/*.h

lint:
	clang-tidy library/*.cpp -- -std=c++17 -isystem $$($(PYTHON) -c 'import distutils.sysconfig as s; print s.get_python_inc()')
	cppcheck --quiet --enable=warning,performance,portability --std=c++17 library/

clean:
	rm -rf build library/speedup.so library/*.pyc tests/*.pyc reference/*.pyc

# Allocation-failure injection: a test-only library that the tests preload
# into the interpreter to fail the module's allocations one by one
# (tests/test_alloc_failures.py). It is never part of the module.
FAILALLOC := build/failalloc.so
.PHONY: failalloc
failalloc: $(FAILALLOC)
test: $(FAILALLOC)
$(FAILALLOC): tests/failalloc.c
	@mkdir -p $(dir $@)
	$(CC) -shared -fPIC -O2 -g -Wall -Wextra -isystem $$($(PYTHON) -c 'import distutils.sysconfig as s; print s.get_python_inc()') -o $@ $< -ldl

# The whole suite against a build of the module with AddressSanitizer and
# UndefinedBehaviorSanitizer, made apart from library/speedup.so. The
# interpreter is not instrumented, so the sanitizer runtimes are preloaded
# into it; tests/lsan.supp names the interpreter's own leaks at exit and
# tests/ubsan.supp is empty. Any report fails the run.
ASAN_LIB := build/asan-lib
ASAN_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g
$(ASAN_LIB)/library/speedup.so: $(SOURCES)
	SPEEDUP_CXXFLAGS='$(ASAN_FLAGS)' SPEEDUP_LDFLAGS='-fsanitize=address,undefined' \
	    $(PYTHON) setup.py -q build_ext --force --build-temp build/asan --build-lib $(ASAN_LIB)
	cp library/__init__.py $(ASAN_LIB)/library/__init__.py
asan: $(ASAN_LIB)/library/speedup.so $(FAILALLOC)
	LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:abort_on_error=0:exitcode=86 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$(CURDIR)/tests/ubsan.supp \
	SPEEDUP_BUILD_DIR=$(ASAN_LIB) $(PYTHON) tests/run.py
