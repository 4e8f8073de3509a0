// Writes the fuzzer's seed inputs into a folder: small valid models (raw mode)
// and a few patch lists (patch mode).
#include <cstdio>
#include <string>
#include <vector>

#include "style/style_fixtures.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  namespace fx = tamboril::fixtures;
  const std::string dir = argv[1];
  auto raw = [](std::vector<uint8_t> model) {
    model.insert(model.begin(), 0);
    return model;
  };
  fx::write_file(dir + "/affine", raw(fx::make_affine_model()));
  fx::write_file(dir + "/difference", raw(fx::make_difference_model(true)));
  fx::write_file(dir + "/mapper", raw(fx::make_mapper()));
  fx::write_file(dir + "/patch_none", {1});
  fx::write_file(dir + "/patch_full", {7});
  fx::write_file(dir + "/patch_tail", {1, 5, 0, 0, 0, 0x7f, 9, 1, 0, 0, 0xff});
  fx::write_file(dir + "/patch_cut", {1, 0xff, 0xff, 0xff, 0xff, 200});
  return 0;
}
