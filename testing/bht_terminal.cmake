# The scripted BHT terminal (its device line uses pseudo-terminals: POSIX only).
if(NOT WIN32)
  add_library(pelmora_bht_terminal STATIC ${CMAKE_CURRENT_LIST_DIR}/bht_terminal.cpp)
  target_link_libraries(pelmora_bht_terminal PUBLIC Threads::Threads)
endif()
