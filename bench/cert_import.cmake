# cert_import_bench: 200 certificate files through importCertificate in-process
# under Wine with the real CryptoAPI and the software token (Windows builds
# only; run it under wine64 and xvfb-run).
if(WIN32 AND EXISTS ${CMAKE_SOURCE_DIR}/tests/win32/harness/harness.h)
  add_executable(cert_import_bench ${CMAKE_CURRENT_LIST_DIR}/cert_import_bench.cpp
    ${CMAKE_SOURCE_DIR}/tests/certs/der_builder.cpp
    ${CMAKE_SOURCE_DIR}/tests/win32/harness/pump.cpp
    ${CMAKE_SOURCE_DIR}/tests/win32/harness/seams_double.cpp
    ${CMAKE_SOURCE_DIR}/tests/win32/harness/store.cpp
    ${CMAKE_SOURCE_DIR}/tests/win32/harness/wrap_list.cpp)
  target_include_directories(cert_import_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/win32/harness
                             ${CMAKE_SOURCE_DIR}/tests/certs)
  target_link_libraries(cert_import_bench PRIVATE qtm_app)
  add_dependencies(cert_import_bench quenvar11 softtoken-ctl)
  add_custom_command(TARGET cert_import_bench POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:quenvar11> $<TARGET_FILE:softtoken-ctl>
            $<TARGET_FILE_DIR:cert_import_bench>)
endif()
