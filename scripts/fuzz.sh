#!/usr/bin/env bash
# Bounded libFuzzer runs: builds every fuzz target (each folder's fuzz/<name>.cpp becomes fuzz_<name>)
# with clang in build-fuzz/, then runs each for FUZZ_SECONDS (default 60) from its seed folder
# fuzz/<name>/. Fails when a target crashes, leaks or trips a sanitizer; the input that did it is
# kept in build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ZLV_FUZZ_BUILD:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}

# libstdc++ 12's std::expected needs clang 16 or later; take the newest one installed.
cxx=${ZLV_FUZZ_CXX:-}
if [ -z "$cxx" ]; then
  for v in 19 18 17 16; do
    if command -v "clang++-$v" >/dev/null; then cxx=clang++-$v; break; fi
  done
fi
if [ -z "$cxx" ]; then
  echo "fuzz.sh: no clang++ 16 or later found (scripts/setup-deps.sh installs clang-16)" >&2
  exit 1
fi
cc=${cxx/clang++/clang}

sources=()
while IFS= read -r f; do
  [ "$(basename "$(dirname "$f")")" = fuzz ] && sources+=("$f")
done < <(find . -path ./build\* -prune -o -path ./.git -prune -o -path '*/fuzz/*.cpp' -print | sort)
if [ ${#sources[@]} -eq 0 ]; then
  echo "fuzz.sh: no fuzz targets"
  exit 0
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZLV_FUZZ=ON -DZLV_TESTS=OFF -DZLV_BENCH=OFF \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$build" --target fuzzers -j "$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/artifacts"
status=0
for src in "${sources[@]}"; do
  name=$(basename "$src" .cpp)
  bin="$build/fuzz/fuzz_$name"
  if [ ! -x "$bin" ]; then
    echo "fuzz.sh: $src has no program $bin (is its folder calling zlv_add_fuzzers?)" >&2
    status=1
    continue
  fi
  # New inputs go to a work corpus in the build tree; the seed folder is only read.
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "$(dirname "$src")/$name" ] && seeds+=("$(dirname "$src")/$name")
  echo "== fuzz_$name for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$build/artifacts/${name}-" \
       "$corpus" "${seeds[@]}" 2>"$build/fuzz_$name.log"; then
    tail -n 60 "$build/fuzz_$name.log" >&2
    echo "fuzz.sh: fuzz_$name failed; see $build/fuzz_$name.log and $build/artifacts/" >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$build/fuzz_$name.log" || true
  fi
done
exit $status
