/* Stand-in for libx264enc_layer that loads but exports none of the layer's
 * functions. */
int x264_standin_exports_no_layer_function(void) { return 0; }
