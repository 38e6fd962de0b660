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

.PHONY: deps configure build test test-asan asan-build run clean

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

# The sanitizer build keeps line tables only (-g1): its reports still name file
# and line, and it compiles a fifth faster than with full debug information.
ASAN_CMAKE_FLAGS := $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
  -DCORVABEL_SANITIZE=ON -DCORVABEL_BUILD_BENCHMARKS=OFF -DCORVABEL_BUILD_APP=OFF

# On a machine with few cores the main suite leaves much of the processor idle
# (window tests run one at a time and wait on the page, integration tests on
# their servers), so `make test` compiles the sanitizer build meanwhile, at the
# lowest priority: the tests keep the processor whenever they want it. With
# more cores the two run one after the other, which keeps memory in bounds
# (a sanitizer compile takes up to 2.5 GB).
OVERLAP_ASAN ?= $(shell [ "$(JOBS)" -le 4 ] 2>/dev/null && echo 1)

# Every test: the main build's CTest suite, then the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer. A failure of either fails
# the target; the sanitizer tests run only when their build succeeded.
test: build
ifeq ($(OVERLAP_ASAN),1)
	@nice -n 19 $(MAKE) --no-print-directory asan-build >$(BUILD_DIR)/asan-build.log 2>&1 & asan=$$!; \
	status=0; \
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) || status=1; \
	if ! wait $$asan; then \
	  cat $(BUILD_DIR)/asan-build.log; echo "make: the sanitizer build failed (above)" >&2; exit 1; \
	fi; \
	echo "Sanitizer build done beside the suite (its log: $(BUILD_DIR)/asan-build.log)"; \
	ctest --test-dir $(ASAN_BUILD_DIR) --output-on-failure -j $(JOBS) -L unit || status=1; \
	exit $$status
else
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory test-asan
endif

asan-build:
	@cmake -S . -B $(ASAN_BUILD_DIR) $(ASAN_CMAKE_FLAGS) >/dev/null
	@cmake --build $(ASAN_BUILD_DIR) -j $(JOBS) --target corvabel_unit_tests

test-asan: deps
	@$(MAKE) --no-print-directory asan-build
	@ctest --test-dir $(ASAN_BUILD_DIR) --output-on-failure -j $(JOBS) -L unit

# The window needs only its own program (with the front end it embeds), not
# the tests and benchmarks `build` compiles too.
run: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target corvabel
	@scripts/start-window $(BUILD_DIR)/app/corvabel

clean:
	@rm -rf $(BUILD_DIR) $(ASAN_BUILD_DIR)
