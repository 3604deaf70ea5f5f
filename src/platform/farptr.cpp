/*
 * Keeps the base address behind far pointers, a private scratch array until memory is installed.
 */
#include "platform/farptr.h"

namespace platform {

namespace {
uint8_t scratch[MEMORY_SIZE];
}

namespace detail {
uint8_t* g_memory = scratch;
}

void install_memory(uint8_t* base) { detail::g_memory = base ? base : scratch; }

uint8_t* installed_memory() { return detail::g_memory; }

}  // namespace platform
