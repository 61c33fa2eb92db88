// brinmoke: per-state gradient tables from the energies at the displaced geometries.
#include "geomtools/gradient.h"
#include "textio/textio.h"

int main() {
  textio::setsignrule(textio::signrule::keepnegzero);
  geomtools::gradients g;
  geomtools::readstatecounts(g);
  geomtools::assemblegradients(g);
  geomtools::writegradienttables(g);
  textio::finishrun();
}
