tamboril_bench(bench_calibration SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_calibration.cpp LIBS tamboril_audio)
