// The window's entry point.

#include "lib/run.h"

int main() { ov::lib::run(); }
