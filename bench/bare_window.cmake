# The bare Win32 window that bench/startup.sh measures beside the program.
if(WIN32)
  add_executable(qtm_bare_window WIN32 ${CMAKE_CURRENT_SOURCE_DIR}/bare_window_win.cpp)
  target_link_libraries(qtm_bare_window PRIVATE user32 gdi32)
endif()
