# The line that flips chosen bits, for the YModem fault suites (pseudo-terminals: POSIX only).
if(NOT WIN32)
  add_library(pelmora_ymodem_flip_line STATIC ${CMAKE_CURRENT_LIST_DIR}/ymodem_flip_line.cpp)
  target_link_libraries(pelmora_ymodem_flip_line PUBLIC Threads::Threads util)
endif()
