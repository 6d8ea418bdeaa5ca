#include "app/startup.h"

namespace gb {

int runMain(int, char**) { return 0; }

}  // namespace gb
