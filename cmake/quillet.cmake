# quillet_test(NAME SOURCES...): a GoogleTest program linked to the core, its cases listed in ctest.
# Builds without tests (the fuzz build) leave QUILLET_WITH_TESTS off; test-only targets that a
# module defines by hand sit inside `if(QUILLET_WITH_TESTS)` as well.
function(quillet_test name)
  if(NOT QUILLET_WITH_TESTS)
    return()
  endif()
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE quillet-core GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endfunction()

# quillet_catalogue(TARGET NAME EN_LIST ZH_LIST): packs two translation source lists into a
# generated source file that defines the packed tables; the build fails when they disagree.
function(quillet_catalogue target name en zh)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}_tables.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND quillet-pack-catalogue ${name} ${out} ${en} ${zh}
    DEPENDS quillet-pack-catalogue ${en} ${zh}
    COMMENT "Packing translation catalogue ${name}"
    VERBATIM)
  add_custom_target(${name}-catalogue DEPENDS ${out})
  add_dependencies(${target} ${name}-catalogue)
  target_sources(${target} PRIVATE ${out})
endfunction()

# quillet_desktop_test(NAME SOURCES...): the same for the desktop's logic library (no GTK).
function(quillet_desktop_test name)
  quillet_test(${name} ${ARGN})
  if(TARGET ${name})
    target_link_libraries(${name} PRIVATE quillet-desktop)
  endif()
endfunction()
