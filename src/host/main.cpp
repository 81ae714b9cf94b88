// zorvi: the network-test agent.
#include "host/run_mode.h"
#include "platform/system_info.h"

int main(int argc, char** argv) {
  // Large buffers (file bodies, their chunks) always come from mmap and go back to the system
  // when freed. glibc would otherwise raise this threshold after the first large free and keep
  // later large buffers on its heaps, so a long-running agent would hold on to the peak of
  // every burst of file requests.
  zorvi::platform::KeepLargeBuffersOffTheHeap(size_t{256} * 1024);
  return zorvi::host::AgentProcessMain(argc, argv);
}
