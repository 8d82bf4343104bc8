/*
 * Hands the run to program_main, whose result becomes the exit status.
 */
#include "bin/run.h"

int main() { return korvo_converter_datev_lohn_und_gehalt::program_main(); }
