#include "services/syslog.h"

#include <cstring>

#include "core/pcconfig.h"
#include "core/strings.h"

namespace kiwa {

char syslog_file[80];
char syslog_host[80];
uint16_t syslog_port = 514;
int syslog_level = 0;

namespace {

config_hook prev_cfg_hook = nullptr;

const config_table_entry syslog_cfg[] = {
    {"FILE", ARG_STRCPY, syslog_file},
    {"HOST", ARG_STRCPY, syslog_host},
    {"PORT", ARG_ATOW, &syslog_port},
    {"LEVEL", ARG_FUNC, cfg_handler(syslog_cfg_level)},
    {nullptr, ARG_ATOI, nullptr},
};

}  // namespace

// A start-up after a shut-down finds the hook at the head already; it must
// not become its own successor.
void syslog_cfg_init() {
  if (cfg_hook == syslog_cfg_hook) return;
  prev_cfg_hook = cfg_hook;
  cfg_hook = syslog_cfg_hook;
}

int syslog_cfg_hook(const char* key, const char* value) {
  if (parse_config_table(syslog_cfg, "SYSLOG.", key, value)) return 1;
  return prev_cfg_hook ? prev_cfg_hook(key, value) : 0;
}

// The severities as syslog numbers them (RFC 5424); naming several ORs them.
int syslog_cfg_level(const char* value, int) {
  static const struct { const char* word; int level; } words[] = {
      {"emerg", 0}, {"alert", 1}, {"crit", 2}, {"error", 3},
      {"warn", 4},  {"notice", 5}, {"info", 6}, {"debug", 7},
  };
  char text[100];
  str_copy_bounded(text, value, sizeof text);
  for (char* p = text; *p; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = char(*p - 'A' + 'a');
  if (!std::strcmp(text, "all")) {
    syslog_level = 7;
    return 1;
  }
  int level = 0;
  for (const auto& w : words)
    if (std::strstr(text, w.word)) level |= w.level;
  syslog_level = level;
  return 1;
}

void syslog_reset() {
  syslog_file[0] = 0;
  syslog_host[0] = 0;
  syslog_port = 514;
  syslog_level = 0;
  prev_cfg_hook = nullptr;
}

}  // namespace kiwa
