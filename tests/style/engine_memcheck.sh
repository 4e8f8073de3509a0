#!/bin/sh
# Engine construction, asset loading, a quantise/dequantise round trip and
# destruction under a memory checker; fails on any leak or invalid access.
#   engine_memcheck.sh valgrind <tonalis_probe> <make_style_fixtures> <suppressions>
#   engine_memcheck.sh asan <source dir> <work dir>
#     (builds tonalis_probe with AddressSanitizer in <work dir>/tree first)
set -eu
MODE=$1
shift

make_resources() {  # <make_style_fixtures> <root>
  mkdir -p "$2/tonalis"
  "$1" "$2/tonalis"
  printf 'warm piano\nbright synth lead\njazz drums with brushes\nambient pads\n' > "$2/corpus.txt"
  spm_train --input="$2/corpus.txt" --model_prefix="$2/tonalis/spm" --vocab_size=30 \
    --model_type=char --character_coverage=1.0 --num_threads=1 --hard_vocab_limit=false \
    --minloglevel=2 > /dev/null 2>&1
}

ROOT=$(mktemp -d "${TMPDIR:-/tmp}/tamboril_memcheck_XXXXXX")
trap 'rm -rf "$ROOT"' EXIT

case "$MODE" in
  valgrind)
    PROBE=$1 FIXTURES=$2 SUPP=$3
    make_resources "$FIXTURES" "$ROOT"
    valgrind --quiet --leak-check=full --errors-for-leak-kinds=definite,indirect,possible \
      --error-exitcode=3 --suppressions="$SUPP" "$PROBE" load "$ROOT" tonalis > "$ROOT/out.txt"
    ;;
  asan)
    SRC=$1 WORK=$2
    mkdir -p "$WORK"
    cmake -S "$SRC" -B "$WORK/tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DTAMBORIL_SANITIZE=address > "$WORK/configure.log" 2>&1
    cmake --build "$WORK/tree" -j2 --target tonalis_probe make_style_fixtures \
      > "$WORK/build.log" 2>&1
    make_resources "$WORK/tree/tools/style/make_style_fixtures" "$ROOT"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:exitcode=3 \
      "$WORK/tree/tools/style/tonalis_probe" load "$ROOT" tonalis > "$ROOT/out.txt"
    ;;
  *)
    echo "unknown mode $MODE" >&2
    exit 2
    ;;
esac
grep -q "init_assets=true codebooks=true" "$ROOT/out.txt"
echo "memory check ($MODE) passed"
