# Front door: `make build`, `make test`, `make demo`, `make bench`. Every target first runs the
# set-up script, which installs what is missing on a fresh machine.
PYENV_ROOT ?= $(shell pyenv root 2>/dev/null || echo $(HOME)/.pyenv)
PY3 ?= $(shell command -v $(PYENV_ROOT)/shims/python3 || command -v python3)
PY27 ?= $(PYENV_ROOT)/versions/2.7.18/bin/python2.7
export PY3 PY27

HAVE_PY27 := $(wildcard $(PY27))
TARGETS := py3 $(if $(HAVE_PY27),py27)
PYTHON_py3 := $(PY3)
PYTHON_py27 := $(PY27)

.PHONY: setup build test demo bench build-asan test-asan build-fuzz fuzz \
	$(addprefix build-,$(TARGETS))

setup:
	@tools/setup.sh

build: setup
	@$(MAKE) --no-print-directory $(addprefix build-,$(TARGETS))
ifeq ($(HAVE_PY27),)
	@echo "*** WARNING: $(PY27) not found: the Python 2.7 build is SKIPPED ***"
endif

$(addprefix build-,py3 py27): build-%:
	@mkdir -p build
	@cmake -S . -B build/cmake-$* -DTEMBRIX_PYTHON=$(PYTHON_$*) \
	    -DTEMBRIX_PACKAGE_DIR=$(CURDIR)/build/$* >build/cmake-$*.log 2>&1 \
	    || { cat build/cmake-$*.log; exit 1; }
	@cmake --build build/cmake-$* -j 2

# The checking builds: ASan + UBSan for Python 3, and the libFuzzer targets (clang).
build-asan: setup
	@mkdir -p build
	@cmake -S . -B build/cmake-py3-asan -DTEMBRIX_PYTHON=$(PY3) -DTEMBRIX_SANITIZE=ON \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEMBRIX_PACKAGE_DIR=$(CURDIR)/build/py3-asan \
	    >build/cmake-py3-asan.log 2>&1 || { cat build/cmake-py3-asan.log; exit 1; }
	@cmake --build build/cmake-py3-asan -j 2

test-asan: build-asan
	@tools/run_sanitized.sh

build-fuzz: setup
	@mkdir -p build
	@cmake -S fuzz -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ >build/fuzz.log 2>&1 \
	    || { cat build/fuzz.log; exit 1; }
	@cmake --build build/fuzz -j 2

FUZZ_SECONDS ?= 600
fuzz: build-fuzz
	@tools/run_fuzzers.sh $(FUZZ_SECONDS)

test: build build-asan build-fuzz
	@tools/run_tests.sh $(TARGETS)

demo: build
	@PYTHONPATH=$(CURDIR)/build/py3 $(PY3) examples/pipeline.py

bench: build
	@for bench in bench/bench_*.py; do echo "== $$bench"; PYTHONPATH=build/py3 $(PY3) $$bench || exit 1; done

.PHONY: test-package test-matrix
# The package as pip installs it: a fresh virtual environment, `pip install .`, an extension
# module built against the installed header, `pip wheel .` (tools/test_package.sh).
test-package: setup
	@tools/test_package.sh

# The Python tests on every CPython 3 that pyenv has, each with `pip install .` (not in `test`).
test-matrix: setup
	@tools/test_matrix.sh
