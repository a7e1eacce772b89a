// Compiled with one layer's include roots and one header of some layer:
// whether it compiles shows whether that layer may see that header.
#include ZELM_PROBED_HEADER
