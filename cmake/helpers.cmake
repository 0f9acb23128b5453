# Build helpers. A missing source, library or target is an error at
# configure time: nothing here skips quietly.

# agent_test(<name> SOURCES <files...> LIBS <targets...>
#            [LABELS <labels...>] [TIMEOUT <s>] [DEPENDS <targets...>]
#            [RESOURCE_LOCK <names...>])
# Builds a GoogleTest binary and registers it with CTest as one test.
# Labels: every test has "unit"; "concurrency" marks tests that also run
# under ThreadSanitizer; "e2e" marks tests that start the real binaries;
# "nosan" keeps a test out of the sanitizer runs; "slow" marks a test that
# waits out one of the product's minute-long periods (also left out of the
# sanitizer runs: it costs its minute in the plain run only).
# DEPENDS: programs the test starts, built before it.
# RESOURCE_LOCK: CTest never runs two tests holding the same name at once
# (a fixed port, for instance).
# The fuzz build has no GoogleTest: there this does nothing.
function(agent_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;DEPENDS;RESOURCE_LOCK" ${ARGN})
  if(T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "agent_test(${name}): unknown arguments ${T_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT T_SOURCES)
    message(FATAL_ERROR "agent_test(${name}): no SOURCES")
  endif()
  if(AGENT_FUZZ)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  foreach(src IN LISTS T_SOURCES)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE abs)
    set_property(GLOBAL APPEND PROPERTY AGENT_TEST_SOURCES ${abs})
  endforeach()
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "unit;${T_LABELS}")
  if(T_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
endfunction()

# agent_component(<library>
#                 [SOURCES <files...>]
#                 [PUBLIC <targets...>] [PRIVATE <targets...>]
#                 [TEST_SOURCES <files...>] [TEST_LIBS <targets...>]
#                 [TEST_NAME <name>] [LABELS <labels...>] [TIMEOUT <s>])
# One component: a library whose headers are included as
# "<folder>/<file>.h" from the top of the tree, and its test.
# - SOURCES: the library's sources; none makes a header-only (INTERFACE)
#   library, whose PUBLIC targets become its interface.
# - PUBLIC / PRIVATE: what the library links, as target_link_libraries.
# - TEST_SOURCES: the test's sources, listed one by one; the test is
#   <library>_test (or TEST_NAME) and links the library, TEST_LIBS and
#   GoogleTest. LABELS and TIMEOUT are those of agent_test.
function(agent_component name)
  cmake_parse_arguments(C "" "TEST_NAME;TIMEOUT" "SOURCES;PUBLIC;PRIVATE;TEST_SOURCES;TEST_LIBS;LABELS" ${ARGN})
  if(C_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "agent_component(${name}): unknown arguments ${C_UNPARSED_ARGUMENTS}")
  endif()
  if(C_SOURCES)
    add_library(${name} ${C_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${C_PUBLIC} PRIVATE ${C_PRIVATE})
  else()
    if(C_PRIVATE)
      message(FATAL_ERROR "agent_component(${name}): a library without SOURCES has no PRIVATE side")
    endif()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${C_PUBLIC})
  endif()
  if(C_TEST_SOURCES)
    if(NOT C_TEST_NAME)
      set(C_TEST_NAME ${name}_test)
    endif()
    set(extra)
    if(C_TIMEOUT)
      list(APPEND extra TIMEOUT ${C_TIMEOUT})
    endif()
    agent_test(${C_TEST_NAME} SOURCES ${C_TEST_SOURCES} LIBS ${name} ${C_TEST_LIBS} LABELS ${C_LABELS} ${extra})
    if(NOT AGENT_FUZZ)
      set_target_properties(${C_TEST_NAME} PROPERTIES AGENT_TESTED ${name})
    endif()
  elseif(C_TEST_LIBS OR C_TEST_NAME OR C_LABELS OR C_TIMEOUT)
    message(FATAL_ERROR "agent_component(${name}): test options without TEST_SOURCES")
  endif()
endfunction()

# agent_check_tests_built(<folders...>)
# Fails the configuration when a *_test.cc file below one of the folders is
# in no agent_test: a test file nobody lists would otherwise never run.
function(agent_check_tests_built)
  if(AGENT_FUZZ)
    return()
  endif()
  get_property(built GLOBAL PROPERTY AGENT_TEST_SOURCES)
  set(unlisted)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found ${PROJECT_SOURCE_DIR}/${dir}/*_test.cc)
    foreach(f IN LISTS found)
      if(NOT f IN_LIST built)
        list(APPEND unlisted ${f})
      endif()
    endforeach()
  endforeach()
  if(unlisted)
    list(JOIN unlisted "\n  " text)
    message(FATAL_ERROR "test sources in no agent_test (list them in their folder's CMakeLists.txt):\n  ${text}")
  endif()
endfunction()

# agent_write_link_map(<file>)
# Writes one line per target of the project: name, type, source folder,
# sources, the link list its own CMake call names and, for a component's
# test, the component; tab-separated, lists joined with ",".
# scripts/check-includes reads it with the compile database.
function(agent_write_link_map file)
  set(text)
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "UTILITY")
        continue()
      endif()
      get_target_property(srcdir ${t} SOURCE_DIR)
      set(srcs)
      set(links)
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(srcs ${t} SOURCES)
        get_target_property(links ${t} LINK_LIBRARIES)
      endif()
      get_target_property(ilinks ${t} INTERFACE_LINK_LIBRARIES)
      get_target_property(tested ${t} AGENT_TESTED)
      foreach(v srcs links ilinks tested)
        if(NOT ${v})
          set(${v})
        endif()
      endforeach()
      list(APPEND links ${ilinks})
      list(REMOVE_DUPLICATES links)
      list(JOIN srcs "," srcs)
      list(JOIN links "," links)
      string(APPEND text "${t}\t${type}\t${srcdir}\t${srcs}\t${links}\t${tested}\n")
    endforeach()
  endwhile()
  file(WRITE ${file} "${text}")
endfunction()
