# Build helpers shared by every folder.
#
# Driver code (support/ and the four driver folders) is compiled twice from the same
# sources: into a host static library (tests, sanitizers, fuzzing) and into a firmware
# object library for x86_64-unknown-windows, which vesk_firmware_image() links into a
# PE32+ boot-service driver with lld-link.

# The warnings every host target compiles with: libraries, vesk, tests and benchmarks.
set(VESK_HOST_WARNINGS -Wall -Wextra -Wno-unused-parameter)
set(VESK_DRIVER_HOST_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics ${VESK_HOST_WARNINGS})
# Firmware objects get these flags and no others (see cmake/firmware-objects/). General
# registers only: no SSE, MMX or x87, whose state the firmware that starts an image need
# not have enabled. Size-optimised (-Oz, no jump tables); the driver components are also
# compiled for link-time optimisation, so lld-link optimises each image as a whole. Hot
# paths are not set apart: token reads measure as fast as with -O2 (the PCD benchmarks run
# on the linked image too), and without vector registers the print loops are plain
# character loops either way.
set(VESK_FIRMWARE_FLAGS
    --target=x86_64-unknown-windows -ffreestanding -fno-exceptions -fno-rtti
    -fno-threadsafe-statics -fno-stack-protector -fno-stack-check -mno-red-zone -mno-stack-arg-probe
    -mgeneral-regs-only -fno-asynchronous-unwind-tables -ffunction-sections -fdata-sections -Oz
    -fno-jump-tables -Wall -Wextra -Wno-unused-parameter)

# VESK_WERROR: warnings are errors, in host code and firmware objects alike (for CI).
if(VESK_WERROR)
  add_compile_options("$<$<NOT:$<BOOL:$<TARGET_PROPERTY:VESK_FIRMWARE>>>:-Werror>")
  list(APPEND VESK_FIRMWARE_FLAGS -Werror)
endif()

# Host code gets the sanitizers when asked; firmware objects never do (they are marked
# with the VESK_FIRMWARE target property).
if(VESK_SANITIZE)
  set(_vesk_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options("$<$<NOT:$<BOOL:$<TARGET_PROPERTY:VESK_FIRMWARE>>>:${_vesk_san}>")
  add_link_options(-fsanitize=address,undefined)
endif()
# VESK_FUZZ_ENGINE: the link arguments of an outside fuzzing engine, as OSS-Fuzz and
# ClusterFuzzLite hand them over in $LIB_FUZZING_ENGINE (.clusterfuzzlite/build.sh). The
# compile flags, sanitizers and the fuzzer-no-link instrumentation included, then come from
# CFLAGS and CXXFLAGS as the engine sets them; the fuzz targets link the engine (in place of
# -fsanitize=fuzzer), ctest does not run them, and vesk-fuzz-targets builds them all.
set(VESK_FUZZ_ENGINE "" CACHE STRING "Link arguments of an outside fuzzing engine (LIB_FUZZING_ENGINE)")
if(VESK_FUZZ_ENGINE AND (VESK_LIBFUZZER OR VESK_SANITIZE))
  message(FATAL_ERROR "VESK_FUZZ_ENGINE takes its sanitizers and instrumentation from CFLAGS and "
                      "CXXFLAGS; leave VESK_LIBFUZZER and VESK_SANITIZE off")
endif()
# With libFuzzer every host object carries the coverage instrumentation, so a fuzz target
# is guided by the parsers it exercises in the libraries, not only by its own file; the
# engine itself is linked into the fuzz targets alone (vesk_test_dir).
if(VESK_LIBFUZZER)
  add_compile_options("$<$<NOT:$<BOOL:$<TARGET_PROPERTY:VESK_FIRMWARE>>>:-fsanitize=fuzzer-no-link>")
endif()

# A fuzzing engine's build makes no image (it builds vesk-fuzz-targets alone), so its
# toolchain need not carry lld-link.
if(VESK_FUZZ_ENGINE)
  find_program(VESK_LLD_LINK NAMES lld-link lld-link-14)
else()
  find_program(VESK_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
endif()

# vesk_firmware_objects(NAME <target> SOURCES <files>... [INCLUDES <dirs>...] [LTO]
#                       [OPTIONS <options>...])
# An object library of firmware code, compiled with VESK_FIRMWARE_FLAGS only (and the
# OPTIONS given, for test images). LTO makes bitcode objects for a link-time optimised
# image; without it the objects are machine code.
function(vesk_firmware_objects)
  cmake_parse_arguments(VESK_FW "LTO" "NAME" "SOURCES;INCLUDES;OPTIONS" ${ARGN})
  add_subdirectory(${PROJECT_SOURCE_DIR}/cmake/firmware-objects ${CMAKE_CURRENT_BINARY_DIR}/${VESK_FW_NAME})
endfunction()

# vesk_driver_component(NAME <name> DIR <dir> [DEPS <components>...] [FIRMWARE_ONLY])
# Globs <dir>/*.cpp (not recursive) and makes vesk_<name> (host) and vesk_<name>_fw
# (firmware objects). Files named *-firmware.cpp go into the firmware build only,
# files named *-host.cpp into the host build only. FIRMWARE_ONLY: no host library (code
# that only ever runs on firmware, such as the firmware probe).
function(vesk_driver_component)
  cmake_parse_arguments(A "FIRMWARE_ONLY" "NAME;DIR" "DEPS" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS ${A_DIR}/*.cpp)
  set(_host ${_all})
  set(_fw ${_all})
  list(FILTER _host EXCLUDE REGEX "-firmware\\.cpp$")
  list(FILTER _fw EXCLUDE REGEX "-host\\.cpp$")
  if(A_FIRMWARE_ONLY)
    set(_host)
  endif()
  if(_host)
    add_library(vesk_${A_NAME} STATIC ${_host})
    set(_kind PUBLIC)
  else()
    add_library(vesk_${A_NAME} INTERFACE)
    set(_kind INTERFACE)
  endif()
  target_include_directories(vesk_${A_NAME} ${_kind} ${PROJECT_SOURCE_DIR})
  if(_host)
    target_compile_options(vesk_${A_NAME} PRIVATE ${VESK_DRIVER_HOST_FLAGS})
  endif()
  foreach(_d ${A_DEPS})
    target_link_libraries(vesk_${A_NAME} ${_kind} vesk_${_d})
  endforeach()
  if(_fw)
    vesk_firmware_objects(NAME vesk_${A_NAME}_fw SOURCES ${_fw} LTO)
  endif()
endfunction()

# vesk_firmware_image(NAME <image-name> ENTRY <symbol> [SUBSYSTEM <subsystem>]
#                     COMPONENTS <components>... [DIR <folder>] [LINK_OPTIONS <options>...]
#                     [LINK_INPUTS <files>...])
# Links build/efi/<image-name>.efi: a PE32+ EFI boot-service driver (or the SUBSYSTEM
# given, such as efi_application), no imports, base
# relocations kept (the loader may place it anywhere). Reproducible (/Brepro: no link
# time in the headers). Sections are page-aligned, so that a platform can protect them page
# by page (code read-only, constants and data not executable); in the file they are
# 32-byte aligned, as firmware images commonly are, instead of the 512 bytes of the PE
# default. The link arguments are kept in build/efi-link/<image-name>.rsp (for tests that
# link the image again) and the link map, which shows where the bytes go, in
# build/efi-link/<image-name>.map. DIR puts the image elsewhere than build/efi/ (test
# images that break the rules the shipped ones keep); LINK_OPTIONS and LINK_INPUTS add
# linker options and files (an import library) after the standard ones.
function(vesk_firmware_image)
  cmake_parse_arguments(A "" "NAME;ENTRY;SUBSYSTEM;DIR" "COMPONENTS;LINK_OPTIONS;LINK_INPUTS" ${ARGN})
  if(NOT A_DIR)
    set(A_DIR ${VESK_EFI_DIR})
  endif()
  if(NOT A_SUBSYSTEM)
    set(A_SUBSYSTEM efi_boot_service_driver)
  endif()
  set(_objs)
  set(_deps)
  foreach(_c ${A_COMPONENTS})
    if(TARGET vesk_${_c}_fw)
      list(APPEND _objs $<TARGET_OBJECTS:vesk_${_c}_fw>)
      list(APPEND _deps vesk_${_c}_fw)
    endif()
  endforeach()
  set(_out ${A_DIR}/${A_NAME}.efi)
  set(_rsp ${CMAKE_BINARY_DIR}/efi-link/${A_NAME}.rsp)
  set(_map ${CMAKE_BINARY_DIR}/efi-link/${A_NAME}.map)
  set(_flags /nologo /subsystem:${A_SUBSYSTEM} /entry:${A_ENTRY} /nodefaultlib /dynamicbase
             /opt:ref /opt:icf /Brepro /filealign:32 /machine:x64 ${A_LINK_OPTIONS})
  list(JOIN _flags "\n" _flag_lines)
  set(_inputs ${_objs} ${A_LINK_INPUTS})
  file(GENERATE OUTPUT ${_rsp} CONTENT "${_flag_lines}\n\"$<JOIN:${_inputs},\"\n\">\"\n")
  add_custom_command(
    OUTPUT ${_out}
    BYPRODUCTS ${_map}
    COMMAND ${VESK_LLD_LINK} @${_rsp} /out:${_out} /map:${_map}
    DEPENDS ${_deps} ${_objs} ${_rsp} ${A_LINK_INPUTS}
    COMMAND_EXPAND_LISTS
    COMMENT "Linking firmware image ${A_NAME}.efi"
    VERBATIM)
  add_custom_target(${A_NAME} ALL DEPENDS ${_out})
endfunction()

# vesk_test_label(<var>): the ctest label of the current test folder, its path under tests/
# with dashes for slashes (tests/host/browser gives host-browser), so that
# `ctest -L <label>` runs that folder's tests.
function(vesk_test_label OUT)
  file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "-" _label "${_rel}")
  set(${OUT} ${_label} PARENT_SCOPE)
endfunction()

# vesk_test_dir(NAME <exe> LIBS <libs>...)
# One GoogleTest executable from every *-test.cpp of the current folder (linked with the
# test doubles of tests/doubles), and one fuzz
# target per fuzz-*.cpp. A fuzz target defines LLVMFuzzerTestOneInput; in the normal
# build it is linked with a replay driver and run by ctest over its seed corpus
# (corpus/<target>/) plus a fixed set of generated inputs. With VESK_LIBFUZZER it is a
# libFuzzer binary and ctest gives it a short run.
function(vesk_test_dir)
  cmake_parse_arguments(A "" "NAME" "LIBS" ${ARGN})
  vesk_test_label(_label)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*-test.cpp)
  file(GLOB _helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*-fixture.cpp)
  if(_tests)
    add_executable(${A_NAME} ${_tests} ${_helpers})
    # A fault reported during a test fails it (tests/doubles/fault-reports.h).
    target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} vesk_test_doubles vesk_fault_listener GTest::gtest
                                            GTest::gtest_main GTest::gmock)
    target_compile_options(${A_NAME} PRIVATE ${VESK_HOST_WARNINGS})
    target_include_directories(${A_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    target_compile_definitions(${A_NAME} PRIVATE VESK_BUILD_DIR="${CMAKE_BINARY_DIR}"
                                                 VESK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    # NO_PRETTY_VALUES: a parameterised test is named by its case name (or index), never by
    # a print of its parameter, which for a record is its bytes, pointers included.
    gtest_discover_tests(${A_NAME} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 300 LABELS ${_label})
  endif()
  file(GLOB _fuzz CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz-*.cpp)
  foreach(_f ${_fuzz})
    get_filename_component(_n ${_f} NAME_WE)
    set(_t ${A_NAME}-${_n})
    add_executable(${_t} ${_f} ${_helpers})
    # Fixtures may use GoogleTest assertions; the library (without its main) links in.
    target_link_libraries(${_t} PRIVATE ${A_LIBS} vesk_test_doubles GTest::gtest GTest::gmock)
    target_compile_options(${_t} PRIVATE ${VESK_HOST_WARNINGS})
    target_include_directories(${_t} PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    target_compile_definitions(${_t} PRIVATE VESK_BUILD_DIR="${CMAKE_BINARY_DIR}"
                                             VESK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    set(_corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${_n})
    file(MAKE_DIRECTORY ${_corpus})
    if(VESK_FUZZ_ENGINE)
      # The engine's own main; its driver script finds the targets and their seeds in the
      # list written at the end of the configure (fuzz-targets.txt).
      separate_arguments(_engine UNIX_COMMAND "${VESK_FUZZ_ENGINE}")
      target_link_libraries(${_t} PRIVATE ${_engine})
      add_dependencies(vesk-fuzz-targets ${_t})
      set_property(GLOBAL APPEND PROPERTY VESK_FUZZ_TARGET_LIST "${_t} ${_corpus} ${_n}")
      continue()
    endif()
    if(VESK_LIBFUZZER)
      target_compile_options(${_t} PRIVATE -fsanitize=fuzzer)
      target_link_options(${_t} PRIVATE -fsanitize=fuzzer)
      # New inputs go to a working folder in the build tree; the committed seeds are read only.
      set(_work ${CMAKE_CURRENT_BINARY_DIR}/corpus-work/${_n})
      file(MAKE_DIRECTORY ${_work})
      # A fixed seed makes the run repeatable: a slower machine walks a prefix of the same
      # input sequence, so CI does not depend on what a random run happens to find.
      add_test(NAME ${_t} COMMAND ${_t} -seed=1 -max_total_time=15 -rss_limit_mb=2048 -timeout=10
                                   -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/ ${_work} ${_corpus})
    else()
      target_sources(${_t} PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz-replay.cpp)
      add_test(NAME ${_t} COMMAND ${_t} ${_corpus})
    endif()
    set_tests_properties(${_t} PROPERTIES TIMEOUT 300 LABELS "fuzz;${_label}")
  endforeach()
endfunction()

# vesk_benchmark(NAME <exe> SOURCES <files> LIBS <libs>...): built when Google Benchmark is
# present; run by hand (see the README), never by ctest.
function(vesk_benchmark)
  cmake_parse_arguments(A "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(${A_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${A_NAME} PRIVATE ${VESK_HOST_WARNINGS})
endfunction()
