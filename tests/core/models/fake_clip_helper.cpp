// A stand-in for tovi-clip in the client tests, steered by environment
// variables the tests set:
//   TOVI_TEST_FAKE_CLIP_LOG    file that gets "probe" or "start <model>" per run
//   TOVI_TEST_FAKE_CLIP_PROBE  api19 | gpu | sleep | badjson (else a fitting answer)
//   TOVI_TEST_FAKE_CLIP_DIE_AFTER  n: exits at the request after n answers
//   TOVI_TEST_FAKE_CLIP_HANG   1: reads each request and never answers
//   TOVI_TEST_FAKE_CLIP_NAN    1: answers with a NaN first value
//   TOVI_TEST_FAKE_CLIP_DIE_ON_IMAGE  1: exits at every picture request
// An answer is the unit vector along axis 0 for a text, axis 1 for a
// picture.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void log_line(const std::string& line) {
  const std::string path = env("TOVI_TEST_FAKE_CLIP_LOG");
  if (path.empty()) return;
  std::ofstream(path, std::ios::app) << line << "\n";
}

bool read_exactly(char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(STDIN_FILENO, data + done, size - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool write_exactly(const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(STDOUT_FILENO, data + done, size - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

int probe() {
  log_line("probe");
  const std::string mode = env("TOVI_TEST_FAKE_CLIP_PROBE");
  std::string line = R"({"protocolVersion":1,"apiVersion":20,"runtimeVersion":"1.30.0","provider":"CPU"})";
  if (mode == "api19") line = R"({"protocolVersion":1,"apiVersion":19,"runtimeVersion":"1.30.0","provider":"CPU"})";
  if (mode == "gpu") line = R"({"protocolVersion":1,"apiVersion":20,"runtimeVersion":"1.30.0","provider":"CUDA"})";
  if (mode == "badjson") line = "runtime 1.30.0";
  if (mode == "sleep") ::sleep(5);
  line += "\n";
  return write_exactly(line.data(), line.size()) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--runtime-info") == 0) return probe();
  if (argc != 2) return 1;
  log_line(std::string("start ") + argv[1]);
  const long die_after = env("TOVI_TEST_FAKE_CLIP_DIE_AFTER").empty()
                             ? -1
                             : std::strtol(env("TOVI_TEST_FAKE_CLIP_DIE_AFTER").c_str(), nullptr, 10);
  std::vector<char> payload(224 * 224 * 3);
  long answered = 0;
  char tag = 0;
  while (read_exactly(&tag, 1)) {
    const size_t size = tag == 'T' ? 416 : tag == 'I' ? payload.size() : 0;
    if (size == 0 || !read_exactly(payload.data(), size)) return 1;
    if (answered == die_after) return 1;
    if (tag == 'I' && env("TOVI_TEST_FAKE_CLIP_DIE_ON_IMAGE") == "1") return 1;
    if (env("TOVI_TEST_FAKE_CLIP_HANG") == "1") {
      for (;;) ::pause();
    }
    float values[512] = {};
    values[tag == 'T' ? 0 : 1] = 1.0f;
    if (env("TOVI_TEST_FAKE_CLIP_NAN") == "1") values[0] = std::nanf("");
    if (!write_exactly(reinterpret_cast<const char*>(values), sizeof values)) return 1;
    ++answered;
  }
  return 0;
}
