.PHONY: test build clean test-kernels test-pythons test-public-api wheel wheel-pythons test-wheel test-wheel-pythons test-aarch64

# Builds tavrik into one virtual environment per installed CPython >= 3.12
# (.venv-3.12, .venv-3.13, ...; .venv is the newest) and runs the tests on each.
test:
	tools/dev.sh test

build:
	tools/dev.sh build

# Only the C++ kernel checks (tests marked kernels), once, on .venv: CI runs
# its other legs with TAVRIK_SKIP_KERNEL_CHECKS=1 and these here.
test-kernels: .venv/.deps
	env -u TAVRIK_SKIP_KERNEL_CHECKS $(VENV_BIN)/python -m pytest $$(bash -c '. tools/venv.sh && pytest_default 1') -m kernels tests

# The suite on the supported CPythons the host lacks (3.14, 3.15) and on the
# debug build python3.14d, inside a Debian sid root under build/ (made by
# debootstrap when missing); needs root.
test-pythons:
	tools/pythons.sh

# tavrik built for 64-bit ARM Linux and tested in a Debian trixie arm64 root
# under build/ (made by debootstrap when missing), whose programs run under
# qemu's user-mode emulation: the decoder, encoder and Fragment tables, the
# conformance cases and the C++ kernel checks (ARM_TESTS=all: every test);
# needs root.
test-aarch64:
	tools/aarch64.sh

# Release files in dist/: the sdist, and from it a wheel for each CPython that
# make test finds (3.12 to 3.15 on the host), repaired and tagged by
# auditwheel as manylinux2014 (glibc 2.17; WHEEL_PLAT names another tag),
# checked by twine. Older tavrik files in dist/ are removed first.
wheel:
	tools/wheel.sh

# Adds to dist/ the wheels for the supported CPythons the host lacks (3.14,
# 3.15), built in the Debian sid root of make test-pythons from the sdist of
# make wheel; needs root.
wheel-pythons: wheel
	tools/pythons.sh wheel

# make wheel, then each host wheel checked: auditwheel show agrees with its
# tag, and the suite passes on it installed in a fresh venv.
test-wheel: wheel
	tools/test_wheel.sh

# The same for the wheels of make wheel-pythons, in the sid root.
test-wheel-pythons: wheel-pythons
	tools/pythons.sh test-wheel

# The suite on a build with -DTAVRIK_CPYTHON_INTERNALS=OFF, the public C API
# alone (own venv .venv-public and build dir build/public).
test-public-api:
	tools/public_api.sh

# The Debian roots of make test-pythons and make test-aarch64 live under
# build/: with anything still mounted in them (the checkout itself is bound
# there during a run), rm -rf would reach through the mounts, so clean refuses.
clean:
	@if awk -v d="$(CURDIR)/build/" 'index($$2, d) == 1 { print "mounted: " $$2; found = 1 } END { exit !found }' /proc/self/mounts; then \
	  echo "make clean: unmount the above first" >&2; exit 1; fi
	rm -rf build .venv .venv-*

# ---- C++ formatting and static checks ---------------------------------------
# clang-format (.clang-format) and clang-tidy (.clang-tidy) are the PyPI builds
# installed into the venv from requirements-dev.txt. `make lint` changes
# nothing: it reports unformatted files and clang-tidy findings, and fails if
# there are any; `make format` rewrites the files in place.
.PHONY: format lint

CXX_FILES = $(shell find src -name '*.cpp' -o -name '*.hpp' | sort)
VENV_BIN = .venv/bin

# The venv with the tools, made or refreshed by the build when missing or stale.
.venv/.deps: requirements-dev.txt
	tools/dev.sh build

format: .venv/.deps
	$(VENV_BIN)/clang-format -i $(CXX_FILES)

# clang-tidy reads the compile flags from a configure-only CMake tree.
lint: .venv/.deps
	@status=0; \
	$(VENV_BIN)/clang-format --dry-run -Werror $(CXX_FILES) || status=1; \
	$(VENV_BIN)/cmake -S . -B build/lint -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV_BIN)/ninja) \
	  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DPython_EXECUTABLE=$(abspath $(VENV_BIN)/python) >/dev/null || status=1; \
	$(VENV_BIN)/clang-tidy -p build/lint --quiet $(filter %.cpp,$(CXX_FILES)) || status=1; \
	exit $$status

# Speed of tavrik against other JSON libraries on the documents in
# $TAVRIK_DATA/bench/ (TAVRIK_DATA defaults to ../shared/data beside the
# checkout; see bench/run.py); QUICK=1 for a short smoke run. Results go to
# bench/results/.
.PHONY: bench
bench:
	QUICK=$(QUICK) tools/bench.sh

# Hardening: sanitizers, fuzzing and memcheck (see the scripts for details).
.PHONY: test-asan fuzz valgrind
FUZZ_SECONDS ?= 300

# The test suite under AddressSanitizer + UndefinedBehaviorSanitizer (own venv
# .venv-asan and build dir build/asan), then a LeakSanitizer pass.
test-asan:
	tools/asan.sh

# Each atheris fuzz target for FUZZ_SECONDS seconds (make fuzz FUZZ_SECONDS=60)
# on a clang build with coverage instrumentation: clang is installed with
# apt-get when missing (as root), and the run fails without it unless
# FUZZ_CXX=gcc asks for an uninstrumented gcc build.
fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) tools/fuzz.sh

# A short workload over every entry point under valgrind's memcheck.
valgrind:
	tools/valgrind.sh
