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

FUZZ_SECONDS ?= 60
fuzz:
	./scripts/install-deps.sh
	CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVIRA_TESTS=OFF -DKOVIRA_FUZZ=ON -DKOVIRA_LOCALSERVER=OFF >/dev/null
	cmake --build build/fuzz
	for f in build/fuzz/fuzz/kovira_fuzz_*; do \
	  name=$$(basename $$f); mkdir -p build/fuzz/corpus/$$name; \
	  "$$f" -max_total_time=$(FUZZ_SECONDS) -max_len=4096 build/fuzz/corpus/$$name fuzz/corpus/$${name#kovira_fuzz_} || exit 1; \
	done

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
