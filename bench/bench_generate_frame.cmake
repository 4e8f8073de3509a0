tamboril_bench(bench_generate_frame SOURCES bench_generate_frame.cpp LIBS tamboril_style)
if(TARGET bench_generate_frame)
  add_dependencies(bench_generate_frame make_generation_fixtures)
  target_compile_definitions(bench_generate_frame PRIVATE
    TAMBORIL_MAKE_GENERATION_FIXTURES="$<TARGET_FILE:make_generation_fixtures>")
endif()
