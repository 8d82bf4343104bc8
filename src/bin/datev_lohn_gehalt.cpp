/*
 * Hands the process arguments to program_main and exits with its status.
 */
#include "bin/run.h"

int main(int argc, char** argv) {
  return korvo_converter_datev_lohn_und_gehalt::program_main(argc, argv);
}
