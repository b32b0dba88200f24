// A bounded stand-in for libFuzzer's driver: feeds LLVMFuzzerTestOneInput
// random inputs and mutations of earlier ones, so CI exercises every entry
// point briefly with gcc. Options: --runs=N --seed=S --max-len=L, and file
// names to replay. An entry point may offer hand-built inputs through
// kiwa_fuzz_seed; mutations start from them as often as from earlier inputs,
// so they do not drift away from what gets past the first checks. The input
// that crashed, failed a sanitizer check or ended the program is written to
// crash-<program>-s<seed>-r<run> for replay.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Hand-built input number `index`: its bytes (kept by the entry point) and
// length, or 0 when there are no more.
extern "C" size_t kiwa_fuzz_seed(unsigned index, const uint8_t** data) __attribute__((weak));
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

const std::vector<uint8_t>* current;   // the input being run, or null
char crash_prefix[200];
char crash_path[256];

void write_current() {
  if (!current) return;
  int fd = open(crash_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  while (done < current->size()) {
    ssize_t n = write(fd, current->data() + done, current->size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  close(fd);
  const char note[] = "fuzz: input written to ";
  if (write(2, note, sizeof note - 1) < 0 || write(2, crash_path, strlen(crash_path)) < 0 ||
      write(2, "\n", 1) < 0) {
  }
  current = nullptr;
}

void on_signal(int sig) {
  write_current();
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

// The sanitizers (ASan and UBSan, each with a runtime of its own) announce
// every fault here before they end the program: the input goes out with it.
extern "C" void __sanitizer_report_error_summary(const char* summary) {
  if (write(2, summary, strlen(summary)) < 0 || write(2, "\n", 1) < 0) {
  }
  write_current();
}
extern "C" void __ubsan_on_report() { write_current(); }

namespace {

// The entry point must return: an exit inside it is a fault of what it runs.
void on_exit_during_input() {
  if (!current) return;
  const char note[] = "fuzz: the program ended inside an input\n";
  if (write(2, note, sizeof note - 1) < 0) {
  }
  write_current();
  _exit(1);
}

void arm(const char* prog, unsigned long seed) {
  const char* base = std::strrchr(prog, '/');
  base = base ? base + 1 : prog;
  std::snprintf(crash_prefix, sizeof crash_prefix, "crash-%s-s%lu", base, seed);
  std::snprintf(crash_path, sizeof crash_path, "%s-replay", crash_prefix);
  // Under the sanitizers their own handlers report faults (and print the
  // summary above); aborts and traps are left to the driver.
  for (int sig : {SIGILL, SIGABRT, SIGTRAP}) signal(sig, on_signal);
  if (!__sanitizer_set_death_callback)
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE}) signal(sig, on_signal);
  std::atexit(on_exit_during_input);
}

void run(const std::vector<uint8_t>& in) {
  current = &in;
  LLVMFuzzerTestOneInput(in.data(), in.size());
  current = nullptr;
}

void replay(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (!f) { std::perror(path); std::exit(1); }
  std::vector<uint8_t> buf;
  int c;
  while ((c = std::fgetc(f)) != EOF) buf.push_back(uint8_t(c));
  std::fclose(f);
  run(buf);
}

std::vector<std::vector<uint8_t>> seeds(size_t max_len) {
  std::vector<std::vector<uint8_t>> out;
  if (!kiwa_fuzz_seed) return out;
  const uint8_t* data = nullptr;
  for (unsigned i = 0;; ++i) {
    size_t n = kiwa_fuzz_seed(i, &data);
    if (n == 0) break;
    out.emplace_back(data, data + (n < max_len ? n : max_len));
  }
  return out;
}

void mutate(std::vector<uint8_t>& in, std::mt19937& rng, unsigned long max_len) {
  unsigned edits = 1 + rng() % 8;
  for (unsigned e = 0; e < edits; ++e) {
    switch (rng() % 4) {
      case 0: if (!in.empty()) in[rng() % in.size()] = uint8_t(rng()); break;
      case 1: if (in.size() < max_len) in.insert(in.begin() + (in.empty() ? 0 : rng() % in.size()), uint8_t(rng())); break;
      case 2: if (!in.empty()) in.erase(in.begin() + rng() % in.size()); break;
      case 3: if (!in.empty()) in.resize(rng() % in.size()); break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long runs = 10000, seed = 1, max_len = 1600;
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    if (!std::strncmp(argv[i], "--runs=", 7)) runs = std::strtoul(argv[i] + 7, nullptr, 0);
    else if (!std::strncmp(argv[i], "--seed=", 7)) seed = std::strtoul(argv[i] + 7, nullptr, 0);
    else if (!std::strncmp(argv[i], "--max-len=", 10)) max_len = std::strtoul(argv[i] + 10, nullptr, 0);
    else files.push_back(argv[i]);
  }
  arm(argv[0], seed);
  if (!files.empty()) {
    for (const char* f : files) replay(f);
    return 0;
  }
  std::mt19937 rng(seed);
  const std::vector<std::vector<uint8_t>> base = seeds(max_len);
  std::vector<std::vector<uint8_t>> pool;
  for (unsigned long r = 0; r < runs; ++r) {
    std::vector<uint8_t> in;
    unsigned pick = rng() % 4;
    if (!base.empty() && r < base.size()) {
      in = base[r];
    } else if (!base.empty() && pick < 2) {
      in = base[rng() % base.size()];
      mutate(in, rng, max_len);
    } else if (!pool.empty() && pick != 3) {
      in = pool[rng() % pool.size()];
      mutate(in, rng, max_len);
    } else {
      in.resize(rng() % (max_len + 1));
      for (auto& b : in) b = uint8_t(rng());
    }
    std::snprintf(crash_path, sizeof crash_path, "%s-r%lu", crash_prefix, r);
    run(in);
    if (pool.size() < 256) pool.push_back(in); else pool[rng() % pool.size()] = in;
  }
  std::printf("fuzz: %lu runs, no fault\n", runs);
  return 0;
}
