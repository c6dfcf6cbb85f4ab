/* Stand-in for libx264enc_layer that the dynamic loader finds but cannot
 * load: it needs a symbol that nothing defines, which RTLD_NOW refuses. */
extern void x264_standin_symbol_nobody_defines(void);

void x264_standin_entry(void) { x264_standin_symbol_nobody_defines(); }
