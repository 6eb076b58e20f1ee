# Thin front door over CMake. The build trees live under target/.
BUILD   := target/release
JOBS    ?= $(shell nproc)
ROOTS_STEPS ?= build install
CMAKE   := cmake
CTEST   := ctest --output-on-failure --timeout 600

.PHONY: all deps configure build run format format-check check test test-unit test-asan test-tsan test-webkit40 fuzz fuzz-build fuzz-long crash chaos soak bench package fresh-test test-roots appimage clean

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

# The fast loop: the release tree built, then its device, simulator, shell, CLI and page tests
# (labels device, timing, concurrency, sim, shell, cli, ui; no e2e, smoke, crash, chaos or
# package runs, no sanitizer or fuzz tree).
CHECK_LABELS := ^(device|timing|concurrency|sim|shell|cli|ui)$$
CHECK_EXCLUDED := ^(e2e|smoke|crash|chaos|chaos-processes|package)$$
check: build
	$(CTEST) --test-dir $(BUILD) -j$(JOBS) -L '$(CHECK_LABELS)' -LE '$(CHECK_EXCLUDED)'

# The device layer, the simulator and the CLI again under AddressSanitizer+UBSan and
# under ThreadSanitizer, with the short chaos campaign's thread part (label chaos; its
# process part, label chaos-processes, runs in the release tree only).
test-asan: deps
	$(CMAKE) -S . -B target/asan/release -DCMAKE_BUILD_TYPE=Debug -DVELKOR_DEVICE_ONLY=ON -DVELKOR_SANITIZE=address
	$(CMAKE) --build target/asan/release -j$(JOBS)
	$(CTEST) --test-dir target/asan/release -j$(JOBS) -L 'device|concurrency|sim|^chaos$$'

# Only what holds the tests of those two labels is built under ThreadSanitizer: the
# targets build-LABEL (tests/CMakeLists.txt) follow the labels the tests carry.
test-tsan: deps
	$(CMAKE) -S . -B target/tsan/release -DCMAKE_BUILD_TYPE=Debug -DVELKOR_DEVICE_ONLY=ON -DVELKOR_SANITIZE=thread
	$(CMAKE) --build target/tsan/release -j$(JOBS) --target build-concurrency build-chaos
	$(CTEST) --test-dir target/tsan/release -j$(JOBS) -L 'concurrency|^chaos$$'

# The long chaos campaign (tests/chaos/): CHAOS_OPS random operations by four threads,
# then as many by four uvix-license processes, on three faulting simulated boards, in a
# device-only tree; a new seed each run unless CHAOS_SEED names one. Not part of `make test`,
# which runs a short campaign of each part with a fixed seed.
CHAOS_OPS ?= 10000
CHAOS_SEED ?= $(shell date +%s)
chaos: deps
	$(CMAKE) -S . -B target/device/release -DCMAKE_BUILD_TYPE=Release -DVELKOR_DEVICE_ONLY=ON
	$(CMAKE) --build target/device/release -j$(JOBS) --target chaos-campaign uvix-license
	CHAOS_SEED=$(CHAOS_SEED) CHAOS_OPS=$(CHAOS_OPS) target/device/release/chaos-campaign threads
	CHAOS_SEED=$(CHAOS_SEED) CHAOS_OPS=$(CHAOS_OPS) target/device/release/chaos-campaign processes \
	  target/device/release/uvix-license

# The application built against the older WebKitGTK API (webkit2gtk-4.0, libsoup 2.4):
# its unit tests and the start-up smoke tests. Skipped, with one line, where the system
# has no webkit2gtk-4.0 development files (Debian 13 and later ship none).
test-webkit40: deps
	@if ! pkg-config --exists webkit2gtk-4.0; then \
	  echo "test-webkit40: skipped: this system has no webkit2gtk-4.0 (libwebkit2gtk-4.0-dev)"; \
	else \
	  set -e; \
	  $(CMAKE) -S . -B target/webkit40/release -DCMAKE_BUILD_TYPE=Release -DVELKOR_WEBKIT_API=4.0; \
	  $(CMAKE) --build target/webkit40/release -j$(JOBS) --target build-shell build-smoke; \
	  $(CTEST) --test-dir target/webkit40/release -j$(JOBS) -L 'shell|smoke'; \
	fi

# The libFuzzer targets (clang, ASan+UBSan; the top-level tree with VELKOR_FUZZ=ON), one
# per fuzz/fuzz_<name>.cpp, each run from its seed corpus fuzz/corpus/<name>: `fuzz` for
# FUZZ_SECONDS each, `fuzz-long` for 10 minutes or 10 million runs each, whichever comes
# first. One line per target; a crash stops the run with the log's tail, and the input
# that caused it is left in target/fuzz/.
FUZZ_SECONDS ?= 10
FUZZ_TARGETS := $(patsubst fuzz/fuzz_%.cpp,%,$(wildcard fuzz/fuzz_*.cpp))

fuzz-build: deps
	$(CMAKE) -S . -B target/fuzz/release -DCMAKE_BUILD_TYPE=Release -DVELKOR_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	$(CMAKE) --build target/fuzz/release -j$(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))

# $(call run_fuzzers,label,libFuzzer options)
define run_fuzzers
	@for t in $(FUZZ_TARGETS); do \
	  rm -rf target/fuzz/corpus/$$t && mkdir -p target/fuzz/corpus/$$t && cp fuzz/corpus/$$t/* target/fuzz/corpus/$$t/; \
	  target/fuzz/release/fuzz_$$t $(2) -max_len=4096 -print_final_stats=1 \
	    -artifact_prefix=target/fuzz/$$t- target/fuzz/corpus/$$t > target/fuzz/$$t.log 2>&1; status=$$?; \
	  echo "fuzz_$$t ($(1)): $$(grep -m1 -o 'Done [0-9]* runs.*' target/fuzz/$$t.log || tail -n 20 target/fuzz/$$t.log)"; \
	  test $$status -eq 0 || { tail -n 40 target/fuzz/$$t.log; exit 1; }; \
	done
endef

fuzz: fuzz-build
	$(call run_fuzzers,$(FUZZ_SECONDS) s,-max_total_time=$(FUZZ_SECONDS))

fuzz-long: fuzz-build
	$(call run_fuzzers,600 s or 10000000 runs,-max_total_time=600 -runs=10000000)

# uvix-license killed with SIGKILL at CRASH_TRIALS random moments of an upload (a
# device-only tree); `make test` runs a short form of it among the unit tests (label crash).
CRASH_TRIALS ?= 200
crash: deps
	$(CMAKE) -S . -B target/crash/release -DCMAKE_BUILD_TYPE=Release -DVELKOR_DEVICE_ONLY=ON
	$(CMAKE) --build target/crash/release -j$(JOBS) --target crash-journal-probe
	/usr/bin/python3 tests/crash/crash_cli.py --cli target/crash/release/uvix-license \
	  --probe target/crash/release/crash-journal-probe --resources target/crash/release/resources \
	  --trials $(CRASH_TRIALS)

# The release application under WebDriver for SOAK_CYCLES Program / Download / Refresh
# cycles on two boards (bench/soak/soak.py): memory, descriptors, threads and handles
# after cycles 1 and 100 and every 100 cycles. Hours long; not part of `make test`.
SOAK_CYCLES ?= 2000
soak: build
	/usr/bin/python3 bench/soak/soak.py --app $(BUILD)/velkor-license-updater --cycles $(SOAK_CYCLES) \
	  --json $(BUILD)/soak.json

# The C++ and Python sources as git knows them (every file below the tree outside a
# checkout); the Python ones are the .py files and the scripts that start with python.
NOT_BUILT := -path ./target -prune -o -path ./ui/node_modules -prune -o
CXX_SOURCES = $(shell git ls-files '*.cpp' '*.h' 2>/dev/null || find . $(NOT_BUILT) \( -name '*.cpp' -o -name '*.h' \) -print)
PY_SOURCES = $(shell git ls-files '*.py' 2>/dev/null || find . $(NOT_BUILT) -name '*.py' -print) \
  $(shell grep -lsI '^\#!.*python' scripts/*)

# The C++ by clang-format (.clang-format), the page's code by prettier (ui/.prettierrc.json,
# the version ui/package.json pins), the Python by black (pyproject.toml).
format: deps
	clang-format -i $(CXX_SOURCES)
	cd ui && npm run --silent format -- --log-level warn
	black -q $(PY_SOURCES)

# Quick, and first in `make test`: a file that `make format` would change fails it.
format-check: deps
	@clang-format --dry-run --Werror $(CXX_SOURCES) && echo "format-check: $(words $(CXX_SOURCES)) C++ files formatted"
	@cd ui && npm run --silent format-check -- --log-level warn && echo "format-check: the page's code formatted"
	@black -q --check --diff $(PY_SOURCES) && echo "format-check: $(words $(PY_SOURCES)) Python files formatted"

# The release tree last, so its summary closes the run.
test: format-check test-asan test-tsan test-webkit40 fuzz test-unit

bench: build
	$(BUILD)/bench-device
	/usr/bin/python3 bench/cli/bench_completion.py $(BUILD)
	/usr/bin/python3 bench/shell/bench_shell.py $(BUILD)
	/usr/bin/python3 bench/shell/bench_recovery.py $(BUILD)
	ui/scripts/asset-size
	@if ls $(BUILD)/velkor-license-updater*_amd64.AppImage >/dev/null 2>&1; then \
	  /usr/bin/python3 bench/appimage/bench_appimage.py $(BUILD); \
	else echo "bench: the AppImage's figures skipped: no AppImage in $(BUILD) (make appimage)"; fi

# The three Debian packages, in $(BUILD): the command-line tool, the application and the
# simulated boards. Any lintian error or warning fails it.
package: build
	rm -f $(BUILD)/*.deb
	cd $(BUILD) && cpack -G DEB
	lintian --fail-on error,warning $(BUILD)/*.deb

# The AppImage of the application and uvix-license, in $(BUILD) (appimage/bundle.py):
# velkor-license-updater-simulated_VERSION_amd64.AppImage with the simulated FrontPanel
# library and the stand-in FPGA file, or, given FRONTPANEL_LIBRARY and FPGA_FILE (the
# vendor's libokFrontPanel.so, checked by frontpanel-check, and zr7310a75.bit),
# velkor-license-updater_VERSION_amd64.AppImage. Builds on Debian 12 and later, offline.
FRONTPANEL_LIBRARY ?=
FPGA_FILE ?=
appimage: build
	$(CMAKE) --build $(BUILD) -j$(JOBS) --target appimage-runtime AppRun frontpanel-check
	/usr/bin/python3 appimage/bundle.py --jobs $(JOBS) --build $(BUILD) --runtime $(BUILD)/appimage-runtime --apprun $(BUILD)/AppRun \
	  $(if $(FRONTPANEL_LIBRARY),--frontpanel-library "$(FRONTPANEL_LIBRARY)") $(if $(FPGA_FILE),--fpga-file "$(FPGA_FILE)") \
	  $(BUILD)

# `make test` in a fresh clone of the committed tree, with nothing pre-built (slow: the
# whole suite). Not part of `make test`.
fresh-test:
	scripts/fresh-clone-test

# The committed tree on clean Debian 12 and 13 systems made with debootstrap (as root;
# cached in target/roots): built and tested from a fresh clone by an unprivileged user,
# and its packages installed, tried and purged (tests/roots/clean-roots). ROOTS names
# the releases (default: bookworm trixie), ROOTS_STEPS the parts (build install). Slow;
# not part of `make test`.
test-roots:
	ROOTS_STEPS="$(ROOTS_STEPS)" JOBS=$(JOBS) tests/roots/clean-roots $(ROOTS)

clean:
	rm -rf target
