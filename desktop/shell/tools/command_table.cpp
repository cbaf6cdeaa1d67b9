// Prints the application's command table as JSON (command_table_json), for
// the pages' test of their command layer.
#include <cstdio>

#include "taviscor/desktop/shell/shell.hpp"

int main() {
  const std::string text = taviscor::desktop::command_table_json().dump(2);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
