# The two commands: `make test` and `make run`.
BUILD_DIR      ?= build
ASAN_BUILD_DIR ?= build-asan
BUILD_TYPE     ?= RelWithDebInfo
JOBS           ?= $(shell nproc)

# Another clone of the repository reuses the cache the developer's builds filled.
export CCACHE_BASEDIR   := $(CURDIR)
export CCACHE_NOHASHDIR := 1

CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
ifdef CI
# CI runs no benchmark, so it does not build them either (a cold run on two
# cores must stay within its time); `make build` elsewhere still does.
CMAKE_FLAGS += -DCORVABEL_WERROR=ON -DCORVABEL_BUILD_BENCHMARKS=OFF
# Line tables only (-g1) in CI's optimised build: a crash's backtrace still
# names file and line, and its largest units compile 30% faster, it links
# faster and takes less disk (full debug information is for a debugger,
# on a developer's machine).
CMAKE_FLAGS += '-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG' '-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG'
endif

# The tests run python3 as found on the PATH (an active virtual environment
# first): CMake is given the same interpreter that install-deps checks.
PYTHON3 ?= $(shell command -v python3)
export PYTHON3
ifneq ($(PYTHON3),)
CMAKE_FLAGS += -DPython3_EXECUTABLE=$(PYTHON3)
endif

.PHONY: deps configure build test test-asan run clean

# The tests' own tools (Python packages, moto_server) are checked only for the
# targets that run tests, before anything is built; the application needs
# none of them.
DEPS_FLAGS :=
test test-asan: DEPS_FLAGS := --tests

deps:
	@scripts/install-deps $(DEPS_FLAGS)

configure: deps
	@cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Every test: the main build's CTest suite, then the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer. The sanitizer build keeps
# line tables only (-g1): its reports still name file and line, and it compiles
# a fifth faster than with full debug information.
test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory test-asan

test-asan: deps
	@cmake -S . -B $(ASAN_BUILD_DIR) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
	  -DCORVABEL_SANITIZE=ON -DCORVABEL_BUILD_BENCHMARKS=OFF -DCORVABEL_BUILD_APP=OFF >/dev/null
	@cmake --build $(ASAN_BUILD_DIR) -j $(JOBS) --target corvabel_unit_tests
	@ctest --test-dir $(ASAN_BUILD_DIR) --output-on-failure -j $(JOBS) -L unit

run: build
	@$(BUILD_DIR)/app/corvabel

clean:
	@rm -rf $(BUILD_DIR) $(ASAN_BUILD_DIR)
