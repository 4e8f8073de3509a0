tamboril_bench(bench_quantize SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_quantize.cpp
  LIBS tamboril_style tamboril_style_fixtures)
