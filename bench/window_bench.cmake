# Benchmarks that start the program's window in-process under Wine with the
# software token (Windows builds only; run them under wine64 and xvfb-run).
# qtm_window_bench(NAME SOURCE...) builds one with the test harness and puts
# the module and softtoken-ctl beside it.
function(qtm_window_bench name)
  if(NOT (WIN32 AND EXISTS ${CMAKE_SOURCE_DIR}/tests/win32/harness/harness.h))
    return()
  endif()
  set(harness ${CMAKE_SOURCE_DIR}/tests/win32/harness)
  add_executable(${name} ${ARGN} ${CMAKE_SOURCE_DIR}/bench/bench_window.cpp ${harness}/pump.cpp
    ${harness}/seams_double.cpp ${harness}/store.cpp ${harness}/wrap_list.cpp)
  target_include_directories(${name} PRIVATE ${harness} ${CMAKE_SOURCE_DIR}/bench)
  target_link_libraries(${name} PRIVATE qtm_app)
  add_dependencies(${name} quenvar11 softtoken-ctl QuenvarModuleHost)
  # The module host beside it too: QTM_BENCH_HOST=1 runs the module there.
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:quenvar11> $<TARGET_FILE:softtoken-ctl>
            $<TARGET_FILE:QuenvarModuleHost> $<TARGET_FILE_DIR:${name}>)
endfunction()
