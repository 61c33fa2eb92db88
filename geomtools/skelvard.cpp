// skelvard: displaced-geometry stream for a finite-difference gradient.
#include "geomtools/displace.h"
#include "textio/textio.h"

int main() {
  textio::setsignrule(textio::signrule::keepnegzero);
  geomtools::displacement g;
  geomtools::readgeometry(g);
  geomtools::writedisplacedframes(g);
  textio::finishrun();
}
