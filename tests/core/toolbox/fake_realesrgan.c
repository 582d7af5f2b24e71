/* A stand-in for realesrgan-ncnn-vulkan: started with -i in -o out -m models
 * -n name -s scale -t tile, it checks that models/<stem>.param and .bin are
 * there and has Debian's ffmpeg write the input enlarged by the scale. When
 * the file $TOVI_TEST_UPSCALE_MODE holds "turn" it writes the picture turned
 * a quarter, when it holds "wrong" one pixel too wide. Its command line goes
 * to $TOVI_TEST_UPSCALE_LOG when that is set. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static const char* arg(int argc, char** argv, const char* flag) {
  for (int i = 1; i + 1 < argc; ++i)
    if (strcmp(argv[i], flag) == 0) return argv[i + 1];
  return NULL;
}

int main(int argc, char** argv) {
  const char* in = arg(argc, argv, "-i");
  const char* out = arg(argc, argv, "-o");
  const char* models = arg(argc, argv, "-m");
  const char* name = arg(argc, argv, "-n");
  const char* scale = arg(argc, argv, "-s");
  if (!in || !out || !models || !name || !scale) {
    fputs("missing argument\n", stderr);
    return 1;
  }
  const char* log_path = getenv("TOVI_TEST_UPSCALE_LOG");
  if (log_path) {
    FILE* log = fopen(log_path, "a");
    for (int i = 1; log && i < argc; ++i) fprintf(log, "%s%s", argv[i], i + 1 < argc ? "\t" : "\n");
    if (log) fclose(log);
  }
  char path[4096];
  const char* suffix = strcmp(name, "realesr-animevideov3") == 0 ? (strcmp(scale, "2") == 0 ? "-x2" : "-x4") : "";
  for (int k = 0; k < 2; ++k) {
    snprintf(path, sizeof path, "%s/%s%s.%s", models, name, suffix, k ? "bin" : "param");
    if (access(path, R_OK) != 0) {
      fprintf(stderr, "model file missing: %s\n", path);
      return 1;
    }
  }
  char mode[16] = "";
  const char* mode_path = getenv("TOVI_TEST_UPSCALE_MODE");
  FILE* mode_file = mode_path ? fopen(mode_path, "r") : NULL;
  if (mode_file) {
    if (!fgets(mode, sizeof mode, mode_file)) mode[0] = 0;
    fclose(mode_file);
  }
  char filter[256];
  if (strncmp(mode, "turn", 4) == 0)
    snprintf(filter, sizeof filter, "transpose=1,scale=iw*%s:ih*%s:flags=neighbor", scale, scale);
  else if (strncmp(mode, "wrong", 5) == 0)
    snprintf(filter, sizeof filter, "scale=iw*%s+1:ih*%s:flags=neighbor", scale, scale);
  else
    snprintf(filter, sizeof filter, "scale=iw*%s:ih*%s:flags=neighbor", scale, scale);
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/usr/bin/ffmpeg", "ffmpeg", "-nostdin", "-v", "error", "-y", "-i", in, "-vf", filter, out, (char*)NULL);
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fputs("ffmpeg failed\n", stderr);
    return 1;
  }
  return 0;
}
