#include <cstdio>
#include <string>
#include <vector>

#include "client.h"
#include "sim_desktop/sim_desktop.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // On this machine the simulated desktop stands in for the macOS facilities;
  // without HOME it stays a machine with no desktop.
  (void)sim::install_backend();
  return client::run(args);
}
