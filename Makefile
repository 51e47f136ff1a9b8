# velorunda build and test entry points.
#
#   make build        system packages, .venv, and the project installed into it
#   make test         build + native tests + the Python suite twice:
#                     on io_uring, then with io_uring refused by seccomp
#   make native-test  GoogleTest suite of the native core (no Python)
#   make bench        build + the quick benchmark
#   make clean        remove build/ and .venv/

SHELL := /bin/bash
.SHELLFLAGS := -euo pipefail -c
.NOTPARALLEL:
.DEFAULT_GOAL := test

PYTHON ?= python3
CMAKE ?= cmake
CTEST ?= ctest
JOBS ?= 2

VENV := .venv
VPY := $(VENV)/bin/python
PIP := $(VPY) -m pip --disable-pip-version-check
PIP_INSTALL := bash scripts/retry.sh $(PIP) install
BUILD_DEPS := "scikit-build-core>=1.2" "nanobind>=3.1" "pytest>=9.2"
VENV_STAMP := $(VENV)/.velorunda-build-deps
PYTEST_ARGS := tests -q -p no:cacheprovider
NATIVE_DIR := build/native

export CMAKE_BUILD_PARALLEL_LEVEL ?= $(JOBS)
export PIP_NO_INPUT := 1
export PIP_RETRIES := 10
export PIP_DEFAULT_TIMEOUT := 60

.PHONY: all build test bench native-test system-deps venv clean typecheck

all: test

system-deps:
	bash scripts/ensure_system_deps.sh

# The build dependencies live in the venv because the project is installed
# without build isolation (so scikit-build-core's build/ dir is reused and
# rebuilds are incremental).
$(VENV_STAMP): Makefile
	$(PYTHON) -m venv $(VENV)
	$(PIP_INSTALL) -U pip
	$(PIP_INSTALL) $(BUILD_DEPS)
	touch $@

venv: $(VENV_STAMP)

build: system-deps venv
	$(PIP_INSTALL) --no-build-isolation ".[test]"

native-test: system-deps
	$(CMAKE) -S . -B $(NATIVE_DIR) -DVELORUNDA_BUILD_MODULE=OFF -DVELORUNDA_BUILD_TESTS=ON
	$(CMAKE) --build $(NATIVE_DIR) -j$(JOBS)
	$(CTEST) --test-dir $(NATIVE_DIR) --output-on-failure

test: build native-test
	@echo "== pytest: io_uring backend =="
	VELORUNDA_TEST_BACKEND=io_uring $(VPY) -m pytest $(PYTEST_ARGS)
	@echo "== pytest: thread-pool backend (io_uring_setup refused by seccomp) =="
	$(VPY) tests/without_io_uring.py -m pytest $(PYTEST_ARGS)
	$(MAKE) typecheck

# The package and the examples against the extension's generated stubs.
typecheck: build
	$(VPY) -m mypy --config-file pyproject.toml --strict examples
	cd python && ../$(VPY) -m mypy --config-file ../pyproject.toml --strict -p velorunda

bench: system-deps venv
	$(PIP_INSTALL) --no-build-isolation ".[test,bench]"
	$(VPY) -m velorunda.bench --quick

clean:
	rm -rf build $(VENV)
