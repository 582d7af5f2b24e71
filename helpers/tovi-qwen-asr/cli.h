// The command line of tovi-qwen-asr: the probe, the option walk, the four
// run modes and what is printed where.
#pragma once

namespace tovi::asr {

// The program's entry: the probe line for a lone --runtime-info, else
// asr_cli_main. Arguments are UTF-8 as the system passes them.
int asr_main(int argc, char** argv);
// 0 on success (a transcript, possibly empty), 1 on any failure.
int asr_cli_main(int argc, char** argv);

}  // namespace tovi::asr
