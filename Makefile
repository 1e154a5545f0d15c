.PHONY: test build clean

# Builds tavrik into one virtual environment per installed CPython >= 3.12
# (.venv-3.12, .venv-3.13, ...; .venv is the newest) and runs the tests on each.
test:
	tools/dev.sh test

build:
	tools/dev.sh build

clean:
	rm -rf build .venv .venv-*

# Hardening: sanitizers, fuzzing and memcheck (see the scripts for details).
.PHONY: test-asan fuzz valgrind
FUZZ_SECONDS ?= 300

# The test suite under AddressSanitizer + UndefinedBehaviorSanitizer (own venv
# .venv-asan and build dir build/asan), then a LeakSanitizer pass.
test-asan:
	tools/asan.sh

# Each atheris fuzz target for FUZZ_SECONDS seconds (make fuzz FUZZ_SECONDS=60).
fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) tools/fuzz.sh

# A short workload over every entry point under valgrind's memcheck.
valgrind:
	tools/valgrind.sh
