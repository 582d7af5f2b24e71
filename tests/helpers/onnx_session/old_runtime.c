/* A stand-in for an installed ONNX Runtime that predates API version 20:
 * the one exported entry answers every GetApi with no table. The tests run
 * a copy of tovi-vision or tovi-clip beside it, where $ORIGIN finds it. */
#include <stddef.h>
#include <stdint.h>

struct OrtApiBase {
  const void* (*GetApi)(uint32_t version);
  const char* (*GetVersionString)(void);
};

static const void* get_api(uint32_t version) {
  (void)version;
  return NULL;
}

static const char* version_string(void) { return "1.10.0"; }

static const struct OrtApiBase base = {get_api, version_string};

const struct OrtApiBase* OrtGetApiBase(void) { return &base; }
