#!/usr/bin/env bash
# The formatting check of `make test`: every C/C++ line changed since the commit that brought
# in .clang-format (renames followed, so moved code counts as unchanged) must be as
# clang-format 14 writes it; new files not yet added to git are checked whole. Lines nobody
# has touched since then are left as they are. With --fix the same lines are reformatted in
# place instead (`make format`).
#
# Written here rather than with git-clang-format: that tool diffs without rename detection,
# so a moved file would count as all new.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
fix=0
[[ "${1:-}" == --fix ]] && fix=1

binary=clang-format-14
for tool in "$binary" clang-format-diff-14 git; do
  command -v "$tool" >/dev/null || { echo "check-format: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 2; }
done
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "check-format: not a git checkout, so there is no base to compare with" >&2
  exit 2
fi

# The base: the first commit that added .clang-format. In a shallow clone that commit may be
# cut off (the shallow boundary seems to add every file), so the base is not known there.
base=$(git log --diff-filter=A --format=%H -- .clang-format | tail -n 1)
if [[ -z "$base" ]]; then
  echo "check-format: .clang-format is not committed yet" >&2
  exit 2
fi
shallow=$(git rev-parse --git-path shallow)
if [[ -f "$shallow" ]] && grep -qx "$base" "$shallow"; then
  echo "check-format: this clone is shallow and ends before .clang-format came in; run: git fetch --unshallow" >&2
  exit 2
fi

exts='.*\.(c|cc|cpp|cxx|h|hh|hpp)'
changed_lines() {
  git diff -U0 -M --no-color --no-ext-diff "$base" -- \
    '*.c' '*.cc' '*.cpp' '*.cxx' '*.h' '*.hh' '*.hpp'
}
mapfile -t untracked < <(git ls-files --others --exclude-standard -- \
  '*.c' '*.cc' '*.cpp' '*.cxx' '*.h' '*.hh' '*.hpp')

if ((fix)); then
  changed_lines | clang-format-diff-14 -p1 -regex "$exts" -binary "$binary" -i
  ((${#untracked[@]} == 0)) || "$binary" -i "${untracked[@]}"
  exit 0
fi

out=$(changed_lines | clang-format-diff-14 -p1 -regex "$exts" -binary "$binary")
for f in "${untracked[@]+"${untracked[@]}"}"; do
  out+=$("$binary" "$f" | diff -u --label "a/$f" --label "b/$f" "$f" - || true)
done
if [[ -n "$out" ]]; then
  printf '%s\n' "$out" | head -n 80 >&2
  echo >&2
  echo "check-format: the lines above are not formatted as .clang-format says (changed since ${base:0:12})." >&2
  echo "check-format: fix them with: make format   (or: scripts/check-format.sh --fix)" >&2
  exit 1
fi
echo "check-format: changed lines since ${base:0:12} are formatted"
