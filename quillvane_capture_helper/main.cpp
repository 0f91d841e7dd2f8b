/*
 * Hands the command line to the helper's own main; falling off the end of this main exits with 0.
 */
#include "quillvane_capture_helper/entry.hpp"

int main(int argc, char** argv) { quillvane_capture_helper::main(argc, argv); }
