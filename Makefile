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

.PHONY: setup build test demo bench $(addprefix build-,$(TARGETS))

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

test: build
	@tools/run_tests.sh $(TARGETS)

demo: build
	@PYTHONPATH=build/py3 $(PY3) examples/patch_tree.py

bench: build
	@for bench in bench/bench_*.py; do echo "== $$bench"; PYTHONPATH=build/py3 $(PY3) $$bench || exit 1; done
