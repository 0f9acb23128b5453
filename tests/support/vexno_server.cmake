# The Vexno test server: a library for in-process tests and the standalone
# vexno-testserver program for end-to-end tests and the demo.
find_package(OpenSSL REQUIRED)
add_library(vexno_testserver
  ${CMAKE_CURRENT_LIST_DIR}/vexno_server.cc
  ${CMAKE_CURRENT_LIST_DIR}/vexno_server_commands.cc
  ${CMAKE_CURRENT_LIST_DIR}/vexno_server_cursor.cc
  ${CMAKE_CURRENT_LIST_DIR}/vexno_server_dispatch.cc
  ${CMAKE_CURRENT_LIST_DIR}/vexno_server_faults.cc
  ${CMAKE_CURRENT_LIST_DIR}/vexno_server_net.cc
  ${CMAKE_CURRENT_LIST_DIR}/vexno_server_store.cc
  ${CMAKE_CURRENT_LIST_DIR}/vexno_server_topology.cc
  ${CMAKE_CURRENT_LIST_DIR}/vexno_server_write.cc
  ${CMAKE_CURRENT_LIST_DIR}/vexno_server_match.cc
  ${CMAKE_CURRENT_LIST_DIR}/vexno_server_scram.cc)
target_include_directories(vexno_testserver PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vexno_testserver PUBLIC PkgConfig::BSON Threads::Threads PRIVATE scrivel OpenSSL::Crypto)

add_executable(vexno-testserver ${CMAKE_CURRENT_LIST_DIR}/vexno_server_main.cc)
target_link_libraries(vexno-testserver PRIVATE vexno_testserver)

agent_test(vexno_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vexno_server_test.cc
  LIBS vexno_testserver vexno vexno_bson PkgConfig::MONGOC
  LABELS concurrency
  DEPENDS vexno-testserver)
target_compile_definitions(vexno_server_test PRIVATE VEXNO_TESTSERVER_BIN="$<TARGET_FILE:vexno-testserver>")

# Read throughput of the server through the raw client library (not a test).
add_executable(vexno_server_bench ${CMAKE_CURRENT_LIST_DIR}/vexno_server_bench.cc)
target_link_libraries(vexno_server_bench PRIVATE vexno_testserver vexno_bson PkgConfig::MONGOC)
