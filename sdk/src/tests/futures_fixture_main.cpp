// qmx_futures_fixture INSTALL: makes the installation INSTALL (a fresh copy of the sample's, as
// tools/make-install.sh makes it) the futures fixture of futures_fixture.h, for tests outside
// this folder (the Python module's). Exit status 0 when made, 1 with the reason on standard error.
#include <iostream>

#include "futures_fixture.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: qmx_futures_fixture INSTALL\n";
    return 1;
  }
  const std::string failure = futuresfixture::MakeFuturesInstall(argv[1]);
  if (failure.empty()) return 0;
  std::cerr << failure << '\n';
  return 1;
}
