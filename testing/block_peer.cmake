# The scripted block-protocol peer (its device link is POSIX only).
add_library(pelmora_block_peer STATIC ${CMAKE_CURRENT_LIST_DIR}/block_peer.cpp)
target_link_libraries(pelmora_block_peer PUBLIC Threads::Threads)

if(NOT WIN32)
  target_link_libraries(pelmora_block_peer PUBLIC pelmora_pty_endpoint)
endif()
