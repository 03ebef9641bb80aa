// Quillbox: the process entry.
#include <string>
#include <vector>

#include "main/program.h"

// Passes every argument, program name included, with the desktop facilities.
int main(int argc, char** argv) {
  return quillbox::run_desktop_program(std::vector<std::string>(argv, argv + argc),
                                       quillbox::desktop_platform());
}
