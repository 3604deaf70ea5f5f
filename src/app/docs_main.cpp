// xr71-docs: writes the manual page or the bash completion, both made from
// the option table that --help prints, to a file (run by the build).
#include <cstdio>
#include <cstring>
#include <string>

#include "app/settings.h"

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "man") != 0 && std::strcmp(argv[1], "completion") != 0)) {
        std::fprintf(stderr, "usage: xr71-docs man|completion FILE\n");
        return 2;
    }
    const std::string text = std::strcmp(argv[1], "man") == 0 ? app::manual_page() : app::bash_completion();
    std::FILE* f = std::fopen(argv[2], "w");
    if (!f) {
        std::perror(argv[2]);
        return 1;
    }
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0 || !ok) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
