/* Stands in for the Ruffle desktop player on PATH: answers "--version",
 * and when opening a file it writes to its standard output and error (which
 * must not reach the core's reply lines), notes what it was given and exits.
 *
 *   TOVI_TEST_RUFFLE_LOG   written once per opened file (via a rename):
 *                          "pid <pid>", "sid <session id>", "arg <file>",
 *                          then "fd <n> <target>" for every open descriptor
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    puts("ruffle 0.0.0-test");
    return 0;
  }
  for (int i = 0; i < 200; ++i) {
    printf("{\"id\":0,\"result\":\"not a reply\"} noise %d\n", i);
    fprintf(stderr, "stderr noise %d\n", i);
  }
  fflush(stdout);
  const char* log = getenv("TOVI_TEST_RUFFLE_LOG");
  if (!log) return 0;
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.tmp", log);
  FILE* out = fopen(tmp, "w");
  if (!out) return 1;
  fprintf(out, "pid %d\nsid %d\narg %s\n", (int)getpid(), (int)getsid(0), argc > 1 ? argv[1] : "");
  DIR* fds = opendir("/proc/self/fd");
  const int own = fds ? dirfd(fds) : -1;
  const int log_fd = fileno(out);
  struct dirent* entry;
  while (fds && (entry = readdir(fds)) != NULL) {
    if (entry->d_name[0] == '.') continue;
    const int fd = atoi(entry->d_name);
    if (fd == own || fd == log_fd) continue;
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    target[n > 0 ? n : 0] = '\0';
    fprintf(out, "fd %d %s\n", fd, target);
  }
  if (fds) closedir(fds);
  fclose(out);
  rename(tmp, log);
  usleep(200 * 1000);
  return 0;
}
