// taviscor-desktop: the menu-bar application. It reads no arguments.
#include "taviscor/desktop/shell/shell.hpp"

int main() { return taviscor::desktop::run_desktop(); }
