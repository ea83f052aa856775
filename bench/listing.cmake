# listing_bench: "Display objects" timed in-process under Wine with the
# software token.
qtm_window_bench(listing_bench ${CMAKE_CURRENT_LIST_DIR}/listing_bench.cpp)
