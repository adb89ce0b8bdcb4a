# Entry points. Each installs what it needs first (scripts/setup.sh), so each works on a fresh
# machine; set-up progress and failures go to standard error.
#   make run    build, then decode test/data/sample.msgpack with bin/quillon, one term a line
#   make test   every test (scripts/test.sh: one line a step, then a summary)
#   make bench  the benchmark (optimised build), figures under bench/results/
#   make setup  everything that any of them needs

SHELL := /bin/bash
REBAR ?= rebar3

.PHONY: setup build run test bench clean

setup:
	@bash scripts/setup.sh all

# rebar3 says what went wrong on its standard output, which is kept off make run's
build:
	@bash scripts/setup.sh build
	@out=$$($(REBAR) compile 2>&1) || { printf '%s\n' "$$out" >&2; echo "make build: $(REBAR) compile failed" >&2; exit 1; }

run: build
	@bash scripts/run.sh

test:
	@bash scripts/setup.sh test
	@REBAR=$(REBAR) bash scripts/test.sh

bench:
	@bash scripts/setup.sh bench
	@bash bench/run.sh

clean:
	@$(REBAR) clean >/dev/null
	@rm -rf _build c_src/build
