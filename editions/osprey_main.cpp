// OSPREY, the NYSE+AMEX edition.
#include "editions/edition_main.h"

int main() {
  return editions::RunEdition(editions::kOspreyProfile);
}
