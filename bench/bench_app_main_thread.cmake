tamboril_bench(bench_app_main_thread SOURCES bench_app_main_thread.cpp LIBS nlohmann_json::nlohmann_json)
if(TARGET bench_app_main_thread)
  add_dependencies(bench_app_main_thread tamboril make_fixtures bundle)
  target_include_directories(bench_app_main_thread PRIVATE ${CMAKE_SOURCE_DIR}/tests/app)
  target_compile_definitions(bench_app_main_thread PRIVATE
    TAMBORIL_APP_PATH="$<TARGET_FILE:tamboril>"
    TAMBORIL_MAKE_FIXTURES="$<TARGET_FILE:make_fixtures>"
    TAMBORIL_SOURCE_DIR_PATH="${CMAKE_SOURCE_DIR}")
endif()
