#include <cstdio>
#include <string>
#include <vector>

#include "client.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return client::run(args);
}
