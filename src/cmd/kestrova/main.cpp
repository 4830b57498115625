#include <string>
#include <vector>

#include "cmd/kestrova/app.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kestrova::cmd::entry(args);
}
