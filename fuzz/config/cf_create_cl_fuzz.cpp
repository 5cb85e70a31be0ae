// Loads mutated database files into cluster records: whatever the file
// holds, the load must give a record or refuse with a message, never
// crash, leak or stop the process.
//
// Input: a database image as stored in the file.  Its CRC is made right
// before the image is written, so mutations reach the tree and the
// loaders behind the image check.  Seeds are images of small clusters
// written through the client (tests/config/model/cf_cdb_seed_tool.cpp).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../support/scratch_dir.h"
#include "config/model/cf_create_cl.h"
#include "utils/core/crc.h"

namespace {

uint32_t get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// One file for every input, removed with its directory when the run ends.
const std::string& image_file() {
  static const std::string file = hmfuzz::scratch_dir("cf_create_cl_fuzz") + "/hxclconfig";
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> image(data, data + size);
  if (size >= 28) {
    uint32_t total = get32(data + 24);
    if (total >= 28 && total <= size) {
      image[16] = image[17] = image[18] = image[19] = 0;
      unsigned crc = crc_mem(total, image.data());
      for (int i = 0; i < 4; i++) image[16 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    }
  }
  FILE* f = fopen(image_file().c_str(), "wb");
  if (f == nullptr) abort();
  if (!image.empty() && fwrite(image.data(), 1, image.size(), f) != image.size()) abort();
  fclose(f);
  cl* c = cf_create_cl_from_cdb_file(image_file().c_str(), nullptr);
  if (c != nullptr) cf_destroy_cluster(&c);
  return 0;
}
