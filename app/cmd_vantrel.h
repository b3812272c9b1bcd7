// The command that opens Vantrel: its application bundle, or else its local page.
#pragma once

#include <cstdint>

#include "dispatch.h"

namespace dravelle::app {

// The port of Vantrel's local page: 4747, or DRAVELLE_VANTREL_PAGE_PORT when
// that variable holds a port (tests point it at a server of their own).
std::uint16_t vantrel_page_port();

// Opens ~/Applications/Orvanta Vantrel.app, else /Applications/Orvanta
// Vantrel.app, else Vantrel's local page when something answers on its port.
// Answers null, the system's text when `open` cannot start, or the not-found text.
Answer open_vantrel(Context& ctx, const Args& args);

}  // namespace dravelle::app
