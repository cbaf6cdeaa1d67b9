// taviscor-desktop: the menu-bar application. It reads no arguments.
#include "taviscor/desktop/shell/shell.hpp"

// The build's enrollment settings (desktop/CMakeLists.txt).
#ifndef TAVISCOR_ENROLLMENT_REQUIRED
#define TAVISCOR_ENROLLMENT_REQUIRED 0
#endif
#ifndef TAVISCOR_EDITION_CODE
#define TAVISCOR_EDITION_CODE "personal"
#endif
#ifndef TAVISCOR_ENROLLED_EDITION_CODE
#define TAVISCOR_ENROLLED_EDITION_CODE "enterprise"
#endif

int main() {
  return taviscor::desktop::run_desktop({.required = TAVISCOR_ENROLLMENT_REQUIRED != 0,
                                         .edition_code = TAVISCOR_EDITION_CODE,
                                         .enrolled_edition_code = TAVISCOR_ENROLLED_EDITION_CODE});
}
