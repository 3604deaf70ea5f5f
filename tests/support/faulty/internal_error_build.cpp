// Linked with the program's own main() into xr71-internal-error, a build of
// the program that only the tests run: as the bench starts, it fails the way
// a fault in the program would, with an exception that nothing expects.
#include <stdexcept>

#include "app/program.h"

namespace {

void fail() { throw std::logic_error("a fault put in by the test build (xr71-internal-error)"); }

const bool installed = (app::g_fault_for_tests = &fail, true);

}  // namespace
