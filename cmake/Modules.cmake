# Sources named *_<isa>.cpp are compiled with that instruction set only;
# the rest of the program stays baseline x86-64 and picks kernels at run time.
function(pel_isa_flags sources)
  foreach(src IN LISTS sources)
    if(src MATCHES "_sse2\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-msse2")
    elseif(src MATCHES "_sse41\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-msse4.1")
    elseif(src MATCHES "_pclmul\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-msse4.1;-mpclmul")
    elseif(src MATCHES "_vpclmul\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-msse4.1;-mpclmul;-mavx512f;-mvpclmulqdq")
    elseif(src MATCHES "_avx\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-mavx")
    elseif(src MATCHES "_avx512bw\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-mavx512f;-mavx512bw")
    elseif(src MATCHES "_avx512\\.cpp$")
      # AVX-512 brings fused multiply-add: kernels that must match a scalar
      # reference to the bit keep every product rounded.
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-mavx512f;-ffp-contract=off")
    elseif(src MATCHES "_avx2\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-mavx2;-mfma")
    endif()
  endforeach()
endfunction()

# pel_keep_listed(var listed): keeps of the absolute paths in var those whose
# path relative to the source root is in listed; an empty list keeps all.
function(pel_keep_listed var listed)
  if(NOT listed)
    return()
  endif()
  set(kept)
  foreach(src IN LISTS ${var})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    if(rel IN_LIST listed)
      list(APPEND kept ${src})
    endif()
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()

# pel_module(name DIRS d... DEPS t... [EXCLUDE f...]): static library pel_<name>
# from every .cpp/.c below the given folders but the excluded files (paths
# relative to the source root).
function(pel_module name)
  cmake_parse_arguments(M "" "" "DIRS;DEPS;EXCLUDE" ${ARGN})
  set(srcs)
  foreach(d IN LISTS M_DIRS)
    file(GLOB_RECURSE s CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${d}/*.cpp ${CMAKE_SOURCE_DIR}/${d}/*.c)
    list(APPEND srcs ${s})
  endforeach()
  list(REMOVE_DUPLICATES srcs)
  foreach(f IN LISTS M_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_SOURCE_DIR}/${f})
  endforeach()
  # A tree that links only some executables (the sanitized one) compiles
  # only the library sources they pull in.
  pel_keep_listed(srcs "${PEL_LIBRARY_SOURCES}")
  if(NOT srcs)
    set(stub ${CMAKE_BINARY_DIR}/pel_${name}_empty.cpp)
    file(WRITE ${stub} "// no sources yet\n")
    set(srcs ${stub})
  endif()
  add_library(pel_${name} STATIC ${srcs})
  target_include_directories(pel_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(pel_${name} PUBLIC ${M_DEPS})
  pel_isa_flags("${srcs}")
endfunction()

# Algos and read filters register themselves from static initialisers in files
# nothing else references; link the whole archives so the linker keeps them.
function(pel_whole_archive target)
  foreach(lib IN LISTS ARGN)
    set_property(TARGET ${target} PROPERTY LINK_LIBRARY_OVERRIDE_${lib} WHOLE_ARCHIVE)
  endforeach()
endfunction()

# pel_tests(area DEPS ... [PROPERTIES name value ...]): tests/<area>/**/*_test.cpp
# into test_<area>; PROPERTIES go to every discovered test.
function(pel_tests area)
  cmake_parse_arguments(T "" "" "DEPS;PROPERTIES" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${area}/*.cpp)
  # A tree that runs only some tests (the sanitized one) compiles only the
  # files that hold them.
  pel_keep_listed(srcs "${PEL_TEST_SOURCES}")
  if(NOT srcs OR NOT GTest_FOUND)
    return()
  endif()
  add_executable(test_${area} ${srcs})
  target_include_directories(test_${area} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${area} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  # The checkout's paths reach the tests through one object (tests/TestPaths.cpp),
  # so that nothing else on their command lines depends on the folder.
  if(NOT TARGET pel_testpaths)
    add_library(pel_testpaths STATIC ${CMAKE_SOURCE_DIR}/tests/TestPaths.cpp)
    target_compile_definitions(pel_testpaths PRIVATE
      PEL_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}" PEL_TEST_BUILD_DIR="${CMAKE_BINARY_DIR}"
      PEL_TEST_DRIVER_PATH="$<TARGET_FILE:driver>")
  endif()
  target_compile_options(test_${area} PRIVATE -include ${CMAKE_SOURCE_DIR}/tests/TestPaths.h)
  target_link_libraries(test_${area} PRIVATE pel_testpaths)
  add_dependencies(test_${area} driver)
  foreach(dep IN LISTS T_DEPS)
    if(dep MATCHES "^pel_")
      pel_whole_archive(test_${area} ${dep})
    endif()
  endforeach()
  pel_isa_flags("${srcs}")
  # No test asks a cloud's metadata service: the addresses point at a
  # closed loopback port unless a test sets them to the mock.
  # Such a tree is not run by ctest: its executables are not listed at build time.
  if(PEL_TEST_SOURCES)
    set(discovery PRE_TEST)
  else()
    set(discovery POST_BUILD)
  endif()
  gtest_discover_tests(test_${area} DISCOVERY_MODE ${discovery} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600
    # (one variable per property: a list would be cut at its ";")
    ENVIRONMENT PELORATH_AWS_METADATA_ADDRESS=127.0.0.1:9
    ENVIRONMENT_MODIFICATION PELORATH_ALIYUN_METADATA_ADDRESS=set:127.0.0.1:9
    ${T_PROPERTIES})
endfunction()
