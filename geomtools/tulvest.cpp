// tulvest: atom lines with nuclear charges for every frame of a geometry stream.
#include "geomtools/convert.h"
#include "textio/textio.h"

int main() {
  geomtools::structure s;
  geomtools::readframecounts(s);
  geomtools::readframes(s);
  geomtools::setnuccharges(s);
  geomtools::writechargedframes(s);
  textio::finishrun();
}
