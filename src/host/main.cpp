// zorvi: the network-test agent.
#include <malloc.h>

#include "host/run_mode.h"

int main(int argc, char** argv) {
  // Large buffers (file bodies, their chunks) always come from mmap and go back to the system
  // when freed. glibc would otherwise raise this threshold after the first large free and keep
  // later large buffers on its heaps, so a long-running agent would hold on to the peak of
  // every burst of file requests.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  return zorvi::host::AgentProcessMain(argc, argv);
}
