// zorvi: the network-test agent.
#include "host/run_mode.h"

int main(int argc, char** argv) {
  return zorvi::host::AgentProcessMain(argc, argv);
}
