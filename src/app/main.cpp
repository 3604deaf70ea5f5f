// The xr71 program: machine settings, the emulated machine, then the bench.
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <unistd.h>

#include "app/program.h"

namespace {

// A standard descriptor that the program was started without is opened on
// /dev/null, before anything else is opened: else the first file opened
// (the disk's image, the trace) would take its number, and the screen or a
// message would be written into that file.
void open_missing_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null < 0) _exit(app::EXIT_INTERNAL);  // nothing could be said safely
        if (null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    open_missing_standard_descriptors();
    // No exception leaves the program: whatever escapes is an internal error,
    // said on standard error, with its own exit status.  (A started terminal
    // console restores the terminal as the stack unwinds.)
    try {
        return app::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "xr71: internal error: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "xr71: internal error: an unknown exception\n");
    }
    return app::EXIT_INTERNAL;
}
