# host_call_bench: the round trip of one C_GetSessionInfo through the module
# host. Under Wine the program's own start of the host (a window benchmark,
# QuenvarModuleHost.exe beside it); natively the host's service loop in a
# child process over two pipes, with the module layer in front.
if(WIN32)
  qtm_window_bench(host_call_bench ${CMAKE_CURRENT_LIST_DIR}/host_call_bench_win.cpp)
else()
  add_executable(host_call_bench ${CMAKE_CURRENT_LIST_DIR}/host_call_bench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bench_module.cpp)
  target_link_libraries(host_call_bench PRIVATE qtm_host_client ${CMAKE_DL_LIBS})
endif()
