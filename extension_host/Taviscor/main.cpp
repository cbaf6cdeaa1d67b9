// Taviscor: the extension host app.
#include <cstdio>

int main() {
  std::puts("Taviscor: the extension host is not built yet");
  return 1;
}
