// KAVRO: the program's entry point. Only --version and --help are answered here, and any other
// argument is refused; a start without arguments opens the window.
#include "shell/command_line.h"
#include "shell/run.h"

int main(int argc, char** argv) {
    if (auto code = kavro::answer_command_line(argc, argv)) return *code;
    kavro::run(kavro::program_options());
}
