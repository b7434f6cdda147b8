// `pelmora nullmodem` as a program of its own, for tests and scripts that need a null-modem
// without the whole command-line tool.
#include "cli/nullmodem_command.h"

int main(int argc, char** argv) { return pelmora::RunNullModemCommand(argc, argv); }
