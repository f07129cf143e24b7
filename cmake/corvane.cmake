# corvane_library(NAME SOURCES ... DEPS ...): one static library per folder, target corvane_NAME,
# alias corvane::NAME. Include paths are rooted at src/ so headers read "base/error.h".
function(corvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(corvane_${name} STATIC ${ARG_SOURCES})
  add_library(corvane::${name} ALIAS corvane_${name})
  target_include_directories(corvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(corvane_${name} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY CORVANE_LIBS corvane::${name})
endfunction()

# corvane_test(NAME SOURCES ... DEPS ...): a GoogleTest executable registered with CTest.
function(corvane_test name)
  if(NOT CORVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # Header-only helpers of tests/support (temporary folders, ports) are open to every test.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest corvane::gtest_main GTest::gmock)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS unit SKIP_RETURN_CODE 77)
endfunction()

# corvane_folder(NAME DEPS ... [TEST_DEPS ...]): the usual folder. Every *.cc that is not a
# *_test.cc forms library corvane::NAME; the *_test.cc files form the test executable NAME_test.
function(corvane_folder name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_cc CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(lib_cc "")
  set(test_cc "")
  foreach(f IN LISTS all_cc)
    if(f MATCHES "_test\\.cc$")
      list(APPEND test_cc ${f})
    else()
      list(APPEND lib_cc ${f})
    endif()
  endforeach()
  if(NOT lib_cc)
    return()  # a folder whose code has not landed yet
  endif()
  corvane_library(${name} SOURCES ${lib_cc} DEPS ${ARG_DEPS})
  if(test_cc)
    corvane_test(${name}_test SOURCES ${test_cc} DEPS corvane::${name} ${ARG_TEST_DEPS})
  endif()
endfunction()

# corvane_viewer_files(OUT): the library (its target's name in OUT) that builds the development
# node's secure viewer (devnode/viewer/, with the agent's fonts under "fonts/" and the agent's
# base.css, js/files.js and js/dates.js, which the viewer shares) into a program. A library of
# its own, without dependencies: generating and compiling the files never waits for the libraries
# of the programs that use them.
function(corvane_viewer_files out)
  set(${out} corvane_viewer_files PARENT_SCOPE)
  if(TARGET corvane_viewer_files)
    return()
  endif()
  set(viewer_dir ${PROJECT_SOURCE_DIR}/devnode/viewer)
  set(static_dir ${PROJECT_SOURCE_DIR}/src/app/static)
  set(viewer_fonts ${static_dir}/fonts)
  set(shared base.css js/files.js js/dates.js)
  file(GLOB_RECURSE viewer_files CONFIGURE_DEPENDS ${viewer_dir}/* ${viewer_fonts}/*)
  list(TRANSFORM shared PREPEND ${static_dir}/ OUTPUT_VARIABLE shared_files)
  string(REPLACE ";" "," shared_arg "${shared}")
  set(viewer_cc ${CMAKE_CURRENT_BINARY_DIR}/viewer_files.cc)
  add_custom_command(OUTPUT ${viewer_cc}
    COMMAND ${CMAKE_COMMAND} -DOUT=${viewer_cc} -DROOT=${viewer_dir} -DEXTRA_ROOT=${viewer_fonts}
      -DEXTRA_PREFIX=fonts/ -DSHARED=${shared_arg} -DSHARED_ROOT=${static_dir}
      -DHEADER=devnode/viewer_files.h -DNAMESPACE=corvane::devnode
      -DFUNCTION=FindViewerFile -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${viewer_files} ${shared_files} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding the secure viewer's files")
  add_library(corvane_viewer_files STATIC ${viewer_cc})
  target_include_directories(corvane_viewer_files PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()
