# The effect chain: the worker thread between capture and encoder with its four slots, counters and
# status record, and the editor thread with the slot commands that go through it.
add_library(velmora_chain STATIC
  ${CMAKE_CURRENT_LIST_DIR}/chain_slots.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chain_status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gui_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/slot_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/worker.cpp
)
target_include_directories(velmora_chain PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(velmora_chain PUBLIC velmora_common velmora_vst3)
