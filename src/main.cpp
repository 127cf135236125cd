// KAVRO: the program's entry point. The program takes no command-line options.
#include "shell/run.h"

int main() {
    kavro::run();
}
