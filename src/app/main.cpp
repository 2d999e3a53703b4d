#include "app/entry.h"

// The runtime's arguments are ignored: all input comes through CommandLine.
int main() { return reporter::RunReporter(); }
