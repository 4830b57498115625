# Kestrova's two set-up commands are `make demo` and `make test`; both install what
# they need first. Other targets: build, bench, fuzz, package, check-package, test-asan,
# test-tsan, windows, test-windows, release, fixture, format.
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60
FIXTURE := $(BUILD)/fixture
# Every compile goes through ccache (installed by `deps`), with its cache beside the
# other caches in ~/.cache/kestrova-dev: a clean checkout compiles only what no build on
# this machine compiled before. Paths inside the checkout are hashed relative to it, so
# every checkout and build folder shares the cache.
export CCACHE_DIR ?= $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/kestrova-dev/ccache
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
export CCACHE_COMPILERCHECK := content
export CCACHE_MAXSIZE ?= 10G
LAUNCHER = $$(command -v ccache >/dev/null && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

.PHONY: release deps build test test-asan test-tsan fixture demo bench fuzz package check-package format check-style clean windows test-windows

deps:
	@scripts/install-deps

# libcurl and libarchive are linked in, built once from Debian's source packages
# (scripts/build-lean-libraries, cached in ~/.cache/kestrova-dev).
build: deps
	@libraries="$$(scripts/build-lean-libraries)" && \
	  cmake -S . -B $(BUILD) $(LAUNCHER) -DKESTROVA_LEAN_LIBRARIES="$$libraries" $(CMAKE_FLAGS) >/dev/null
	@env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL cmake --build $(BUILD) -j$(JOBS)

# The real llama-server and the tiny model file that tests and the demo run on; their
# paths land in $(FIXTURE)/env.
fixture: deps
	@scripts/make-fixture $(FIXTURE)

test: build fixture
	@source $(FIXTURE)/env && cd $(BUILD) && ctest --output-on-failure -j$(JOBS) $(CTEST_ARGS)

# The whole suite built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	@$(MAKE) --no-print-directory test BUILD=build-asan CMAKE_FLAGS="-DKESTROVA_SANITIZE=address,undefined -DKESTROVA_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug"

# The tests of every unit that runs threads of its own (the list is in CMakeLists.txt),
# built with ThreadSanitizer.
test-tsan:
	@$(MAKE) --no-print-directory test BUILD=build-tsan CMAKE_FLAGS="-DKESTROVA_SANITIZE=thread -DKESTROVA_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug"

# kestrova.exe and its unit tests for 64-bit Windows, cross-built with MinGW-w64 into
# build-windows/ (the libraries Debian has no MinGW build of are built once from
# Debian's source packages into ~/.cache/kestrova-dev); test-windows runs them under wine.
windows:
	@scripts/install-deps windows
	@deps="$$(scripts/build-windows-deps)" && \
	  cmake -S . -B build-windows $(LAUNCHER) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	    -DKESTROVA_WINDOWS_DEPS="$$deps" -DCMAKE_BUILD_TYPE=Release -DKESTROVA_BUILD_BENCH=OFF >/dev/null && \
	  cmake --build build-windows -j$(JOBS)

test-windows: windows
	@scripts/test-windows build-windows

demo: build fixture
	@source $(FIXTURE)/env && scripts/demo $(BUILD)/kestrova

bench: build fixture
	@source $(FIXTURE)/env && scripts/run-benchmarks $(BUILD)

# The fuzz targets under fuzz/, built with clang and libFuzzer, FUZZ_SECONDS each
# (default 60); FUZZ_TARGETS picks some, e.g. FUZZ_TARGETS="archive frame_reader".
fuzz: deps
	@FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/run-fuzzers build-fuzz $(FUZZ_TARGETS)

# The Debian package, $(BUILD)/kestrova_<version>_amd64.deb.
package: build
	@cd $(BUILD) && cpack -G DEB >/dev/null && ls kestrova_*.deb

# Every artefact of a release in build/release/ with SHA256SUMS (scripts/make-release):
# the Debian package, the portable Windows zip and the extension zip.
release: package windows
	@scripts/make-release build/release

# Builds the package, checks it with lintian, installs it with apt-get, tries it, removes
# it and checks that nothing of it is left (needs root).
check-package: package
	@scripts/check-package $(BUILD)

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.hpp')

# What CI checks besides the tests: formatting, shell scripts, and the include rules
# (units only include units below them; operating-system headers only in src/platform).
check-style: deps
	@clang-format --dry-run -Werror $$(git ls-files '*.cpp' '*.hpp')
	@shellcheck $$(git ls-files 'scripts/*' '.ci/*' '*.sh' '*.bash')
	@python3 tools/check_layers.py .
	@scripts/check-naming

clean:
	rm -rf build build-asan build-tsan build-fuzz
