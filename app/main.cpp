/*
 * Passes the arguments on and returns the result as exit status.
 */
#include "app/Startup.h"

int main(int argc, char** argv) { return RunVireoBootLoader(argc, argv); }
