#!/bin/sh
# Engine construction, asset loading, a quantise/dequantise round trip and
# destruction under a memory checker; fails on any leak or invalid access.
#   engine_memcheck.sh valgrind <tonalis_probe> <make_style_fixtures> <suppressions>
#   engine_memcheck.sh asan <tonalis_probe> <make_style_fixtures>
#     (both built with AddressSanitizer)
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
    PROBE=$1 FIXTURES=$2
    make_resources "$FIXTURES" "$ROOT"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:exitcode=3 \
      "$PROBE" load "$ROOT" tonalis > "$ROOT/out.txt"
    ;;
  *)
    echo "unknown mode $MODE" >&2
    exit 2
    ;;
esac
grep -q "init_assets=true codebooks=true" "$ROOT/out.txt"
echo "memory check ($MODE) passed"
