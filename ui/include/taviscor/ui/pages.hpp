#pragma once

// The built pages compiled into the application: the four entry documents
// ("index.html", "desktop.html", "popup.html", "installer.html"), their
// scripts, the stylesheet and the images. Immutable; shared freely.

#include "taviscor/platform/webview/context.hpp"

namespace taviscor::ui {

[[nodiscard]] const platform::webview::EmbeddedPages& embedded_pages();

}  // namespace taviscor::ui
