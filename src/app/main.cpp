// The xr71 program: machine settings, the emulated machine, then the bench.
#include "app/program.h"

int main(int argc, char** argv) { return app::run(argc, argv); }
