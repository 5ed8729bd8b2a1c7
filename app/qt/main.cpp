/*
 * Hands the command line straight to RunVireoBootLoader and returns its result.
 */
#include "app/qt/Startup.h"

int main(int argc, char** argv) { return RunVireoBootLoader(argc, argv); }
