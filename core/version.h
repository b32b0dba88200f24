// What the stack says about itself: its release and build, and the features
// built into the library; and the two hooks the run-time's start-up calls in
// every program before main.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kiwa {

const char* stack_version_string();
const char* stack_capabilities();

// The feature names, in the order the capability text lists them; ends
// with a null name.
extern const char* const stack_capability_names[];
// The capability text of a list of names into buf (size bytes): "/name" for
// each, or ".." and the end when the next name would not leave room for it.
char* capabilities_text(const char* const* names, char* buf, size_t size);

// The run-time's start-up flags word of the program; bit 7 asks for near
// pointers before main. Neither program sets it.
constexpr uint32_t STARTUP_NEARPTR = 0x80;
extern uint32_t startup_flags;

// Wildcard expansion of one command-line argument: null keeps it as typed.
char** startup_glob_hook(char* arg);
// Where the run-time would load its environment file.
void startup_env_hook();

// Back to the state at program start (the stack's reset).
void version_reset();

}  // namespace kiwa
