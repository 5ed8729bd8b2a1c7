/*
 * Gives the window's default port lister, which returns an empty list.
 */
#include "app/UnitVireoBootLoader.h"

std::vector<TPortListEntry> ListSystemPorts() { return {}; }
