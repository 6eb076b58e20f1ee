# Thin front door over CMake. The build trees live under target/.
BUILD   := target/release
JOBS    ?= $(shell nproc)
CMAKE   := cmake
CTEST   := ctest --output-on-failure --timeout 600

.PHONY: all deps configure build run test test-unit test-asan test-tsan bench package clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/CMakeCache.txt:
	$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

configure: $(BUILD)/CMakeCache.txt

build: deps configure
	$(CMAKE) --build $(BUILD) -j$(JOBS)

# Starts the application on the simulated boards (the built-in default pair unless
# FRONTPANEL_SIM_CONFIG names another set).
run: build
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "make run: no display. Start it under a virtual one, for example: xvfb-run make run"; \
	  exit 1; \
	fi
	$(BUILD)/velkor-license-updater

test-unit: build
	$(CTEST) --test-dir $(BUILD) -j$(JOBS)

# The device layer, the simulator and the CLI again under AddressSanitizer+UBSan and
# under ThreadSanitizer.
test-asan: deps
	$(CMAKE) -S . -B target/asan/release -DCMAKE_BUILD_TYPE=Debug -DVELKOR_DEVICE_ONLY=ON -DVELKOR_SANITIZE=address
	$(CMAKE) --build target/asan/release -j$(JOBS)
	$(CTEST) --test-dir target/asan/release -j$(JOBS) -L 'device|concurrency|sim'

test-tsan: deps
	$(CMAKE) -S . -B target/tsan/release -DCMAKE_BUILD_TYPE=Debug -DVELKOR_DEVICE_ONLY=ON -DVELKOR_SANITIZE=thread
	$(CMAKE) --build target/tsan/release -j$(JOBS)
	$(CTEST) --test-dir target/tsan/release -j$(JOBS) -L concurrency

test: test-unit test-asan test-tsan

bench: build
	$(BUILD)/bench-device

clean:
	rm -rf target
