// For libFuzzer builds: the entry point's hand-built inputs (kiwa_fuzz_seed)
// become the first files of its corpus. Started with KIWA_FUZZ_WRITE_SEEDS
// naming a directory, the program writes them there and ends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" size_t kiwa_fuzz_seed(unsigned index, const uint8_t** data) __attribute__((weak));

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = std::getenv("KIWA_FUZZ_WRITE_SEEDS");
  if (!dir) return 0;
  unsigned n = 0;
  const uint8_t* data = nullptr;
  for (size_t len; kiwa_fuzz_seed && (len = kiwa_fuzz_seed(n, &data)) != 0; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "/seed-%03u", n);
    std::string path = std::string(dir) + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(data, 1, len, f) != len || std::fclose(f) != 0) {
      std::perror(path.c_str());
      std::exit(1);
    }
  }
  std::printf("%u seeds written to %s\n", n, dir);
  std::exit(0);
}
