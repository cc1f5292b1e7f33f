# Front door: `make demo`, `make test`, `make build`, `make wheel`, `make bench`. Every target
# first runs the set-up script, which installs what is missing on a fresh machine: Debian
# packages, and Python packages into virtual environments under build/venv (the interpreters
# named below are used to make those environments and are not changed).
PYENV_ROOT ?= $(shell pyenv root 2>/dev/null || echo $(HOME)/.pyenv)
PYTHON3 ?= $(shell command -v $(PYENV_ROOT)/shims/python3 || command -v python3)
PYTHON27 ?= $(PYENV_ROOT)/versions/2.7.18/bin/python2.7

# The environments' interpreters: everything below builds for and runs with these.
PY3 := $(CURDIR)/build/venv/py3/bin/python
PY27 := $(CURDIR)/build/venv/py27/bin/python
export PY3 PY27

HAVE_PY27 := $(wildcard $(PYTHON27))
TARGETS := py3 $(if $(HAVE_PY27),py27)
PYTHON_py3 := $(PY3)
PYTHON_py27 := $(PY27)

# Our own builds treat warnings as errors; a user's `pip install` does not.
CMAKE_OPTIONS := -DTEMBRIX_WERROR=ON

.PHONY: setup setup-demo setup-wheel build demo test bench wheel wheels sdist build-asan test-asan \
	docs build-fuzz fuzz test-package test-matrix chaos $(addprefix build-,py3 py27)

setup:
	@PY3=$(PYTHON3) PY27=$(HAVE_PY27) tools/setup.sh test

setup-demo:
	@PY3=$(PYTHON3) tools/setup.sh demo

setup-wheel:
	@PY3=$(PYTHON3) tools/setup.sh wheel

build: setup
	@$(MAKE) --no-print-directory $(addprefix build-,$(TARGETS))
ifeq ($(HAVE_PY27),)
	@echo "*** WARNING: $(PYTHON27) not found: the Python 2.7 build is SKIPPED ***"
endif

# One CMake build per interpreter; its output goes to build/cmake-<target>.log and is shown
# only when it fails. NATIVE_TESTS=OFF leaves out the native test executable.
NATIVE_TESTS ?= ON
$(addprefix build-,py3 py27): build-%:
	@tools/cmake_build.sh build/cmake-$* $(CURDIR)/build/$* $(PYTHON_$*) \
	    $(CMAKE_OPTIONS) -DTEMBRIX_NATIVE_TESTS=$(NATIVE_TESTS)

# The example pipeline: the Python 3 module alone, with what the demo needs.
demo: setup-demo
	@$(MAKE) --no-print-directory build-py3 NATIVE_TESTS=OFF
	@PYTHONPATH=$(CURDIR)/build/py3 $(PY3) examples/pipeline.py

# The documentation site, into build/docs/html: Sphinx, warnings as errors, the reference of
# tembrix.core from its typed stub; the example's figure made first, for the front page.
docs: setup
	@$(MAKE) --no-print-directory build-py3
	@tools/build_docs.sh

# The checking builds: ASan + UBSan for Python 3, and the libFuzzer targets (clang).
build-asan: setup
	@tools/cmake_build.sh build/cmake-py3-asan $(CURDIR)/build/py3-asan $(PY3) $(CMAKE_OPTIONS) \
	    -DTEMBRIX_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo

test-asan: build-asan
	@tools/run_sanitized.sh

build-fuzz: setup
	@SOURCE_DIR=fuzz tools/cmake_build.sh build/fuzz "" "" $(CMAKE_OPTIONS) -DCMAKE_CXX_COMPILER=clang++

FUZZ_SECONDS ?= 600
fuzz: build-fuzz
	@tools/run_fuzzers.sh $(FUZZ_SECONDS)

test: build build-asan build-fuzz
	@tools/run_tests.sh $(TARGETS)

# The dataset tool stopped at random moments (Ctrl-C, kill -9, a full disk) and resumed, for
# CHAOS_SECONDS on each interpreter (tools/chaos_dataset.py; full disks need root). Every
# failing cycle is reported, with the seed that plays it again.
CHAOS_SECONDS ?= 1800
CHAOS_OPTIONS ?= --keep-going
chaos: build
	@status=0; $(foreach target,$(TARGETS),echo "== $(target)"; \
	    PYTHONPATH=$(CURDIR)/build/$(target) $(PYTHON_$(target)) tools/chaos_dataset.py \
	    --seconds $(CHAOS_SECONDS) $(CHAOS_OPTIONS) || status=1;) exit $$status

bench: build
	@for bench in bench/bench_*.py; do echo "== $$bench"; PYTHONPATH=build/py3 $(PY3) $$bench || exit 1; done

# Portable wheels, repaired by auditwheel, into build/wheelhouse: for pyenv's python3 (PYTHON3), or
# for every CPython 3.8-3.13 that pyenv has. They need only the wheel set-up (CMake, NASM, zig's
# compiler, auditwheel), not the test environment, and build in their own directories
# (build/wheel-env), apart from build/py3 and build/cmake-py3.
wheel: setup-wheel
	@tools/build_wheels.sh $(PYTHON3)

wheels: setup-wheel
	@tools/build_wheels.sh $$(for v in 8 9 10 11 12 13; do \
	    ls -d $(PYENV_ROOT)/versions/3.$$v.*/bin/python3 2>/dev/null | sort -V | tail -1; done)

# The source distribution, into build/wheelhouse.
sdist: setup
	@tools/build_sdist.sh

# The package as pip installs it: a fresh virtual environment, `pip install .`, an extension
# module built against the installed header, the wheels' portability (tools/test_package.sh).
test-package: setup
	@tools/test_package.sh

# The Python tests on every CPython 3 that pyenv has, each with `pip install .` (not in `test`).
test-matrix: setup
	@tools/test_matrix.sh
