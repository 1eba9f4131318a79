/*
 * Prints one line, its newline added by puts, and exits with 0.
 */
#include <stdio.h>
int main(void) { puts("hello from ext2"); return 0; }
