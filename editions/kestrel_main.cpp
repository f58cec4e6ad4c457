// KESTREL, the OTC edition.
#include "editions/edition_main.h"
#include "editions/edition_profiles.h"

// Passes the shared main the OTC names, profile and command line.
int main(int argc, char** argv) {
  return editions::EditionMain({"kestrel", "OTC", editions::kKestrelProfile}, argc, argv);
}
