/* Stands in the test installation's native/bin as ffmpeg or ffprobe: notes
 * its arguments, runs Debian's program of the same name with them and
 * exits as it did. A compiled program, because the installation accepts
 * only executables, not scripts.
 *
 *   TOVI_TEST_TOOL_LOG        append one line per run: the program's name,
 *                             then each argument, separated by tabs
 *   TOVI_TEST_PAUSE_ON        as ffmpeg, when an argument contains this text
 *   TOVI_TEST_PAUSE_ARMED     and this file exists:
 *   TOVI_TEST_PAUSE_MARK      after the real run, append our pid to this file
 *   TOVI_TEST_PAUSE_SECONDS   and sleep this long before exiting (default 30)
 */
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  char self[4096];
  snprintf(self, sizeof self, "%s", argv[0]);
  const char* name = basename(self);
  const char* log = getenv("TOVI_TEST_TOOL_LOG");
  if (log) {
    FILE* f = fopen(log, "a");
    if (f) {
      fputs(name, f);
      for (int i = 1; i < argc; ++i) fprintf(f, "\t%s", argv[i]);
      fputc('\n', f);
      fclose(f);
    }
  }
  char real[4200];
  snprintf(real, sizeof real, "/usr/bin/%s", name);

  const char* pause_on = getenv("TOVI_TEST_PAUSE_ON");
  int pause = 0;
  const char* armed = getenv("TOVI_TEST_PAUSE_ARMED");
  if (pause_on && *pause_on && strcmp(name, "ffmpeg") == 0 && armed && access(armed, F_OK) == 0)
    for (int i = 1; i < argc; ++i) pause = pause || strstr(argv[i], pause_on) != NULL;
  if (!pause) {
    argv[0] = real;
    execv(real, argv);
    perror(real);
    return 127;
  }

  const pid_t child = fork();
  if (child < 0) return 126;
  if (child == 0) {
    argv[0] = real;
    execv(real, argv);
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  const char* mark = getenv("TOVI_TEST_PAUSE_MARK");
  if (mark) {
    FILE* f = fopen(mark, "a");
    if (f) {
      fprintf(f, "%d\n", (int)getpid());
      fclose(f);
    }
  }
  const char* seconds = getenv("TOVI_TEST_PAUSE_SECONDS");
  sleep(seconds ? (unsigned)atoi(seconds) : 30u);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
