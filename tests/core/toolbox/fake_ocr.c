/* A stand-in for tovi-ocr whose answers the test chooses through its
 * environment:
 *   --probe   sleeps TOVI_TEST_OCR_SLEEP seconds when set, then prints
 *             TOVI_TEST_OCR_PROBE (or an available record) and exits 0;
 *   <png>     prints TOVI_TEST_OCR_REPLY when set, else a reply whose text
 *             is the PNG header's "<width>x<height>"; with
 *             TOVI_TEST_OCR_EXIT set it exits with that code, printing
 *             nothing; with TOVI_TEST_OCR_REPLY_FILE it prints that file. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static unsigned long big_endian(const unsigned char* p) {
  return (unsigned long)p[0] << 24 | (unsigned long)p[1] << 16 | (unsigned long)p[2] << 8 | p[3];
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (strcmp(argv[1], "--probe") == 0) {
    const char* pause = getenv("TOVI_TEST_OCR_SLEEP");
    if (pause) sleep((unsigned)atoi(pause));
    const char* record = getenv("TOVI_TEST_OCR_PROBE");
    fputs(record ? record
                 : "{\"available\":true,\"languages\":[\"en\"],\"maxImageDimension\":10000,\"packaged\":true,"
                   "\"protocolVersion\":1,\"reason\":\"\",\"selectedLanguage\":\"en\"}\n",
          stdout);
    return 0;
  }
  const char* code = getenv("TOVI_TEST_OCR_EXIT");
  if (code) return atoi(code);
  const char* file = getenv("TOVI_TEST_OCR_REPLY_FILE");
  if (file) {
    FILE* in = fopen(file, "rb");
    if (!in) return 1;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) fwrite(buf, 1, n, stdout);
    fclose(in);
    return 0;
  }
  const char* reply = getenv("TOVI_TEST_OCR_REPLY");
  if (reply) {
    fputs(reply, stdout);
    return 0;
  }
  unsigned char header[24];
  FILE* png = fopen(argv[1], "rb");
  if (!png || fread(header, 1, sizeof header, png) != sizeof header) {
    fputs("cannot read the picture\n", stderr);
    return 1;
  }
  fclose(png);
  printf("{\"height\":%lu,\"language\":\"en\",\"protocolVersion\":1,\"text\":\"%lux%lu\",\"width\":%lu}\n",
         big_endian(header + 20), big_endian(header + 16), big_endian(header + 20), big_endian(header + 16));
  return 0;
}
