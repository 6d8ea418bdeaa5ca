// The glimmerband executable: everything lives in the core library.
#include "app/startup.h"

int main(int argc, char** argv) { return gb::runMain(argc, argv); }
