// A speech worker in miniature for the runner tests: opens the library of
// <data folder>, runs one program through run_speech_process under the
// job ticket <token> with its log in <data folder>/holder.log, prints the
// answer on one line and exits. The tests kill it while the program runs.
//
//   tovi-test-speech-runner <data folder> <token> <program> [arguments…]
#include <cstdio>
#include <string>
#include <vector>

#include "core/speech/speech_runner.h"
#include "shared/process.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  tovi::init_process_platform();
  const std::string data = argv[1];
  auto db = tovi::open_database(data + "/library.db", SQLITE_OPEN_READWRITE, 20000);
  if (!db) return 2;
  tovi::AppState state{data, data + "/resources", std::move(db).value()};
  tovi::Command command;
  command.program = argv[3];
  command.args.assign(argv + 4, argv + argc);
  auto ran = tovi::run_speech_process(state, argv[2], command, data + "/holder.log", true, std::nullopt, std::nullopt);
  std::printf("%s\n", ran ? ("ok " + *ran).c_str() : ("error " + ran.error().joined()).c_str());
  return ran ? 0 : 1;
}
