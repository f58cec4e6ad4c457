// Btrieve: loads the user's record manager.
#include <iostream>

#include "recordmanager/loader.h"

int main() {
  return recordmanager::RunLoader(std::cerr);
}
