/* A stand-in for ffmpeg in the encoder tests. It takes the encoder's
 * command line, reads raw frames of the "-video_size" on standard input
 * and writes into the output file (the last argument) what it saw: the
 * number of frames, the first byte of each frame as runs ("65*4,66*1"),
 * the bytes left over and its arguments. The environment picks its
 * behaviour:
 *   TOVI_FAKE_FFMPEG_MODE   record (default), exit (fails at once without
 *                           reading), fail_at_end, hang (never exits once
 *                           its output is written), churn (rewrites its
 *                           output in place for TOVI_FAKE_FFMPEG_CHURN_MS)
 *   TOVI_FAKE_FFMPEG_DELAY_US  pause after every frame read (a slow encoder)
 *   TOVI_FAKE_FFMPEG_GATE   a folder: after the first byte it creates
 *                           "reading" there and reads on only once "go"
 *                           exists, so a test can hold the writer mid-frame. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

static long long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static int exists(const char* folder, const char* name) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", folder, name);
  struct stat st;
  return stat(path, &st) == 0;
}

static void touch(const char* folder, const char* name) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", folder, name);
  int fd = open(path, O_WRONLY | O_CREAT, 0644);
  if (fd >= 0) close(fd);
}

/* Reads up to `size` bytes, going on after short reads; answers the count. */
static size_t read_full(unsigned char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(0, buffer + done, size - done);
    if (n <= 0) break;
    done += (size_t)n;
  }
  return done;
}

int main(int argc, char** argv) {
  const char* mode = getenv("TOVI_FAKE_FFMPEG_MODE");
  if (!mode) mode = "record";
  const char* delay_text = getenv("TOVI_FAKE_FFMPEG_DELAY_US");
  const char* gate = getenv("TOVI_FAKE_FFMPEG_GATE");
  const char* churn_text = getenv("TOVI_FAKE_FFMPEG_CHURN_MS");
  if (strcmp(mode, "exit") == 0) {
    fputs("Unknown encoder 'libx264'\n", stderr);
    return 1;
  }
  unsigned width = 0, height = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (strcmp(argv[i], "-video_size") == 0) sscanf(argv[i + 1], "%ux%u", &width, &height);
  const char* output = argv[argc - 1];
  const size_t frame = (size_t)width * height * 4;
  if (frame == 0) {
    fputs("no -video_size\n", stderr);
    return 2;
  }
  unsigned char* buffer = malloc(frame);
  size_t runs_cap = 64, run_count = 0;
  unsigned* run_byte = malloc(runs_cap * sizeof *run_byte);
  unsigned long long* run_length = malloc(runs_cap * sizeof *run_length);
  unsigned long long frames = 0;
  size_t rest = 0;
  const long delay_us = delay_text ? atol(delay_text) : 0;

  size_t first = 0;
  if (gate) {
    first = read_full(buffer, 1);
    touch(gate, "reading");
    while (!exists(gate, "go")) sleep_ms(5);
  }
  for (;;) {
    size_t got = first + read_full(buffer + first, frame - first);
    first = 0;
    if (got < frame) {
      rest = got;
      break;
    }
    ++frames;
    if (run_count > 0 && run_byte[run_count - 1] == buffer[0]) {
      ++run_length[run_count - 1];
    } else {
      if (run_count == runs_cap) {
        runs_cap *= 2;
        run_byte = realloc(run_byte, runs_cap * sizeof *run_byte);
        run_length = realloc(run_length, runs_cap * sizeof *run_length);
      }
      run_byte[run_count] = buffer[0];
      run_length[run_count] = 1;
      ++run_count;
    }
    if (delay_us > 0) usleep((useconds_t)delay_us);
  }
  if (strcmp(mode, "fail_at_end") == 0) {
    fputs("Conversion failed!\n", stderr);
    return 1;
  }

  char* text = NULL;
  size_t text_size = 0;
  FILE* out = open_memstream(&text, &text_size);
  fprintf(out, "frames=%llu\nrest=%zu\nruns=", frames, rest);
  for (size_t i = 0; i < run_count; ++i) fprintf(out, "%s%u*%llu", i ? "," : "", run_byte[i], run_length[i]);
  fputs("\nargs=", out);
  for (int i = 1; i < argc; ++i) fprintf(out, "%s%s", i > 1 ? "|" : "", argv[i]);
  fputs("\n", out);
  /* Past the 129 bytes below which a video counts as empty. */
  for (int i = 0; i < 200; ++i) fputc('.', out);
  fclose(out);
  int fd = open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || write(fd, text, text_size) != (ssize_t)text_size) {
    perror("output");
    return 1;
  }
  if (strcmp(mode, "hang") == 0)
    for (;;) pause();
  if (strcmp(mode, "churn") == 0) {
    const long long until = now_ms() + (churn_text ? atoll(churn_text) : 1000);
    while (now_ms() < until) {
      sleep_ms(20);
      if (pwrite(fd, text, text_size, 0) != (ssize_t)text_size) return 1;
    }
  }
  close(fd);
  return 0;
}
