# Entry points; the build itself is CMake (see CMakePresets.json). `make help` lists them.
.PHONY: help setup build build-asan build-teamid build-strict check check-asan unit e2e e2e-asan e2e-durations test demo demo-probe fuzz dist \
        release dist-check bench format \
        lint-workflow
.DEFAULT_GOAL := help

# The one place for times. Measured on 2 cores (taskset -c 0,1 or 2,3 of a 15-core Debian 12
# machine). Cold: a fresh clone, the Debian packages installed, zig's cache warm; warm: the same
# command again in that tree, nothing changed. README and HACKING.md point here.
help:
	@echo 'make <target>     what it does                                       cold / warm (2 cores)'
	@echo '  demo            one real installation in the Mac sandbox           build + 1 s / 0.6 s'
	@echo '  demo-probe      kestrun-probe on a healthy and on a failing Mac    build + 1 s / 0.7 s'
	@echo '  test            phases 1 to 5 below, 4 and 5 at once (CI runs it)  9 min 29 s to 11 min 39 s / -'
	@echo '    check         1. default build (build/) and its unit tests       1 min 36 s to 2 min 5 s / 2.9 s'
	@echo '    check-asan    2. the same under ASan+UBSan (build-asan/)         2 min 16 s to 2 min 58 s / 4.1 s'
	@echo '    build-teamid  3. build/teamid/: requires Team ID ABCDE12345      both: 4 s / 0.4 s'
	@echo '    build-strict  3. build/strict/: https only, 64 KiB packages      (after check)'
	@echo '    e2e           4. end-to-end tests of the real binary, 4 shards   3 min 17 s to 4 min 3 s, dist-check beside'
	@echo '    e2e-asan      4. the PAC cases, ASan+UBSan binary (build-asan)   34 s to 35 s'
	@echo '    dist-check    5. dist, its checks, a byte-for-byte rebuild       5 min 26 s alone / -'
	@echo '  build           the default build alone (build-asan: ASan+UBSan)   about 2 min / 1 s'
	@echo '  unit            check and check-asan                               about 5 min / 9 s'
	@echo '  dist            the macOS binaries and SHA256SUMS (dist/)          2 min 28 s / 40 s'
	@echo '  release         dist pinned to KESTRUN_PKG_TEAM_ID                 as dist'
	@echo '  fuzz            every libFuzzer target, FUZZ_SECONDS (60) each     10 min 38 s / 10 min (15 cores)'
	@echo '  bench           download, overhead, startup and PAC figures        build + 2 min 23 s (15 cores)'
	@echo '  setup           the Debian packages the rest needs (apt-get)       apt-get / 0.05 s'
	@echo '  format          clang-format every C++ file in place'
	@echo '  lint-workflow   lints the workflow for real Macs (.github/)        - / 1.2 s'
	@echo 'With zig'"'"'s cache empty, zig first builds its libc++ for each architecture: make test then'
	@echo 'took 15 min 9 s, of which the cross-build and its checks 10 min 45 s (beside phase 4).'
	@echo 'Subsets: make e2e PYTEST_ARGS="-k config"; FUZZ_TARGETS="args" make fuzz.'

# End-to-end runs happen in a private network namespace, so the local servers can take
# 127.0.0.1:443 without touching the machine.
IN_NETNS = unshare --net -- sh -c 'ip link set lo up && exec "$$0" "$$@"'
PYTEST = /usr/bin/python3 -m pytest
PYTEST_ARGS ?=
# Compile jobs: one per core (ninja's own default is two more, which only adds memory here).
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

setup:
	@bash scripts/setup.sh

build: setup
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

build-asan: setup
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)

# Both programs built to require the package signer's Team ID ABCDE12345 (build/teamid/), and
# to fetch https addresses only and to stop a package past 65536 bytes (build/strict/): targets
# of the default build that share every object but their settings with it.
build-teamid build-strict: build-%: build
	cmake --build --preset default -j $(JOBS) --target kestrun-$* kestrun-probe-$*

# The fast inner loop: the default build and its unit tests (ctest --preset default).
check: build
	ctest --preset default

check-asan: build-asan
	ctest --preset asan

unit: check check-asan

# In parallel shards, each in its own network namespace (tests/e2e/shards.py); E2E_SHARDS=1 runs
# them all in one pytest process instead, with PYTEST_ARGS passed to it whole.
E2E_SHARDS ?=
e2e: build build-teamid build-strict
ifeq ($(E2E_SHARDS),1)
	$(IN_NETNS) $(PYTEST) -q tests/e2e $(PYTEST_ARGS)
else
	/usr/bin/python3 tests/e2e/shards.py $(if $(E2E_SHARDS),--shards $(E2E_SHARDS)) $(PYTEST_ARGS)
endif

# The proxy auto-configuration cases again, with the ASan+UBSan binary (the script's engine and
# its child process under the sanitizers), and the fake macOS tools of that build.
e2e-asan: build-asan
	KESTRUN_BIN=$(CURDIR)/build-asan/kestrun \
	  KESTRUN_FAKE_TOOL=$(CURDIR)/build-asan/tests/e2e/fakes/macos_tool \
	  /usr/bin/python3 tests/e2e/shards.py tests/e2e/test_pac.py

# The same, writing each case's time to tests/e2e/durations.json, which balances the shards.
e2e-durations: build build-teamid build-strict
	/usr/bin/python3 tests/e2e/shards.py --record $(PYTEST_ARGS)

# Every phase in turn, each announced by one line that says how long the run has taken so far.
START := $(shell date +%s)
elapsed = $$(( ($$(date +%s) - $(START)) / 60 )) min $$(( ($$(date +%s) - $(START)) % 60 )) s
banner = echo "==> [$(1)/5] $(2)  ($(elapsed) in)"
SUBMAKE = $(MAKE) --no-print-directory
, := ,
# The end-to-end cases mostly wait (on servers, time limits and child processes), so the macOS
# cross-build runs beside them, niced below them so that it takes only the CPU they leave idle;
# its output is held in a file and printed when both have ended. It runs in a session of its
# own (so that its process group can be stopped with the run when make test is interrupted: a
# background job of a script ignores the terminal's interrupt).
DIST_CHECK_LOG = build/dist-check.log
test:
	@$(call banner,1,unit tests: default build and ctest --preset default)
	@$(SUBMAKE) check
	@$(call banner,2,sanitizers: ASan+UBSan build and its unit tests)
	@$(SUBMAKE) check-asan
	@$(call banner,3,the Team ID and strict builds: build/teamid/kestrun and build/strict/kestrun)
	@$(SUBMAKE) build-teamid build-strict
	@$(call banner,4,end to end: the real binary in the Mac sandbox)
	@$(call banner,5,beside 4: macOS cross-build and its checks$(,) niced$(,) output held in $(DIST_CHECK_LOG))
	@setsid nice -n 19 $(SUBMAKE) dist-check >$(DIST_CHECK_LOG) 2>&1 </dev/null & dist=$$!; \
	  trap 'kill -TERM -$$dist 2>/dev/null; exit 130' INT TERM; \
	  $(SUBMAKE) e2e && $(SUBMAKE) e2e-asan; e2e=$$?; \
	  echo "==> [4/5] end to end finished with status $$e2e  ($(elapsed) in)"; \
	  wait $$dist; dist=$$?; cat $(DIST_CHECK_LOG); \
	  echo "==> [5/5] macOS cross-build and its checks finished with status $$dist  ($(elapsed) in)"; \
	  test $$e2e = 0 && test $$dist = 0
	@$(SUBMAKE) lint-workflow
	@echo "==> make test passed in $(elapsed)"

demo: build
	$(IN_NETNS) /usr/bin/python3 tests/e2e/demo.py

# What kestrun-probe reports on the demo's Mac and on one where the run would fail.
demo-probe: build
	$(IN_NETNS) /usr/bin/python3 tests/e2e/demo.py --probe

# clang-format on every C++ file of the tree, in place.
format:
	git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format -i

# The GitHub Actions workflow that runs the macOS binaries on Macs cannot run here: its scripts
# and YAML are linted instead (action-validator from package.json, like zig).
lint-workflow: setup
	@test -x node_modules/.bin/action-validator || npm ci --no-audit --no-fund
	shellcheck .github/scripts/*.sh
	/usr/bin/python3 -m py_compile .github/scripts/*.py
	yamllint --strict -c .github/yamllint.yml .github/workflows
	node_modules/.bin/action-validator .github/workflows/macos.yml

# Download, overhead, startup and PAC figures (see BENCHMARKS.md); BENCH_QUICK=1 for a short pass,
# BENCH_SECTIONS=pac for one section.
bench: build
	cmake --build --preset default --target kestrun_pac_bench -j $(JOBS)
	$(IN_NETNS) /usr/bin/python3 tests/bench/bench.py

# FUZZ_SECONDS=600 make fuzz for a longer run; FUZZ_TARGETS="args" for a subset.
fuzz: setup
	bash scripts/fuzz.sh

# The macOS deliverables dist/kestrun-amd64, dist/kestrun-arm64 and dist/kestrun-universal (both
# in one file), and dist/SHA256SUMS; cross-built with zig.
dist: setup
	bash toolchain/dist.sh

# A release: the deliverables of `make dist`, built to accept only packages signed with a Developer
# ID of the team KESTRUN_PKG_TEAM_ID (in the environment or on the command line), and to fetch
# https addresses only (KESTRUN_HTTPS_ONLY=OFF keeps plain http, for a package server that still
# redirects to it). Without a Team ID, or with one that is not 10 upper-case letters and digits,
# nothing is built.
TEAM_ID_PATTERN = $(subst x,[A-Z0-9],xxxxxxxxxx)
release: export KESTRUN_HTTPS_ONLY ?= ON
release:
	@case "$$KESTRUN_PKG_TEAM_ID" in \
	  $(TEAM_ID_PATTERN)) ;; \
	  "") echo "release: KESTRUN_PKG_TEAM_ID is not set: a release accepts only packages signed" \
	        "by the publisher's team; build it with KESTRUN_PKG_TEAM_ID=<Team ID> make release" \
	        "(make dist builds without one, for tests)" >&2; exit 2 ;; \
	  *) echo "release: KESTRUN_PKG_TEAM_ID=$$KESTRUN_PKG_TEAM_ID is not a Team ID" \
	        "(10 upper-case letters and digits)" >&2; exit 2 ;; \
	esac
	$(MAKE) dist

# Reads the Mach-O binaries back (architecture, macOS 11.0, linked dylibs, the proxy rule, the
# signature, the what(1) text, the universal file's slices) and builds them again in another
# directory to compare the bytes.
dist-check: dist
	$(PYTEST) -q tests/dist
