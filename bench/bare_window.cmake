# The bare Win32 program bench/startup.sh measures beside the real one
# (Windows builds only).
if(WIN32)
  add_executable(bare_window WIN32 ${CMAKE_SOURCE_DIR}/bench/bare_window.cpp)
endif()
