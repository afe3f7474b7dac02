# Plain `make` builds library/speedup.so in place; `make test` runs the suite.
PYTHON := $(shell tools/find-python)
ifeq ($(PYTHON),)
$(error no Python 2.7 found: run make with PYTHON=/path/to/python2.7)
endif
export PYTHON

SOURCES := library/speedup.cpp library/frame.cpp library/frame.h setup.py

.PHONY: all test demo bench fuzz asan lint format clean

all: library/speedup.so

library/speedup.so: $(SOURCES)
	$(PYTHON) setup.py -q build_ext --inplace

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
