#pragma once
// The component bases of the HTTP family.

#include "lib/foundation/vxrBase_Classes.h"

namespace ferrowire {

// Root of the HTTP components (the multipart decoder, and the JWT and OAuth components).
class TvxrHTTPComponent_Base : public TvxrComponent_Base {};

}  // namespace ferrowire
