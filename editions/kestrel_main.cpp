// KESTREL, the OTC edition.
#include "editions/edition_main.h"
#include "editions/edition_profiles.h"

int main() {
  return editions::RunEdition(editions::kKestrelProfile);
}
