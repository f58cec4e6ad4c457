// KESTREL, the OTC edition.
#include "editions/edition_main.h"

int main() {
  return editions::RunEdition(editions::kKestrelProfile);
}
