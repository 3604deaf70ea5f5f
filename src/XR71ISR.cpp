#include "XR71.h"

namespace xr71 {}
