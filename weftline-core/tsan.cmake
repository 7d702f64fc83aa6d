# The ThreadSanitizer build's share of the engine: the event bus and the conditions with their
# tests, compiled from their own sources (the rest of the engine stays out of that build).
set(_core ${CMAKE_CURRENT_LIST_DIR})
add_executable(weftline_engine_tsan_tests
  ${_core}/src/engine/events.cpp ${_core}/src/ipc/outbox.cpp ${_core}/src/engine/conditions.cpp
  ${_core}/src/keystore/guarded_key_store.cpp ${_core}/src/keystore/wait_clock.cpp
  ${_core}/src/error/state_error.cpp ${_core}/src/error/io_error.cpp ${_core}/src/detail/fs_util.cpp
  ${_core}/src/detail/text_util.cpp
  ${_core}/tests/event_bus_test.cpp ${_core}/tests/conditions_test.cpp)
target_include_directories(weftline_engine_tsan_tests PRIVATE ${_core}/include ${_core}/src ${_core}/tests)
target_compile_options(weftline_engine_tsan_tests PRIVATE ${QUILLMAR_WARNINGS})
target_link_libraries(weftline_engine_tsan_tests PRIVATE weftline_async weftline_protocol GTest::gtest GTest::gtest_main)
weftline_unity(weftline_engine_tsan_tests)
gtest_discover_tests(weftline_engine_tsan_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                     PROPERTIES LABELS unit TIMEOUT 300)
