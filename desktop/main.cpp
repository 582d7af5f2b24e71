// ToviDesign, the desktop program.
#include "desktop/app.h"

int main(int argc, char** argv) { return tovi::program_main(argc, argv); }
