// taviscor-desktop: the menu-bar application.
#include <cstdio>

int main() {
  std::puts("taviscor-desktop: the application shell is not built yet");
  return 0;
}
