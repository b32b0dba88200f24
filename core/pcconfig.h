// The configuration reader: locates "KIWANO.CFG", splits it into keyword /
// value pairs and applies them to keyword tables and the modules' section
// hooks. It also owns print_hook and debug_level, through which the whole
// stack prints its diagnostics.
#pragma once
#include <cstdint>
#include <cstdio>

namespace kiwa {

// printf-like output of the stack's diagnostics; initially the C library's printf.
using print_fn = int (*)(const char* fmt, ...);
extern print_fn print_hook;

// Verbosity: negative quiet (even warnings), above 0 .. above 3 more output.
extern int debug_level;
void set_debug_level(uint16_t level);

// How a table row converts its value (a 32-bit number in the row).
using config_arg_type = int32_t;
enum : config_arg_type {
  ARG_ATOI    = 0,   // int32_t: decimal
  ARG_ATOB    = 1,   // uint8_t: decimal, 0..255
  ARG_ATOW    = 2,   // uint16_t: decimal, 0..65535
  ARG_ATOIP   = 3,   // uint32_t host order: dotted quad, no name lookup
  ARG_ATOX_B  = 4,   // uint8_t: "0x.."/"x.." hexadecimal or decimal, 0..255
  ARG_ATOX_W  = 5,   // uint16_t: hexadecimal or decimal, 0..65535
  ARG_HEX32   = 6,   // int32_t: hexadecimal or decimal
  ARG_STRDUP  = 7,   // char*: a checked heap copy (the previous one is kept)
  ARG_STRCPY  = 8,   // char[80]: at most 79 characters
  ARG_RESOLVE = 9,   // uint32_t host order: host name or address
  ARG_FUNC    = 10,  // config_func: called with (value, length of value)
};

// The handler of an ARG_FUNC row; its result is not used by the reader.
using config_func = int (*)(const char* value, int len);

// One row of a keyword table; a table ends with a row whose keyword is null.
// `keyword` is upper case (for a section table, the part after the prefix);
// `target` is the variable to fill, or the handler for ARG_FUNC (cfg_handler).
struct config_table_entry {
  const char*     keyword;
  config_arg_type type;
  void*           target;
};
inline void* cfg_handler(config_func fn) { return reinterpret_cast<void*>(fn); }

// A section hook: 1 when it handled the pair.
using config_hook = int (*)(const char* keyword, const char* value);
// The application's replacement reader: (pass 1 or 2, current table).
using config_reader = int (*)(int pass, const config_table_entry* table);

extern const config_table_entry* cfg_table;       // the current table
extern const config_table_entry* cfg_main_table;  // the main keyword table
// How ARG_RESOLVE turns a host name into an address (host order, 0 when it
// cannot); the resolver puts its own here. Without one only address text
// converts.
extern uint32_t (*cfg_resolve_hook)(const char* text);
extern config_hook   cfg_hook;         // head of the hook chain; null: none
extern const char*   cfg_file_name;    // "KIWANO.CFG"
extern config_reader cfg_reader_hook;
extern int           no_config_file;   // set: the passes use cfg_reader_hook
extern const char*   cfg_current_file; // position of diagnostics (null: none)
extern unsigned      cfg_current_line;

int  cfg_read_file(const char* path);
int  cfg_find_file(char* buf, int size);
int  cfg_parse_stream(FILE* stream, const config_table_entry* table);
void cfg_apply_pair(const config_table_entry* table, const char* keyword, const char* value);
int  parse_config_table(const config_table_entry* table, const char* section,
                        const char* keyword, const char* value);
int  cfg_parse_number(int hex, const char* text, void* target, int size);
const char* cfg_expand_env(const char* value);
void cfg_inject_pair(const config_table_entry* table, const char* keyword, const char* value);
config_reader set_config_reader(config_reader reader);
int  cfg_set_include(const char* value, int len);
int  cfg_unhandled_key(const char* keyword, const char* value);
const char* program_path();
void warn_not_found(const char* name);

// Include files nest at most this deep; a deeper one (a file that includes
// itself) is refused with a diagnostic.
inline constexpr int cfg_max_include_depth = 8;

// Keys whose values must never appear in a diagnostic (passwords, keys):
// the reader prints "********" in their place. Full keyword with its
// section, upper case, static text; a module marks its keys at start-up.
// Returns 0 when the list (16 keys) is full.
int cfg_mark_secret(const char* keyword);
int cfg_key_is_secret(const char* keyword);

// Back to the state at program start (the stack's reset).
void pcconfig_reset();

}  // namespace kiwa
