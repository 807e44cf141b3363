// velmora: the desktop program (see desktop/program.h).

#include "desktop/program.h"

int main(int argc, char** argv) { return velmora::desktop::run_program(argc, argv); }
