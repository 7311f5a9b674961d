// murmel-tone: a pre-processor for spoken-word recordings.
#include <string>
#include <vector>

#include "app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  return murmel::cmd::runApp(args);
}
