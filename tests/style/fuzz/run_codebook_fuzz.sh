#!/bin/sh
# Builds the codebook-extraction fuzzer with clang (libFuzzer + ASan + UBSan)
# and runs it for a bounded time. Any crash, leak, timeout or sanitizer report
# fails the run.
# usage: run_codebook_fuzz.sh <source dir> <schema include dir> <work dir> [seconds]
set -eu
SRC=$1
GEN=$2
WORK=$3
SECONDS_TO_RUN=${4:-60}
CXX=${FUZZ_CXX:-clang++-14}
mkdir -p "$WORK/corpus"
FLAGS="-std=c++20 -O1 -g -fno-omit-frame-pointer -I$SRC/src -I$SRC/tools -I$GEN"
SOURCES="$SRC/src/style/rvq_codebooks.cpp $SRC/src/style/tflite_file.cpp \
  $SRC/tools/style/tflite_builder.cpp $SRC/tools/style/style_fixtures.cpp"
$CXX $FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  $SOURCES "$SRC/tests/style/fuzz/rvq_codebooks_fuzz.cpp" -o "$WORK/rvq_codebooks_fuzz"
$CXX $FLAGS "$SRC/tools/style/tflite_builder.cpp" "$SRC/tools/style/style_fixtures.cpp" \
  "$SRC/tests/style/fuzz/make_seeds.cpp" -o "$WORK/make_seeds"
"$WORK/make_seeds" "$WORK/corpus"
cd "$WORK"
exec ./rvq_codebooks_fuzz -max_total_time="$SECONDS_TO_RUN" -timeout=20 -rss_limit_mb=4096 \
  -max_len=4096 -print_final_stats=1 corpus
