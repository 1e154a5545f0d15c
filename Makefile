.PHONY: test build clean

# Builds tavrik into one virtual environment per installed CPython >= 3.12
# (.venv-3.12, .venv-3.13, ...; .venv is the newest) and runs the tests on each.
test:
	tools/dev.sh test

build:
	tools/dev.sh build

clean:
	rm -rf build .venv .venv-*

# Speed of tavrik against other JSON libraries on ../shared/data/bench/ (see
# bench/run.py); QUICK=1 for a short smoke run. Results go to bench/results/.
.PHONY: bench
bench:
	QUICK=$(QUICK) tools/bench.sh
