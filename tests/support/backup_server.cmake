# The backup test server: a library for in-process tests and the standalone
# backup-testserver program for end-to-end tests and the demo.
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(ZLIB REQUIRED)
add_library(backup_testserver ${CMAKE_CURRENT_LIST_DIR}/backup_server.cc)
target_include_directories(backup_testserver PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(backup_testserver PUBLIC vexno_bson scrivel Threads::Threads
                      PRIVATE PkgConfig::CPP_HTTPLIB snappy ZLIB::ZLIB)

add_executable(backup-testserver ${CMAKE_CURRENT_LIST_DIR}/backup_server_main.cc)
target_link_libraries(backup-testserver PRIVATE backup_testserver)

agent_test(backup_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/backup_server_test.cc
  LIBS backup_testserver mothership snappy ZLIB::ZLIB
  LABELS concurrency
  DEPENDS backup-testserver)
target_compile_definitions(backup_server_test PRIVATE
  BACKUP_TESTSERVER_PATH="$<TARGET_FILE:backup-testserver>")
