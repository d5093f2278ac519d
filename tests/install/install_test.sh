#!/usr/bin/env bash
# Installs the built tree as the README says, into $HOME/.local of a fresh
# HOME, then builds and runs programs against it: the README's app.c by the
# README's pkg-config and find_package lines (as C99, warnings as errors),
# and consumer.c by add_subdirectory. Arguments: build dir, source dir,
# make_sample_model, sanitizer flags ("" for none).
set -eu
build=$(cd "$1" && pwd) source=$(cd "$2" && pwd) make_model=$3 sanitize=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home
prefix=$HOME/.local
mkdir -p "$HOME"
# Only the README's lines may lead the tools to the installed copy.
unset PKG_CONFIG_PATH CMAKE_PREFIX_PATH LD_LIBRARY_PATH
export CFLAGS="$sanitize" CXXFLAGS="$sanitize" LDFLAGS="$sanitize"
strict="-std=c99 -Wall -Wextra -pedantic -Werror"

# readme_block REGEX: the README's code block (fenced, or indented by four
# spaces or more after a blank line) with a line that matches REGEX (an awk
# extended regular expression), without its indent.
readme_block() {
  REGEX=$1 awk '
    function add(line) { body = body substr(line, indent + 1) "\n"; if (line ~ ENVIRON["REGEX"]) found = 1 }
    function close_block() { if (found) { printf "%s", body; done = 1; exit } body = ""; inside = 0 }
    fenced { if ($0 ~ /^ *```/) { fenced = 0; close_block() } else add($0); next }
    /^ *```/ { close_block(); fenced = inside = 1; match($0, /^ */); indent = RLENGTH; next }
    /^    / && (inside || blank) { if (!inside) { inside = 1; match($0, /^ */); indent = RLENGTH } add($0); next }
    { if (inside) close_block(); blank = ($0 ~ /^ *$/) }
    END { if (!done && found) { printf "%s", body; done = 1 } if (!done) exit 1 }
  ' "$source/README.md" || { echo "README.md: no code block has a line matching: $1" >&2; exit 1; }
}

# run_in DIR: runs DIR/lines.sh in DIR, its output to DIR.log (shown if it fails).
run_in() {
  (cd "$1" && bash -eu lines.sh) >"$1.log" 2>&1 || { cat "$1.log"; echo "failed in $1: $(cat "$1/lines.sh")"; exit 1; }
}

# The install line, where build-release is the build tree under test.
mkdir "$work/install"
readme_block 'cmake --install build-release --prefix "\$HOME/\.local"' >"$work/install/lines.sh"
ln -s "$build" "$work/install/build-release"
run_in "$work/install"
for f in include/zv_lumarin.h lib/libzv_lumarin.so lib/libzv_lumarin.so.1 lib/libzv_lumarin.so.1.1.0 \
         lib/pkgconfig/zv_lumarin.pc lib/cmake/zv_lumarin/zv_lumarinConfig.cmake bin/lumarin_demo; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
# Only the public interface: no static library, no internal header.
if find "$prefix" -name '*.a' -o -name '*.h' ! -name zv_lumarin.h | grep .; then
  echo "installed beyond the public interface"; exit 1
fi
# The one program is the demonstration (the README says how to get a model
# for it: make_sample_model stays in the build tree).
[ "$(ls "$prefix/bin")" = lumarin_demo ] || { echo "bin/ holds more than lumarin_demo:" $(ls "$prefix/bin"); exit 1; }
[ "$(readlink "$prefix/lib/libzv_lumarin.so")" = libzv_lumarin.so.1 ]
objdump -p "$prefix/lib/libzv_lumarin.so.1.1.0" | grep -q 'SONAME *libzv_lumarin.so.1$'

"$make_model" "$work/model.bin" >/dev/null

# The README's program must print the demonstration's matches.
readme_block '#include <zv_lumarin\.h>' >"$work/app.c"
audio=$source/tests/data/engine/sample.wav
"$prefix/bin/lumarin_demo" -model_path "$work/model.bin" -audio_path "$audio" -phrase "hello world" |
  sed -n 's/^start \([^ ]*\) s  end \([^ ]*\) s  probability \(.*\)$/\1-\2 s  \3/p' >"$work/demo.txt"
[ -s "$work/demo.txt" ] || { echo "the demonstration found no match"; exit 1; }
check_app() {  # name, program
  "$2" "$work/model.bin" "$audio" "hello world" >"$work/app.txt" || { echo "$1: app failed"; exit 1; }
  cmp -s "$work/demo.txt" "$work/app.txt" || { echo "$1: app printed"; cat "$work/app.txt"; exit 1; }
  echo "$1: app printed the demonstration's $(wc -l <"$work/app.txt") matches"
}

# pkg-config: the README's lines, with cc given the strict flags first.
mkdir "$work/pc" && cp "$work/app.c" "$work/pc/"
{ echo "cc() { command cc $strict $sanitize \"\$@\"; }"; readme_block 'pkg-config --cflags'; } >"$work/pc/lines.sh"
run_in "$work/pc"
check_app pkg-config "$work/pc/app"

# find_package: the README's CMakeLists.txt and lines.
mkdir "$work/fp" && cp "$work/app.c" "$work/fp/"
readme_block 'find_package\(zv_lumarin' >"$work/fp/CMakeLists.txt"
readme_block 'cmake -S \. -B build( |$)' >"$work/fp/lines.sh"
CFLAGS="$strict $sanitize" run_in "$work/fp"
check_app find_package "$work/fp/build/app"

# add_subdirectory: consumer.c, which also checks the version and an index's size.
cmake -S "$source/tests/install/add_subdirectory" -B "$work/as" -DZV_SOURCE_DIR="$source" >"$work/as.log"
cmake --build "$work/as" -j "${JOBS:-$(nproc)}" >>"$work/as.log" 2>&1 || { cat "$work/as.log"; exit 1; }
out=$("$work/as/consumer" "$work/model.bin")
case $out in
  "zv_lumarin 1.1.0: 4960 index bytes,"*) echo "add_subdirectory: $out" ;;
  *) echo "add_subdirectory printed: $out"; exit 1 ;;
esac
