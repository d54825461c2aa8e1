# Set-up, build and test from a fresh Debian 12 machine.
#   make test   install what is missing, build with sanitizers, run every test
JOBS ?= $(shell nproc)
TEST_BUILD := build/test

.PHONY: deps test clean

deps:
	@scripts/install-deps

test: deps
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMETRA_SANITIZE=ON
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf build
