// Placeholder entry until the run flow lands.
#include "libs/core/errors.h"
int main() { return 1; }
