# The chain worker: the thread between capture and encoder, its slots, counters and status record.
add_library(velmora_chain STATIC
  ${CMAKE_CURRENT_LIST_DIR}/worker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chain_status.cpp
)
target_include_directories(velmora_chain PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(velmora_chain PUBLIC velmora_common)
