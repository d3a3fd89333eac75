#include "lib/desktop.hpp"

int main(int argc, char** argv) { return vpos::desktop_main(argc, argv); }
