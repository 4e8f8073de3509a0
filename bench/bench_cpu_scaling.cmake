# run_step on the decoder stand-in at sizes from a few million to a few
# hundred million parameters, on 1, 2 and all cores.
tamboril_bench(bench_cpu_scaling SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_cpu_scaling.cpp LIBS tamboril_processor)
if(TARGET bench_cpu_scaling)
  add_dependencies(bench_cpu_scaling make_fixtures)
  target_compile_definitions(bench_cpu_scaling PRIVATE TAMBORIL_MAKE_FIXTURES="$<TARGET_FILE:make_fixtures>")
endif()
