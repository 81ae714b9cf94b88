// zorvi-page: the command-line test page (see page_cli.h).
#include <unistd.h>

#include <iostream>

#include "page/cli/page_cli.h"

int main(int argc, char** argv) {
  return zorvi::pagecli::RunPageCli(argc, argv, {std::cout, std::cerr, isatty(STDERR_FILENO) == 1});
}
