# The virtual null-modem (pseudo-terminals: POSIX only) and the `pelmora nullmodem` command
# built on it, for the tests that drive the command.
if(NOT WIN32)
  # The ends' settings come through the serial backend's termios2 access.
  add_library(pelmora_null_modem STATIC ${CMAKE_CURRENT_LIST_DIR}/null_modem.cpp
              ${CMAKE_CURRENT_LIST_DIR}/line_sampler.cpp)
  target_link_libraries(pelmora_null_modem PUBLIC pelmora_serial Threads::Threads util)

  add_library(pelmora_nullmodem_command STATIC
              ${CMAKE_SOURCE_DIR}/cli/nullmodem_command.cpp
              ${CMAKE_SOURCE_DIR}/cli/option_scanner.cpp)
  target_link_libraries(pelmora_nullmodem_command PUBLIC pelmora_null_modem)
  target_compile_definitions(pelmora_nullmodem_command PRIVATE PELMORA_VERSION="${PROJECT_VERSION}")
endif()
