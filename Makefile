.PHONY: run test bench fuzz format clean

run:
	./run.sh

test:
	./test.sh

bench:
	./scripts/install-deps.sh
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVIRA_TESTS=OFF -DKOVIRA_BENCH=ON >/dev/null
	cmake --build build/bench
	for b in build/bench/bench/kovira_bench_*; do "$$b"; done
	@echo "scan benchmark: python3 bench/make_library.py DIR, then bench/scan_bench.sh DIR"
	@echo "console library benchmark: scripts/build-web.sh, then node bench/console_library_bench.mjs"
	@echo "console library against the Release server built above: node bench/console_server_library_bench.mjs"

FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 3
# Each target runs for FUZZ_SECONDS from the kept corpus; what it finds that
# reaches new code is merged back into fuzz/corpus/<target>/, which the test
# suites replay. A crash stops the run and leaves its input in build/fuzz/crashes/.
# A target's dictionary of the words its inputs are made of, if it has one, lies in
# fuzz/dict/<target>.dict.
fuzz:
	./scripts/install-deps.sh
	CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVIRA_TESTS=OFF -DKOVIRA_FUZZ=ON >/dev/null
	cmake --build build/fuzz -j$(FUZZ_JOBS) --target kovira_fuzz
	mkdir -p build/fuzz/crashes
	for f in build/fuzz/fuzz/kovira_fuzz_*; do \
	  name=$$(basename $$f); name=$${name#kovira_fuzz_}; work=build/fuzz/corpus/$$name; \
	  mkdir -p $$work fuzz/corpus/$$name; \
	  dict=; [ -f fuzz/dict/$$name.dict ] && dict=-dict=fuzz/dict/$$name.dict; \
	  "$$f" -max_total_time=$(FUZZ_SECONDS) -max_len=8192 $$dict -artifact_prefix=build/fuzz/crashes/$$name- \
	    $$work fuzz/corpus/$$name || exit 1; \
	  "$$f" -merge=1 -max_len=8192 fuzz/corpus/$$name $$work 2>/dev/null || exit 1; \
	done

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
