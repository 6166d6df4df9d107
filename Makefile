# The README's two set-up commands, `make run` and `make test`, plus sanitizer builds.
# Each installs what is missing first, so a fresh Debian 12 machine needs nothing else.
SHELL := /bin/bash
.DEFAULT_GOAL := run

BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# ccache keys on paths relative to the checkout, so a fresh clone elsewhere still hits it.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

CTEST_FLAGS ?= --output-on-failure -j$(JOBS) --timeout 600

.PHONY: run test test-asan test-tsan deps build build-win package clean format-check format

deps:
	@bash scripts/install-deps.sh

# build-<dir>: configure (once) and build one build tree.
define build_tree
	@if [ ! -f $(1)/build.ninja ]; then \
	  cmake -S . -B $(1) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(2) >/dev/null; fi
	@cmake --build $(1) -j $(JOBS)
endef

build: deps
	$(call build_tree,build,)

# With a display: the development backend and the program for a person to use. Without one
# (or CI=true): one whole recording driven through the real window on a private desktop,
# screenshots and the review page in out/ (scripts/run.sh).
run: build
	@BUILD_DIR=$(CURDIR)/build bash scripts/run.sh

# The Windows cross build (mingw-w64) of the libraries that need no window, after the Linux
# build so that the two never compete; its tests run under wine (label `windows`).
build-win: build
	@if [ ! -f build-win/build.ninja ]; then cmake --preset windows >/dev/null; fi
	@cmake --build build-win -j $(JOBS)

# The lines changed since .clang-format came in must be formatted; checked first, so that a
# formatting slip fails before the build. `make format` reformats those lines.
format-check: deps
	@bash scripts/check-format.sh

format:
	@bash scripts/check-format.sh --fix

test: format-check build build-win
	ctest --test-dir build $(CTEST_FLAGS)
	ctest --test-dir build-win $(CTEST_FLAGS)

# The Debian package (packaging/): build/tavro-desktop_<version>-1_amd64.deb.
package: build
	@cmake --build build --target package

test-asan: deps
	$(call build_tree,build-asan,-DTAVRO_SANITIZE=address)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	  ctest --test-dir build-asan $(CTEST_FLAGS)

test-tsan: deps
	$(call build_tree,build-tsan,-DTAVRO_SANITIZE=thread)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp ctest --test-dir build-tsan $(CTEST_FLAGS)

clean:
	rm -rf build build-asan build-tsan build-win
