// zorvi-page: the command-line test page (see page_cli.h).
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "page/cli/page_cli.h"

int main(int argc, char** argv) {
  // The progress is redrawn in place only on a terminal that can do it; anywhere else (a pipe,
  // a file, TERM=dumb) it comes as plain lines, without a single escape sequence.
  const bool terminal =
      isatty(STDERR_FILENO) == 1 && zorvi::pagecli::TerminalCanRedraw(std::getenv("TERM"));
  return zorvi::pagecli::RunPageCli(argc, argv, {std::cout, std::cerr, terminal, true});
}
