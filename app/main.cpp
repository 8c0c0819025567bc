/*
 * Hands the command line to tavrin::run, whose result becomes the exit status.
 */
#include "startup/run.h"

int main(int argc, char** argv) { return tavrin::run(argc, argv); }
