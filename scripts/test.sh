#!/usr/bin/env bash
# The whole test suite: the C++ unit tests (the binding's own among them) in a normal build,
# again under AddressSanitizer and UndefinedBehaviorSanitizer, the concurrency tests under
# ThreadSanitizer, then the Python tests against the installed package. Every step runs; the
# exit status is non-zero when any step failed or ran no test. The summaries come last.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh || { echo "installing the dependencies failed"; exit 1; }
source scripts/python-env.sh

JOBS="$(nproc)"
# Let clones in other folders share the compiler cache: paths are hashed relative to the tree.
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
# pip's build of the package compiles with the compiler names Python was built with unless CC and
# CXX are set; the same names everywhere let the cache serve that build from the test build.
export CC="${CC:-gcc}" CXX="${CXX:-g++}"
LOGS="$(mktemp -d)"
trap 'rm -rf "$LOGS"' EXIT
failures=()
summaries=()

# run NAME LOG COMMAND...: runs a step with its output in LOG; shows the end of it on failure.
run() {
  local name="$1" log="$2"
  shift 2
  if ! "$@" >"$log" 2>&1; then
    echo "FAILED: $name"
    tail -n 60 "$log"
    failures+=("$name")
    return 1
  fi
}

# check_shipped_module INSTALLED LINKED: the installed extension holds no test seam, no debug
# information, no static object with a destructor and none built on first use. LINKED is the same
# module as it was linked, before the install stripped it: its symbol table shows what went in.
check_shipped_module() {
  local installed="$1" linked="$2" status=0
  nm -C "$linked" >"$LOGS/linked-symbols.txt" || { echo "cannot read the symbols of $linked"; return 1; }
  local seams='set_open_fault|set_migration_fault|set_migration_read_fault|migration_read_fault_pending'
  seams+='|injected_open_fault|injected_migration_fault|injected_read_fault'
  if grep -E "$seams" "$LOGS/linked-symbols.txt"; then
    echo "the extension links a test seam"
    status=1
  fi
  if grep -a -q -E 'injected failure at open step|injected migration failure' "$installed"; then
    echo "the installed extension carries a test seam's message"
    status=1
  fi
  if readelf -S "$installed" | grep -E '\.debug_|\.symtab'; then
    echo "the installed extension is not stripped"
    status=1
  fi
  # The runtime's native threads go on working while the process exits, after the exit handlers
  # have destroyed every static object that registered a destructor: what they read would be
  # freed under them, often with no crash to show it. So no static object may have one (build
  # what needs a destructor once with never_freed); a destructor registers through __cxa_atexit,
  # so the module must not import it. Thread-local destructors (__cxa_thread_atexit) run as their
  # own thread ends and stay allowed.
  nm -D --undefined-only "$installed" >"$LOGS/imports.txt" || { echo "cannot read the imports of $installed"; return 1; }
  if grep -w '__cxa_atexit' "$LOGS/imports.txt"; then
    echo "the extension has a static object with a destructor (it imports __cxa_atexit): a static that the"
    echo "runtime's threads can reach must never be destroyed; make it constexpr or build it with never_freed"
    status=1
  fi
  # Nor may a static be built on first use: a fork while another thread builds it leaves the
  # child waiting for ever on the static's guard (__cxa_guard_acquire) at its own first use.
  if grep -w '__cxa_guard_acquire' "$LOGS/imports.txt"; then
    echo "the extension has a static built on first use (it imports __cxa_guard_acquire): a child forked while"
    echo "another thread builds it waits for ever; build it at load, as a namespace-scope object (common/never_freed.h)"
    status=1
  fi
  return "$status"
}

# ctest_step NAME BUILD_DIR [CTEST ARGS...]: runs ctest and keeps its summary.
ctest_step() {
  local name="$1" dir="$2"
  shift 2
  local log="$LOGS/ctest-$name.log"
  echo "== ctest ($name)"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$JOBS" "$@" >"$log" 2>&1
  local status=$?
  if ((status != 0)); then
    grep -v '^\s*$' "$log" | tail -n 80
    failures+=("ctest $name")
  fi
  local summary
  summary="$(grep -E 'tests passed|No tests were found' "$log" | tail -n 1)"
  summaries+=("ctest $name: ${summary:-no summary (status $status)}")
}

# build_step NAME BUILD_DIR TARGET [CMAKE ARGS...]: configures and builds.
build_step() {
  local name="$1" dir="$2" target="$3"
  shift 3
  echo "== build ($name)"
  run "configure $name" "$LOGS/configure-$name.log" \
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" &&
    run "build $name" "$LOGS/build-$name.log" cmake --build "$dir" -j"$JOBS" --target "$target"
}

if build_step normal build all -DVELKORO_BUILD_PYTHON=ON; then
  ctest_step normal build
else
  summaries+=("ctest normal: not run (build failed)")
fi

if build_step asan build-asan all -DVELKORO_SANITIZE=address -DVELKORO_BUILD_BENCH=OFF; then
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1" \
    ctest_step asan build-asan
else
  summaries+=("ctest asan: not run (build failed)")
fi

if build_step tsan build-tsan velkoro_tsan_tests -DVELKORO_SANITIZE=thread -DVELKORO_BUILD_BENCH=OFF; then
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" ctest_step tsan build-tsan -L tsan
else
  summaries+=("ctest tsan: not run (build failed)")
fi

echo "== python"
pytest_summary="pytest: not run (install failed)"
if run "pip install" "$LOGS/pip.log" \
    "$PY" -m pip install --disable-pip-version-check --no-build-isolation --force-reinstall --no-deps .; then
  # Run from outside the tree so that the installed package is the one imported; in the
  # interpreter's development mode with fault tracebacks, which also checks what the binding does
  # with the interpreter's debug hooks and warnings.
  (cd "$LOGS" && "$PY" -X dev -X faulthandler -m pytest -q -p no:cacheprovider "$OLDPWD/tests/python") >"$LOGS/pytest.log" 2>&1
  status=$?
  if ((status != 0)); then
    tail -n 80 "$LOGS/pytest.log"
    failures+=("pytest")
  fi
  pytest_summary="pytest: $(grep -E '(passed|failed|error|no tests ran)' "$LOGS/pytest.log" | tail -n 1)"
  # The whole-system tests: crashes, damaged files, hostile input and load on the installed package.
  (cd "$LOGS" && "$PY" -X dev -X faulthandler -m pytest -q -p no:cacheprovider "$OLDPWD/tests/system") \
    >"$LOGS/pytest-system.log" 2>&1
  if (($? != 0)); then
    tail -n 80 "$LOGS/pytest-system.log"
    failures+=("pytest system")
  fi
  pytest_summary+=$'\n'"pytest system: $(grep -E '(passed|failed|error|no tests ran)' "$LOGS/pytest-system.log" | tail -n 1)"
  # The installed extension uses nothing beyond the stable ABI of its minimum Python (3.11).
  extension="$(cd "$LOGS" && "$PY" -c 'import velkoro._velkoro as m; print(m.__file__)')"
  run "abi3audit" "$LOGS/abi3audit.log" "$PY" -m abi3audit --strict --summary --assume-minimum-abi3 3.11 "$extension"
  # What ships carries neither the test seams nor debug information (pip builds in build-python).
  run "shipped extension" "$LOGS/shipped.log" check_shipped_module "$extension" build-python/python/_velkoro.abi3.so
  summaries+=("installed extension: $(($(stat -c %s "$extension") / 1024)) KiB")
fi

# ---------------------------------------------------------------------------------------------
# Fuzzing: 60 seconds of the SQL front-end target (parse, subset, numbering, translation, schema
# rules) under libFuzzer with ASan and UBSan. It needs a clang whose C++23 library support has
# std::expected (clang 19 with Debian's libstdc++ 12); without one the step reports itself as not
# run.
echo "== fuzz (sql front end, 60 s)"
fuzz_cxx=""
for candidate in clang++-19 clang++-18 clang++-17 clang++; do
  if command -v "$candidate" >/dev/null 2>&1 &&
      printf '#include <expected>\nint main() { std::expected<int, int> e{0}; return *e; }\n' |
        "$candidate" -std=c++23 -x c++ -fsyntax-only - >/dev/null 2>&1; then
    fuzz_cxx="$candidate"
    break
  fi
done
if [[ -z "$fuzz_cxx" ]]; then
  failures+=("fuzz")
  summaries+=("fuzz: not run (no clang with std::expected; install clang-19 and libclang-rt-19-dev)")
elif build_step fuzz build-fuzz sql_front_fuzz -DVELKORO_BUILD_FUZZ=ON -DVELKORO_BUILD_TESTS=OFF \
    -DVELKORO_BUILD_BENCH=OFF -DCMAKE_CXX_COMPILER="$fuzz_cxx" -DCMAKE_C_COMPILER="${fuzz_cxx/clang++/clang}"; then
  mkdir -p "$LOGS/fuzz-corpus"
  if build-fuzz/fuzz/sql_front_fuzz -max_total_time=60 -max_len=4096 -artifact_prefix="$LOGS/" \
      "$LOGS/fuzz-corpus" fuzz/corpus/sql_front >"$LOGS/fuzz.log" 2>&1; then
    summaries+=("fuzz: $(grep -E '^Done [0-9]+ runs' "$LOGS/fuzz.log" | tail -n 1)")
  else
    tail -n 60 "$LOGS/fuzz.log"
    failures+=("fuzz")
    summaries+=("fuzz: FAILED (the failing input is printed above in Base64)")
  fi
else
  summaries+=("fuzz: not run (build failed)")
fi
# ---------------------------------------------------------------------------------------------

echo
echo "== summary"
status=0
if ((${#failures[@]})); then
  echo "FAILED: ${failures[*]}"
  status=1
fi
# The test runners' own summaries close the output.
for line in "${summaries[@]}"; do echo "$line"; done
echo "$pytest_summary"
exit "$status"
