/* SPDX-License-Identifier: MIT */
/* A statically linked program: the loader never preloads the capture module. */
int main(void) { return 0; }
