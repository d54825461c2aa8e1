# Set-up, build and test from a fresh Debian 12 machine.
#   make run    install what is missing, build, start the program
#   make test   install what is missing, build with sanitizers, run every test
#   make bench  build optimised and run the benchmark programs
#   make fuzz   fuzz every parser of outside input (FUZZ_SECONDS each)
JOBS ?= $(shell nproc)
RUN_BUILD := build/run
TEST_BUILD := build/test
BENCH_BUILD := build/bench
FUZZ_SECONDS ?= 600

.PHONY: deps run test bench fuzz clean

deps:
	@scripts/install-deps

run: deps
	cmake -S . -B $(RUN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMETRA_TESTS=OFF
	cmake --build $(RUN_BUILD) -j $(JOBS) --target lumetra
	$(RUN_BUILD)/src/view/lumetra

test: deps
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMETRA_SANITIZE=ON
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMETRA_TESTS=OFF -DLUMETRA_BENCH=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	$(BENCH_BUILD)/core/bench/lumetra_bench
	for b in $(BENCH_BUILD)/bench/lumetra_*_bench; do \
	  if [ ! -x "$$b" ]; then continue; fi; \
	  case "$$b" in \
	    *view_bench) xvfb-run -a -s "-screen 0 1280x800x24" env GSK_RENDERER=cairo GDK_BACKEND=x11 GTK_A11Y=none "$$b" || exit 1 ;; \
	    *) "$$b" || exit 1 ;; \
	  esac; \
	done

fuzz: deps
	scripts/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
