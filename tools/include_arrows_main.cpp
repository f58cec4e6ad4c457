// include_arrows GRAPH ROOT BUILD: checks every include of the sources under ROOT against the
// link arrows in GRAPH (what the build writes), leaving BUILD alone. Prints each include that
// runs across a missing arrow and exits 1 when there is one.
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tools/include_arrows.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "Usage: include_arrows GRAPH ROOT BUILD\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  includearrows::Graph graph;
  std::string error;
  if (!in || !includearrows::ParseGraph(in, graph, error)) {
    std::cerr << "include_arrows: cannot read " << argv[1] << (error.empty() ? "" : ": ") << error
              << "\n";
    return 2;
  }
  const std::vector<std::string> problems = includearrows::CheckIncludes(graph, argv[2], argv[3]);
  for (const std::string& problem : problems) {
    std::cout << problem << "\n";
  }
  if (!problems.empty()) {
    std::cout << problems.size() << (problems.size() == 1 ? " include runs" : " includes run")
              << " across a missing link arrow\n";
    return 1;
  }
  return 0;
}
