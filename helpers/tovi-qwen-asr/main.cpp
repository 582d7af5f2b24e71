// tovi-qwen-asr: the speech recognition engine's console program.
#include <cstdio>
#include <exception>

#include "helpers/tovi-qwen-asr/cli.h"

int main(int argc, char** argv) {
  try {
    return tovi::asr::asr_main(argc, argv);
  } catch (const std::exception& e) {
    fprintf(stderr, "tovi-qwen-asr: %s\n", e.what());
    return 1;
  }
}
