// The two editions' profiles.
#pragma once

#include "viewer/edition_profile.h"

namespace editions {

// The OTC edition, delivered as KESTREL.
extern const viewer::EditionProfile kKestrelProfile;
// The NYSE+AMEX edition, delivered as OSPREY.
extern const viewer::EditionProfile kOspreyProfile;

}  // namespace editions
