# make run   - install what is missing, build, and start the server in ./run
#              (make run PORT=N: NNTP on port N instead of 1119)
# make test  - install, build (normal, sanitizer and fuzz builds) and run every test
.PHONY: all deps build build-asan build-fuzz run test test-normal test-asan test-fuzz bench clean

JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 20
# WERROR=ON makes every warning an error (CI sets it).
WERROR ?= OFF
# ccache, when installed, lets several checkouts share compiled objects.
LAUNCHER := $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache,)

all: build

deps:
	@tools/install-deps.sh

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVALT_WERROR=$(WERROR) $(LAUNCHER) >/dev/null
	cmake --build build -j $(JOBS)

build-asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVALT_SANITIZE=ON -DORVALT_BENCH=OFF -DORVALT_WERROR=$(WERROR) $(LAUNCHER) >/dev/null
	cmake --build build-asan -j $(JOBS)

build-fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DORVALT_FUZZ=ON -DORVALT_BENCH=OFF -DORVALT_WERROR=$(WERROR) $(LAUNCHER) >/dev/null
	cmake --build build-fuzz -j $(JOBS)

run: build
	@tools/quickstart.sh run $(PORT)
	cd run && exec ../build/orvalt

test: test-normal test-asan test-fuzz

test-normal: build
	cd build && ctest --output-on-failure -j 2

test-asan: build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j 2

test-fuzz: build-fuzz
	tools/run-fuzzers.sh build-fuzz $(FUZZ_SECONDS)

bench: build
	tools/run-benchmarks.sh build

clean:
	rm -rf build build-asan build-fuzz
