/* A stand-in for an outside program whose answers a test writes ahead:
 * started as <name> with <first argument>, it appends its whole command
 * line (tab-separated) to $TOVI_TEST_CANNED_DIR/calls.log, then copies
 * the file $TOVI_TEST_CANNED_DIR/<name><first argument> to standard output
 * and exits 0; with no such file it exits 1 with "no canned answer". The
 * HEIC helper and jxlinfo tests install it as tovi-heif and jxlinfo. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  const char* dir = getenv("TOVI_TEST_CANNED_DIR");
  if (!dir) {
    fputs("TOVI_TEST_CANNED_DIR is not set\n", stderr);
    return 2;
  }
  const char* name = strrchr(argv[0], '/');
  name = name ? name + 1 : argv[0];
  char path[4096];
  snprintf(path, sizeof path, "%s/calls.log", dir);
  FILE* log = fopen(path, "a");
  if (log) {
    fputs(name, log);
    for (int i = 1; i < argc; ++i) fprintf(log, "\t%s", argv[i]);
    fputc('\n', log);
    fclose(log);
  }
  snprintf(path, sizeof path, "%s/%s%s", dir, name, argc > 1 ? argv[1] : "");
  FILE* answer = fopen(path, "rb");
  if (!answer) {
    fputs("no canned answer\n", stderr);
    return 1;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, answer)) > 0) fwrite(buf, 1, n, stdout);
  fclose(answer);
  return 0;
}
