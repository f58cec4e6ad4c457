// OSPREY, the NYSE+AMEX edition.
#include "editions/edition_main.h"
#include "editions/edition_profiles.h"

// Same shared main as kestrel's, given the NYSE+AMEX names and profile.
int main(int argc, char** argv) {
  return editions::EditionMain({"osprey", "NYSE+AMEX", editions::kOspreyProfile}, argc, argv);
}
