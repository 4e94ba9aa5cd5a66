#!/usr/bin/env bash
# clang-format, cppcheck and clang-tidy over the service, its tests, the fuzz
# target and the benchmark programs. Each tool runs to the end so one log
# shows every finding; the step fails if any of them reported anything.
# shellcheck source-path=SCRIPTDIR
set -euo pipefail
cd "$(dirname "$0")/../.."
readonly STEP=30-static-analysis
# shellcheck source=../lib/step.sh
source .ci/lib/step.sh
needs analysis -- cmake ninja clang++-14 clang-format-14 clang-tidy-14 cppcheck

# The trees kept in the house style and free of clang-tidy findings.
trees=(src tests/unit tests/system fuzz bench)
# cppcheck reads the parameter tables of the system tests as unused struct
# members (it does not follow gtest's macros) and stops on chrono literals,
# so it checks the service, its unit tests and the fuzz target.
cppcheckTrees=(src tests/unit fuzz)

# Only the compile databases are needed: configuring is enough, and the
# databases say exactly how every file is built. They are configured in
# build/analysis/, not in the presets' own directories, where the test and
# fuzz jobs build at the same time.
readonly databases=build/analysis
for preset in release fuzz; do
  cmake --preset "$preset" -B "$databases/$preset" >/dev/null
done

# Sources of the given database inside the checked trees.
sourcesOf() {
  local db="$1" tree
  for tree in "${trees[@]}"; do
    sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$db" | grep -F "$PWD/$tree/" || true
  done | sort -u
}

failed=()

echo "-- clang-format"
mapfile -t formatted < <(git ls-files -- "${trees[@]/%//*.cpp}" "${trees[@]/%//*.hpp}")
if ! clang-format-14 --dry-run --Werror "${formatted[@]}"; then
  failed+=(clang-format)
fi

echo "-- cppcheck"
# cppcheck matches its filters against paths relative to the source tree.
filters=()
for tree in "${cppcheckTrees[@]}"; do
  filters+=("--file-filter=$tree/*")
done
mkdir -p build/cppcheck/release build/cppcheck/fuzz
for preset in release fuzz; do
  if ! cppcheck --project="$databases/$preset/compile_commands.json" "${filters[@]}" \
      --cppcheck-build-dir="build/cppcheck/$preset" \
      --enable=warning,style,performance,portability --inline-suppr --error-exitcode=1 \
      --library=googletest --suppress=missingIncludeSystem -j2 -q \
      --template='{file}:{line}: {severity}: {message} [{id}]'; then
    failed+=("cppcheck ($preset)")
  fi
done

echo "-- clang-tidy"
for preset in release fuzz; do
  mapfile -t sources < <(sourcesOf "$databases/$preset/compile_commands.json")
  if [[ $preset == fuzz ]]; then
    # The release database already covers src/; here only what it lacks.
    mapfile -t sources < <(printf '%s\n' "${sources[@]}" | grep -F "$PWD/fuzz/" || true)
  fi
  [[ ${#sources[@]} -gt 0 ]] || continue
  # clang-tidy counts the warnings it filtered out of system headers; drop that noise.
  if ! printf '%s\n' "${sources[@]}" | xargs -P"$(nproc)" -n1 clang-tidy-14 -p "$databases/$preset" --quiet 2>&1 \
      | { grep -v -E '^[0-9]+ warnings? generated\.$' || true; }; then
    failed+=("clang-tidy ($preset)")
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "static analysis: findings from ${failed[*]}" >&2
  exit 1
fi
echo "static analysis: clang-format, cppcheck and clang-tidy clean"
