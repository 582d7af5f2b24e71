// Entry point of tovi-core: everything happens in core_main.
#include "core/service/core_main.h"

int main(int argc, char** argv) { return tovi::core_process_main(argc, argv); }
