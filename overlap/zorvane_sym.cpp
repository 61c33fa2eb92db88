// zorvane_sym: the coupling finisher, run once per nonadiabatic step after zorvane.
#include "overlap/couplings.h"
#include "textio/textio.h"

int main() {
  couplings::couplingrun c;
  couplings::read_state_count(c);
  couplings::read_listings(c);
  couplings::read_sign_memory(c);
  couplings::process_pairs(c);
  couplings::complete_lower_triangle(c);
  couplings::write_sign_memory(c);
  couplings::set_diagonal(c);
  couplings::write_coupling_listing(c);
  textio::finishrun();
}
