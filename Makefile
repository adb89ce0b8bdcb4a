# Entry points. Every target runs the set-up step first, so each works on a fresh machine.
#   make run    build, then pack a sample term in a fresh VM and print its bytes in hex
#   make test   every test
#   make bench  the benchmark (optimised build), figures under bench/results/

SHELL := /bin/bash
REBAR ?= rebar3
export QUILLON_TEST_NIF := $(CURDIR)/c_src/build/quillon_test_nif

.PHONY: setup build run test eunit native-test bench clean

setup:
	@bash scripts/setup.sh

build: setup
	@$(REBAR) compile >/dev/null

run: build
	@bash scripts/run.sh

test: setup
	@$(MAKE) -s -C c_src test-nif
	@$(REBAR) compile >/dev/null
	@bash test/native/run.sh
	@$(REBAR) eunit
	@bash scripts/check.sh
	@bash scripts/format-check.sh
	@bash scripts/asan.sh
	@bash fuzz/run.sh

bench: setup
	@bash bench/run.sh

clean:
	@$(REBAR) clean >/dev/null
	@rm -rf _build c_src/build
