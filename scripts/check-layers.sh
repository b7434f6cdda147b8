#!/usr/bin/env bash
# Checks that code uses only the layers below it: every #include in the source folders, and
# every library a folder's CMake files link. Needs no build; fails with one line per fault.
#
#   bash scripts/check-layers.sh [ROOT]       # ROOT: the repository (default: this one)
#
# The rules are the table below, lowest layer first. A row names a folder and what its files
# may include: folders (anything in them) or single files. Its own folder is always allowed;
# "*" allows everything. A library belongs to the folder whose CMake files add it, and a
# folder may link the libraries of the folders it may include from (a single file allows
# its folder's libraries).
set -euo pipefail

LAYERS='
platform   platform
serial     platform
transfer   platform serial
bht        platform serial/byte_buffer.h transfer
block      platform serial/byte_buffer.h transfer
ymodem     platform serial/byte_buffer.h transfer
xmodem     platform serial/byte_buffer.h transfer
engines    platform serial transfer bht block ymodem xmodem
control    platform serial transfer engines/engine_factory.h
ocx        platform serial transfer bht block ymodem xmodem engines control resources
cli        platform serial transfer bht block ymodem xmodem engines control testing
resources  resources
testing    *
tests      *
bench      *
'

root=$(cd "${1:-$(dirname "$0")/..}" && pwd)
cd "$root"
set -f  # the table's "*" and CMake's generator expressions are words, not patterns

declare -A allowed=()
for_row() { printf '%s\n' "$LAYERS" | grep -v '^[[:space:]]*$'; }
while read -r layer rest; do
  allowed[$layer]="$layer $rest"
done < <(for_row)

# Whether the layer of a file may use target (a repository path such as "serial/x.h").
may_include() {  # layer target
  local entry
  for entry in ${allowed[$1]}; do
    [ "$entry" = "*" ] && return 0
    [ "$entry" = "$2" ] && return 0
    [ "${2%%/*}" = "$entry" ] && return 0
  done
  return 1
}

# Whether the layer may link the libraries of folder: it may include something there.
may_link() {  # layer folder
  local entry
  for entry in ${allowed[$1]}; do
    [ "$entry" = "*" ] && return 0
    [ "${entry%%/*}" = "$2" ] && return 0
  done
  return 1
}

failures=0
fail() {
  echo "$*" >&2
  failures=$((failures + 1))
}

# --- includes ------------------------------------------------------------------------------
# The repository path an include names, or nothing for a system or generated header: a name
# next to the including file first, then a name from the repository root.
resolve() {  # including-file included-name
  local dir path
  dir=${1%/*}
  if [ -e "$dir/$2" ]; then
    path="$dir/$2"
  elif [ -e "$2" ] || [ -n "${allowed[${2%%/*}]+set}" ]; then
    path=$2
  else
    return 0
  fi
  case /$path/ in
    */./* | */../* | *//*) realpath -m --relative-to="$root" "$path" ;;
    *) printf '%s\n' "$path" ;;
  esac
}

folders=()
for layer in "${!allowed[@]}"; do [ -d "$layer" ] && folders+=("$layer"); done
includes=0
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  text=${rest#*:}
  [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*([<\"])([^\">]+) ]] || continue
  name=${BASH_REMATCH[2]}
  [ "${BASH_REMATCH[1]}" = "<" ] && angled=1 || angled=0
  # Angle brackets name system headers, unless the first part is one of our folders.
  if [ $angled -eq 1 ] && [ -z "${allowed[${name%%/*}]+set}" ]; then continue; fi
  target=$(resolve "$file" "$name")
  [ -z "$target" ] && continue
  includes=$((includes + 1))
  layer=${file%%/*}
  target_layer=${target%%/*}
  if [ -z "${allowed[$target_layer]+set}" ] && [ "$target_layer" != "$layer" ]; then
    fail "$file:$line: includes \"$name\" from $target_layer/, a folder the layer table does not know"
  elif ! may_include "$layer" "$target"; then
    fail "$file:$line: includes \"$name\": $layer/ may include only: ${allowed[$layer]}"
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' \
           --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.cc' \
           --include='*.inl' --include='*.rc' "${folders[@]}" | sort -t: -k1,1 -k2,2n)

# --- libraries -----------------------------------------------------------------------------
cmake_files() {  # folder: its CMake files, comments removed, on one line
  find "$1" \( -name CMakeLists.txt -o -name '*.cmake' \) -type f -print0 |
    xargs -0 -r cat | sed 's/#.*//' | tr '\n' ' '
}
declare -A owner=()  # library -> folder
for layer in "${folders[@]}"; do
  while read -r library; do
    [ -n "$library" ] && owner[$library]=$layer
  done < <(cmake_files "$layer" | grep -oE 'add_library\([[:space:]]*[A-Za-z0-9_.+-]+' |
             sed -E 's/add_library\([[:space:]]*//')
done
links=0
for layer in "${folders[@]}"; do
  while read -r call; do
    [ -z "$call" ] && continue
    set -- $call
    target=$1
    shift
    for item in "$@"; do
      folder=${owner[$item]:-}
      [ -z "$folder" ] && continue  # a system library, a keyword, a flag
      links=$((links + 1))
      if ! may_link "$layer" "$folder"; then
        fail "$layer/ CMake: $target links $item (from $folder/): $layer/ may use only: ${allowed[$layer]}"
      fi
    done
  done < <(cmake_files "$layer" | grep -oE 'target_link_libraries\([^)]*\)' |
             sed -E 's/target_link_libraries\(//; s/\)$//')
done

if [ $failures -gt 0 ]; then
  echo "layer check: $failures fault(s) in $includes includes and $links links" >&2
  exit 1
fi
echo "layer check: $includes includes and $links links keep to the layers"
