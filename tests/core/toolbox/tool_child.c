/* A child program for the toolbox tests: what it writes, how it exits and
 * how long it runs are chosen by its arguments. Named ffmpeg, it also
 * answers -encoders and -muxers with a short fixed list and notes each such
 * run in the file named by TOVI_TEST_CHILD_LOG, so a test can count probes.
 *
 *   out N               N bytes of 'x' on standard output, exit 0
 *   echo TEXT           TEXT on standard output, exit 0
 *   cat                 standard input copied to standard output
 *   fail K TEXT         TEXT on standard error, exit K
 *   flood N TEXT        N bytes of filler lines, then TEXT, on standard error, exit 1
 *   sleep S [MARKER]    "partial" on standard output, our pid into MARKER, sleep S s
 *   (anything else)     exit 0
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void note_probe(const char* what) {
  const char* log = getenv("TOVI_TEST_CHILD_LOG");
  if (!log) return;
  FILE* f = fopen(log, "a");
  if (!f) return;
  fprintf(f, "%s\n", what);
  fclose(f);
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-encoders") == 0) {
      note_probe("encoders");
      printf("Encoders:\n V..... = Video\n ------\n");
      const char* names[] = {"png", "mjpeg", "tiff", "libx264", "gif", "libaom-av1"};
      for (size_t k = 0; k < sizeof names / sizeof *names; ++k) printf(" V....D %-20s some codec\n", names[k]);
      printf(" A....D aac                  AAC\n A....D pcm_s16le            PCM\n");
      return 0;
    }
    if (strcmp(argv[i], "-muxers") == 0) {
      note_probe("muxers");
      printf("File formats:\n D. = Demuxing supported\n .E = Muxing supported\n --\n");
      printf("  E mp4             MP4\n  E gif             GIF\n");
      return 0;
    }
  }
  if (argc < 2) return 0;
  const char* mode = argv[1];
  if (strcmp(mode, "out") == 0 && argc > 2) {
    long n = atol(argv[2]);
    char buf[4096];
    memset(buf, 'x', sizeof buf);
    while (n > 0) {
      long chunk = n < (long)sizeof buf ? n : (long)sizeof buf;
      fwrite(buf, 1, (size_t)chunk, stdout);
      n -= chunk;
    }
    return 0;
  }
  if (strcmp(mode, "echo") == 0 && argc > 2) {
    fputs(argv[2], stdout);
    return 0;
  }
  if (strcmp(mode, "cat") == 0) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, stdin)) > 0) fwrite(buf, 1, n, stdout);
    return 0;
  }
  if (strcmp(mode, "fail") == 0 && argc > 3) {
    fputs(argv[3], stderr);
    return atoi(argv[2]);
  }
  if (strcmp(mode, "flood") == 0 && argc > 3) {
    long n = atol(argv[2]);
    for (; n >= 16; n -= 16) fputs("filler line ...\n", stderr);
    fputs(argv[3], stderr);
    return 1;
  }
  if (strcmp(mode, "sleep") == 0 && argc > 2) {
    fputs("partial", stdout);
    fflush(stdout);
    if (argc > 3) {
      FILE* f = fopen(argv[3], "w");
      if (f) {
        fprintf(f, "%ld", (long)getpid());
        fclose(f);
      }
    }
    sleep((unsigned)atoi(argv[2]));
    return 0;
  }
  return 0;
}
