# Every third-party component Tamboril builds on. The wheels come from
# scripts/setup (pinned, into .deps/py); the rest are Debian packages.

set(TAMBORIL_DEPS_DIR "${CMAKE_SOURCE_DIR}/.deps/py" CACHE PATH "Folder holding the pinned wheels")
if(NOT EXISTS "${TAMBORIL_DEPS_DIR}/mlx/share/cmake/MLX/MLXConfig.cmake")
  message(FATAL_ERROR "MLX not found under ${TAMBORIL_DEPS_DIR}: run scripts/setup first")
endif()

# MLX (CPU backend) through the wheel's own CMake config.
find_package(MLX 0.32.4 EXACT CONFIG REQUIRED
  PATHS "${TAMBORIL_DEPS_DIR}/mlx/share/cmake/MLX" NO_DEFAULT_PATH)

# The BLAS under MLX's matrix products. The wheel's libmlx.so calls
# cblas_sgemm, and the wheel bundles the unoptimised reference BLAS for it.
# Debian's BLIS (pthreads build) takes its place: src/platform links it
# directly into every binary that runs MLX (tamboril_mlx), so the dynamic
# linker finds its cblas_sgemm ahead of the bundled one.
set(TAMBORIL_BLIS_DIR "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/blis-pthread")
find_file(TAMBORIL_BLIS_LIBRARY libblis.so.4 PATHS "${TAMBORIL_BLIS_DIR}" NO_DEFAULT_PATH)
find_path(TAMBORIL_BLIS_INCLUDE_DIR blis.h PATHS "/usr/include/${CMAKE_LIBRARY_ARCHITECTURE}/blis-pthread"
          NO_DEFAULT_PATH)
if(NOT TAMBORIL_BLIS_LIBRARY OR NOT TAMBORIL_BLIS_INCLUDE_DIR)
  message(FATAL_ERROR "BLIS (pthreads) not found: run scripts/setup first")
endif()
add_library(Blis::Blis SHARED IMPORTED GLOBAL)
set_target_properties(Blis::Blis PROPERTIES IMPORTED_LOCATION "${TAMBORIL_BLIS_LIBRARY}"
                                            INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${TAMBORIL_BLIS_INCLUDE_DIR}")
# A library that must stay on the link line of every executable even when
# the executable calls none of its functions itself.
set(CMAKE_LINK_LIBRARY_USING_NO_AS_NEEDED "LINKER:--push-state,--no-as-needed" "<LINK_ITEM>" "LINKER:--pop-state")
set(CMAKE_LINK_LIBRARY_USING_NO_AS_NEEDED_SUPPORTED TRUE)

# LiteRT: the wheel ships the library only; our declarations live in src/style.
set(TAMBORIL_LITERT_LIBRARY "${TAMBORIL_DEPS_DIR}/ai_edge_litert/libLiteRt.so")
if(NOT EXISTS "${TAMBORIL_LITERT_LIBRARY}")
  message(FATAL_ERROR "libLiteRt.so not found under ${TAMBORIL_DEPS_DIR}: run scripts/setup first")
endif()
add_library(LiteRt::LiteRt SHARED IMPORTED GLOBAL)
set_target_properties(LiteRt::LiteRt PROPERTIES IMPORTED_LOCATION "${TAMBORIL_LITERT_LIBRARY}")

find_package(PkgConfig REQUIRED)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
pkg_check_modules(SAMPLERATE REQUIRED IMPORTED_TARGET samplerate)
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gio-2.0)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(SENTENCEPIECE REQUIRED IMPORTED_TARGET sentencepiece)

find_package(absl CONFIG REQUIRED)
find_package(FlatBuffers CONFIG REQUIRED)  # flatbuffers::flatbuffers, flatbuffers::flatc
find_package(nlohmann_json 3.11 CONFIG REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest CONFIG REQUIRED)
find_package(benchmark CONFIG REQUIRED)
find_package(Boost 1.74 REQUIRED)
include(GoogleTest)
