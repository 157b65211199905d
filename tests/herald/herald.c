/* A small herald picture for the splash-window tests: 40 by 20 pixels in
   four colours, stripes of 10 pixels, and its monochrome variant. Built with
   SPLASH_DEPTH 8 for the "bad depth" test, with NO_MONO_BITS for the
   missing-symbol test, and with SPLASH_SIDE for a picture that claims to be
   larger than its arrays hold or than the engine can convert. */
#include <stdint.h>

#ifndef SPLASH_DEPTH
#define SPLASH_DEPTH 4
#endif

#define W 40
#define H 20
#define ROW 20 /* 40 pixels of 4 bits, padded to 32 bits */

#ifdef SPLASH_SIDE
int32_t splash_width = SPLASH_SIDE;
int32_t splash_height = SPLASH_SIDE;
#else
int32_t splash_width = W;
int32_t splash_height = H;
#endif
int32_t splash_depth = SPLASH_DEPTH;
int32_t splash_bitmap_pad = 32;
int32_t splash_palette_entries = 4;
int32_t splash_share_palette = 1;
uint16_t splash_palette[12] = {0xFFFF, 0, 0, 0, 0xFFFF, 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};

/* Pixel x of any row: colour x / 10; two pixels per byte, high nibble first. */
#define P(x) ((x) / 10)
#define B(x) (uint8_t)((P(x) << 4) | P((x) + 1))
#define ROWBYTES B(0), B(2), B(4), B(6), B(8), B(10), B(12), B(14), B(16), B(18), B(20), B(22), B(24), B(26), \
    B(28), B(30), B(32), B(34), B(36), B(38)
#define ROW4 ROWBYTES, ROWBYTES, ROWBYTES, ROWBYTES
uint8_t splash_bits[ROW * H] = {ROW4, ROW4, ROW4, ROW4, ROW4};

#ifndef NO_MONO_BITS
uint8_t splash_mono_bits[8 * H] = {0xFF};
#endif
