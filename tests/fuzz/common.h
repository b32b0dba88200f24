// What every fuzz entry point shares.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kiwa_fuzz {

// Each input runs against a fresh stack on a fresh machine, so an input that
// fails fails again when it is replayed alone.
void fresh_stack();

// A fresh stack on an open link of the in-memory wire, with the driver
// settings' defaults but for the class and the MTU (0: the driver's own).
void fresh_wire_link(uint8_t link_class = 1, uint16_t mtu = 0);

// Console and diagnostics go nowhere (set again after every reset).
void quiet_output();

// The input as a network database file: each line as the files' line
// reader gives it (checked to be one line of at most 159 characters) goes
// to parse, which may split it in place.
void for_each_netdb_line(const uint8_t* data, size_t size, void (*parse)(char* line));

// The text at s ends within size bytes.
bool ends_within(const char* s, size_t size);

}  // namespace kiwa_fuzz
