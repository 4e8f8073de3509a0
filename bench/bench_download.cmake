# Download throughput of the model library's URL loader against `curl -o`,
# both fetching the same 200 MB file from the local stand-in hub server.
tamboril_bench(bench_download SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_download.cpp LIBS tamboril_library)
if(TARGET bench_download)
  target_compile_definitions(bench_download PRIVATE TAMBORIL_BENCH_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
