# The scripted block-protocol peer (pseudo-terminal link on POSIX only).
if(NOT WIN32)
  add_library(pelmora_block_peer STATIC ${CMAKE_CURRENT_LIST_DIR}/block_peer.cpp)
  target_link_libraries(pelmora_block_peer PUBLIC Threads::Threads)
endif()
