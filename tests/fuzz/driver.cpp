// A bounded stand-in for libFuzzer's driver: feeds LLVMFuzzerTestOneInput
// random inputs and mutations of earlier ones, so CI exercises every entry
// point briefly with gcc. Options: --runs=N --seed=S --max-len=L, and file
// names to replay.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static void replay(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (!f) { std::perror(path); std::exit(1); }
  std::vector<uint8_t> buf;
  int c;
  while ((c = std::fgetc(f)) != EOF) buf.push_back(uint8_t(c));
  std::fclose(f);
  LLVMFuzzerTestOneInput(buf.data(), buf.size());
}

int main(int argc, char** argv) {
  unsigned long runs = 10000, seed = 1, max_len = 1600;
  bool replayed = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strncmp(argv[i], "--runs=", 7)) runs = std::strtoul(argv[i] + 7, nullptr, 0);
    else if (!std::strncmp(argv[i], "--seed=", 7)) seed = std::strtoul(argv[i] + 7, nullptr, 0);
    else if (!std::strncmp(argv[i], "--max-len=", 10)) max_len = std::strtoul(argv[i] + 10, nullptr, 0);
    else { replay(argv[i]); replayed = true; }
  }
  if (replayed) return 0;
  std::mt19937 rng(seed);
  std::vector<std::vector<uint8_t>> pool;
  for (unsigned long r = 0; r < runs; ++r) {
    std::vector<uint8_t> in;
    if (!pool.empty() && rng() % 4 != 0) {
      in = pool[rng() % pool.size()];
      unsigned edits = 1 + rng() % 8;
      for (unsigned e = 0; e < edits; ++e) {
        switch (rng() % 4) {
          case 0: if (!in.empty()) in[rng() % in.size()] = uint8_t(rng()); break;
          case 1: if (in.size() < max_len) in.insert(in.begin() + (in.empty() ? 0 : rng() % in.size()), uint8_t(rng())); break;
          case 2: if (!in.empty()) in.erase(in.begin() + rng() % in.size()); break;
          case 3: if (!in.empty()) in.resize(rng() % in.size()); break;
        }
      }
    } else {
      in.resize(rng() % (max_len + 1));
      for (auto& b : in) b = uint8_t(rng());
    }
    LLVMFuzzerTestOneInput(in.data(), in.size());
    if (pool.size() < 256) pool.push_back(in); else pool[rng() % pool.size()] = in;
  }
  std::printf("fuzz: %lu runs, no fault\n", runs);
  return 0;
}
