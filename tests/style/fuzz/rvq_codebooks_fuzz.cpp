// libFuzzer target for codebook extraction. The first input byte picks how the
// rest is used:
//   even: the bytes are a model file as they are;
//   odd:  the bytes are patches (4-byte little-endian offset, 1 byte value)
//         applied to a copy of a good generated quantizer (the full one when
//         bits 1 and 2 are set, else a 2-level one).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "style/rvq_codebooks.h"
#include "style/style_fixtures.h"

namespace {

// The full 12-level quantizer, and a 2-level one that is cheaper to copy and
// scan (its extraction always fails at the end, but walks the same code).
std::vector<uint8_t>& good_quantizer(bool full) {
  static std::vector<uint8_t> full_model = [] {
    tamboril::fixtures::QuantizerOptions o;
    o.seed = 5;
    return tamboril::fixtures::make_quantizer(o);
  }();
  static std::vector<uint8_t> small_model = [] {
    tamboril::fixtures::QuantizerOptions o;
    o.seed = 5;
    o.levels = 2;
    return tamboril::fixtures::make_quantizer(o);
  }();
  return full ? full_model : small_model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<float> books;
  if ((data[0] & 1) == 0) {
    // Exact-size copy, so reads past the end are caught.
    std::vector<uint8_t> model(data + 1, data + size);
    quillon::core::extract_rvq_codebooks(model.empty() ? nullptr : model.data(), model.size(), &books);
    return 0;
  }
  // Patches are applied in place and undone afterwards, so no input pays for
  // a copy of the whole model; a truncated model is copied to its exact size.
  std::vector<uint8_t>& model = good_quantizer((data[0] & 6) == 6);
  std::vector<std::pair<size_t, uint8_t>> undo;
  const uint8_t* p = data + 1;
  size_t left = size - 1;
  size_t cut = model.size();
  while (left >= 5) {
    uint32_t offset = 0;
    std::memcpy(&offset, p, 4);
    if (offset == 0xffffffffu) {
      cut = p[4] * (model.size() / 256);
    } else {
      // Bias patches toward the small tables at the end of the file.
      const size_t pos = offset % 2 ? model.size() - 1 - (offset / 2) % 65536 : offset % model.size();
      undo.emplace_back(pos, model[pos]);
      model[pos] = p[4];
    }
    p += 5;
    left -= 5;
  }
  bool ok = false;
  if (cut < model.size()) {
    std::vector<uint8_t> prefix(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(cut));
    ok = quillon::core::extract_rvq_codebooks(prefix.empty() ? nullptr : prefix.data(), prefix.size(), &books);
  } else {
    ok = quillon::core::extract_rvq_codebooks(model.data(), model.size(), &books);
  }
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) model[it->first] = it->second;
  if (ok && books.size() != quillon::core::kRvqCodebookFloats) __builtin_trap();
  if (!ok && !books.empty()) __builtin_trap();
  return 0;
}
