#!/usr/bin/env bash
# Formats the project's C++ files with clang-format (style in .clang-format).
#
#   scripts/format.sh [--check] [PATH...]
#
# --check changes nothing: it lists the files whose formatting differs and
# exits 1 if there are any. PATHs (files or directories) narrow the run;
# without them it takes every C++ file of the repository that git tracks or
# that is new and not ignored (outside a git checkout: every one below the
# root, less .deps and the build directories). CLANG_FORMAT names the binary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
clang_format=${CLANG_FORMAT:-clang-format}

check=false
paths=()
for arg in "$@"; do
  case "$arg" in
    --check) check=true ;;
    -h | --help)
      sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    -*)
      echo "format.sh: unknown option $arg" >&2
      exit 2
      ;;
    *)
      if [[ ! -e "$arg" ]]; then
        echo "format.sh: no such file or directory: $arg" >&2
        exit 2
      fi
      paths+=("$(realpath --relative-to="$root" "$arg")")
      ;;
  esac
done

if ! command -v "$clang_format" >/dev/null 2>&1; then
  echo "format.sh: $clang_format is not installed (scripts/install-test-packages.sh installs it)" >&2
  exit 2
fi

cd "$root"
patterns=('*.cc' '*.h' '*.cpp' '*.hpp' '*.c')
list_files() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    local specs=() p pattern
    for p in "${paths[@]:-.}"; do
      for pattern in "${patterns[@]}"; do
        # A pathspec's * matches across directories too.
        if [[ -d "$p" ]]; then specs+=("$p/$pattern"); else specs+=("$p"); fi
      done
    done
    git ls-files --cached --others --exclude-standard -- "${specs[@]}" | sort -u
  else
    local names=() pattern
    for pattern in "${patterns[@]}"; do names+=(-o -name "$pattern"); done
    find "${paths[@]:-.}" \( -path ./.deps -o -path './build*' \) -prune -o -type f \
      \( "${names[@]:1}" \) -print | sed 's|^\./||' | sort -u
  fi
}

files=()
while IFS= read -r f; do
  # Tracked files deleted in the work tree are listed too.
  [[ -f "$f" ]] && files+=("$f")
done < <(list_files)
if ((${#files[@]} == 0)); then
  echo "format.sh: no C++ files under ${paths[*]:-the repository}" >&2
  exit 2
fi

if ! $check; then
  printf '%s\0' "${files[@]}" | xargs -0 "$clang_format" -i
  exit 0
fi

unformatted=()
for f in "${files[@]}"; do
  if ! "$clang_format" --dry-run --Werror "$f" >/dev/null 2>&1; then unformatted+=("$f"); fi
done
if ((${#unformatted[@]} > 0)); then
  echo "Not formatted (run scripts/format.sh):"
  printf '  %s\n' "${unformatted[@]}"
  exit 1
fi
echo "format check: ${#files[@]} files formatted"
