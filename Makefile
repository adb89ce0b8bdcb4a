# Entry points. Every target runs the set-up step first, so each works on a fresh machine.
#   make run    build, then decode test/data/sample.msgpack with bin/quillon, one term a line
#   make test   every test (scripts/test.sh: one line a step, then a summary)
#   make bench  the benchmark (optimised build), figures under bench/results/

SHELL := /bin/bash
REBAR ?= rebar3

.PHONY: setup build run test bench clean

setup:
	@bash scripts/setup.sh

build: setup
	@$(REBAR) compile >/dev/null

run: build
	@bash scripts/run.sh

test: setup
	@REBAR=$(REBAR) bash scripts/test.sh

bench: setup
	@bash bench/run.sh

clean:
	@$(REBAR) clean >/dev/null
	@rm -rf _build c_src/build
