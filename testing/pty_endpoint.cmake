# A scripted peer's end of a pseudo-terminal (POSIX only).
if(NOT WIN32)
  add_library(pelmora_pty_endpoint STATIC ${CMAKE_CURRENT_LIST_DIR}/pty_endpoint.cpp)
endif()
