# Entry points for a newcomer: `make run` and `make test` work on a fresh machine. All of them
# build in one folder: `make run` and `make demo` only the targets they start, `make test`
# everything.
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
BUILD_DIR ?= build
CMAKE_FLAGS ?=

.PHONY: deps configure build run test demo bench clean format

deps:
	@bash scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target zelvora-downloader
	./$(BUILD_DIR)/zelvora-downloader

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure --no-tests=error -j $(JOBS)

demo: configure
	@ZELVORA_BUILD_DIR=$(BUILD_DIR) bash scripts/demo

bench: deps
	@bash bench/run

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build build-*
