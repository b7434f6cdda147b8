# The scripted BHT terminal; its device line (a pseudo-terminal end) exists on POSIX only.
add_library(pelmora_bht_terminal STATIC ${CMAKE_CURRENT_LIST_DIR}/bht_terminal.cpp)
target_link_libraries(pelmora_bht_terminal PUBLIC Threads::Threads)

if(NOT WIN32)
  target_link_libraries(pelmora_bht_terminal PUBLIC pelmora_pty_endpoint)
endif()
