#include <cstdio>
#include <string>
#include <vector>

#include "client.h"
#include "desktop_choice/desktop_choice.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // The desktop the user chose (brisq-cua-desktop), the simulated one by default;
  // without HOME it stays a machine with no desktop.
  (void)desktop_choice::install_chosen_backend();
  return client::run(args);
}
