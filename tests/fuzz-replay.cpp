// Runs a fuzz target without libFuzzer: every file of the seed corpus given on the
// command line, then a fixed series of generated inputs (the same on every run), so the
// normal test suite exercises each target too. Short of a coverage-guided run, but it
// catches crashes and sanitizer reports on the paths the seeds reach.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv) {
  std::vector<std::vector<uint8_t>> seeds;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(p)) {
      for (auto &e : std::filesystem::directory_iterator(p))
        if (e.is_regular_file()) files.push_back(e.path());
    } else if (std::filesystem::exists(p)) {
      files.push_back(p);
    }
    std::sort(files.begin(), files.end());
    for (auto &f : files) {
      std::ifstream in(f, std::ios::binary);
      seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  for (auto &s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());

  // Generated inputs: random bytes and single-byte mutations of the seeds.
  std::mt19937_64 rng(0x5645534b);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> input;
    if (!seeds.empty() && (round % 2) == 0) {
      input = seeds[rng() % seeds.size()];
      size_t flips = 1 + rng() % 4;
      for (size_t k = 0; k < flips && !input.empty(); ++k) input[rng() % input.size()] = uint8_t(rng());
      if (rng() % 8 == 0 && !input.empty()) input.resize(rng() % input.size());
    } else {
      input.resize(rng() % 512);
      for (auto &b : input) b = uint8_t(rng());
    }
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::printf("replayed %zu seeds and 3000 generated inputs\n", seeds.size());
  return 0;
}
