// The entry point shared by both programs: everything but the profile they are built with.
#pragma once

#include "editions/edition_profile.h"

namespace editions {

int RunEdition(const EditionProfile& profile);

}  // namespace editions
