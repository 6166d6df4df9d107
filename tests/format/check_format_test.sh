#!/usr/bin/env bash
# scripts/check-format.sh in a scratch repository: only lines changed since .clang-format came
# in are checked (renamed files keep their old lines, untracked files count whole), a slip
# fails with the command that fixes it, and that command fixes exactly those lines.
set -euo pipefail

script="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/check-format.sh"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
export GIT_CONFIG_NOSYSTEM=1 HOME="$dir" GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t
git init -q -b main .
mkdir scripts src
cp "$script" scripts/check-format.sh
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect() {  # expect <status> <what>: runs the check, compares its exit status
  local want=$1 what=$2 got=0
  bash scripts/check-format.sh >out.txt 2>&1 || got=$?
  if [[ $got != "$want" ]]; then fail "$what: status $got, want $want"; cat out.txt; fi
}

# Old code, badly formatted, from before the style file.
printf 'int  old( int a ){return a;}\n' > src/old.cpp
printf 'int  moved( int a ){return a;}\n' > src/moved.cpp
git add -A && git commit -qm old
expect 2 "no .clang-format yet"

printf 'BasedOnStyle: Google\n' > .clang-format
git add -A && git commit -qm style
expect 0 "untouched old lines"

git mv src/moved.cpp src/renamed.cpp && git commit -qm move
expect 0 "a renamed file's old lines"

printf 'int  old( int a ){return a;}\nint fresh(int  b) { return b; }\n' > src/old.cpp
expect 1 "a changed line that is not formatted"
grep -q 'make format' out.txt || fail "the failure names no fix"
grep -q 'fresh' out.txt || fail "the failure does not show the line"

bash scripts/check-format.sh --fix
expect 0 "after --fix"
[[ "$(sed -n 1p src/old.cpp)" == 'int  old( int a ){return a;}' ]] || fail "--fix touched an old line"
[[ "$(sed -n 2p src/old.cpp)" == 'int fresh(int b) { return b; }' ]] || fail "--fix left the new line: $(sed -n 2p src/old.cpp)"
git commit -qam fresh
expect 0 "a committed formatted change"

printf 'int  loose( ){return 0;}\n' > src/new.cpp
expect 1 "an untracked file"
rm src/new.cpp

git clone -q --depth 1 "file://$dir" shallow 2>/dev/null
(cd shallow && bash scripts/check-format.sh >/dev/null 2>&1) && fail "a shallow clone without the base passed" || true

if ((failures)); then exit 1; fi
echo "check-format: all cases passed"
