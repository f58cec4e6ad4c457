// The entry point shared by both programs: everything but the profile they are built with.
#pragma once

#include "viewer/edition_profile.h"

namespace editions {

int RunEdition(const viewer::EditionProfile& profile);

}  // namespace editions
