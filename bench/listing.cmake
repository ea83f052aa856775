# listing_bench: "Display objects" timed in-process under Wine with the
# software token (Windows builds only; run it under wine64 and xvfb-run).
if(WIN32 AND EXISTS ${CMAKE_SOURCE_DIR}/tests/win32/harness/harness.h)
  set(listing_bench_harness
    ${CMAKE_SOURCE_DIR}/tests/win32/harness/pump.cpp
    ${CMAKE_SOURCE_DIR}/tests/win32/harness/seams_double.cpp
    ${CMAKE_SOURCE_DIR}/tests/win32/harness/store.cpp
    ${CMAKE_SOURCE_DIR}/tests/win32/harness/wrap_list.cpp)
  add_executable(listing_bench ${CMAKE_CURRENT_LIST_DIR}/listing_bench.cpp ${listing_bench_harness})
  target_include_directories(listing_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/win32/harness)
  target_link_libraries(listing_bench PRIVATE qtm_app)
  add_dependencies(listing_bench quenvar11 softtoken-ctl)
  add_custom_command(TARGET listing_bench POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:quenvar11> $<TARGET_FILE:softtoken-ctl>
            $<TARGET_FILE_DIR:listing_bench>)
endif()
