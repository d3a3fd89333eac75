// A file's bytes built into the program: VPOS_EMBED_FILE(symbol, "path")
// pulls them in with the assembler's .incbin (no compile time for their
// size) and declares `symbol` and `symbol_end` around them; a NUL byte
// follows, outside the range. The path comes from the build, which also
// makes the source depend on the file.
#pragma once

#define VPOS_EMBED_FILE(symbol, path)                                                                             \
  __asm__(".section .rodata\n.balign 16\n.globl " #symbol "\n" #symbol ":\n.incbin \"" path "\"\n.globl " #symbol \
          "_end\n" #symbol "_end:\n.byte 0\n.previous\n");                                                        \
  extern "C" const char symbol[];                                                                                 \
  extern "C" const char symbol##_end[]
