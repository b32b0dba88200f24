// The TFTP boot loader: the names of the boot server and the boot file, set
// by the "TFTP." keys or by DHCP (options 66 and 67).
#pragma once

namespace kiwa {

extern char tftp_server_name[80];   // host name or dotted address; empty: none
extern char* tftp_boot_file;        // heap copy; null: none

// Stores at most 79 characters of text (fewer when len is smaller);
// returns the stored name.
const char* tftp_set_server(const char* text, int len);
// Keeps a copy of at most 255 characters of text, cut at its first blank;
// returns it, or null when no memory was left for it.
const char* tftp_set_boot_file(const char* text, int len);

// Back to the state at program start (the stack's reset).
void tftp_reset();

}  // namespace kiwa
