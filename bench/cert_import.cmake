# cert_import_bench: 200 certificate files through importCertificate in-process
# under Wine with the real CryptoAPI and the software token.
qtm_window_bench(cert_import_bench ${CMAKE_CURRENT_LIST_DIR}/cert_import_bench.cpp
  ${CMAKE_SOURCE_DIR}/tests/certs/der_builder.cpp)
if(TARGET cert_import_bench)
  target_include_directories(cert_import_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/certs)
endif()
